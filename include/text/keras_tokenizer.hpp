// The Keras-style tokenizer: words (split on blanks after filtering) or characters
// of a text replaced by their vocabulary indices, with an out-of-vocabulary index.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/unistr.h>

#include "Text.pb.h"
#include "flexible_type/ruvo_frame.hpp"
#include "text/token_table.hpp"


namespace ruvo {

// Most fields a text is split into; the last one holds the rest of the text unsplit.
constexpr std::size_t keras_split_capacity = 10000;

// The pieces of `text` between runs of U+0020, at most `capacity` (at least 1):
// a leading or trailing run gives an empty first or last field, an empty text no
// field, and the last field of a full split holds the rest of the text.
void split_on_blanks(std::u16string_view text, std::size_t capacity, std::vector<std::u16string_view>& fields);

class KerasTokenizer {
 public:
  KerasTokenizer(const spec::KerasTokenizerOp& params, const spec::Vocabulary& vocabulary);
  ~KerasTokenizer();
  KerasTokenizer(const KerasTokenizer&) = delete;
  KerasTokenizer& operator=(const KerasTokenizer&) = delete;

  // Writes the indices of every row's text right-aligned into the float32 output
  // columns. An out-of-vocabulary index needed while the out-of-vocabulary token
  // has none throws std::out_of_range("map::at").
  void tokenize(std::size_t input_index, const std::vector<std::size_t>& output_indices, RuvoFrame& frame);

  // The indices of one text (lower-cased first when the step says so).
  const std::vector<int>& text_indices(const std::string& text);

 private:
  void word_indices();
  void char_indices();
  // Appends v when it is below num_words, else the out-of-vocabulary index if any.
  void add_known(int index);
  void add_unknown();

  bool lower_;
  bool char_level_;
  int num_words_;
  bool has_oov_;
  // null when the out-of-vocabulary token is not in the vocabulary.
  const int* oov_index_ = nullptr;
  std::vector<bool> filter_;
  TokenTable<char16_t> vocabulary_;
  // Scratch kept across rows and calls for its capacity.
  icu::UnicodeString text_;
  std::vector<std::u16string_view> fields_;
  std::vector<int> indices_;
};

}  // namespace ruvo
