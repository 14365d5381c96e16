// The Keras-style tokenizer: words (split on blanks after filtering) or characters
// of a text replaced by their vocabulary indices, with an out-of-vocabulary index.
#include "text/keras_tokenizer.hpp"

#include <algorithm>
#include <stdexcept>

#include <unicode/unistr.h>

#include "text/utf16_text.hpp"

namespace ruvo {

// Leading blanks give an empty first field, runs of blanks count as one separator, and trailing
// blanks give one empty last field. For example, " a  b " gives "", "a", "b", "". At most capacity
// fields are made, and the last one keeps the unsplit rest of the text.
void split_on_blanks(std::u16string_view text, std::size_t capacity, std::vector<std::u16string_view>& fields) {
  fields.clear();
  if (text.empty()) return;
  std::size_t start = 0;
  while (fields.size() + 1 < capacity) {
    const std::size_t blank = text.find(u' ', start);
    if (blank == std::u16string_view::npos) break;
    fields.push_back(text.substr(start, blank - start));
    start = text.find_first_not_of(u' ', blank);
    if (start == std::u16string_view::npos) {
      fields.emplace_back();
      return;
    }
  }
  fields.push_back(text.substr(start));
}

KerasTokenizer::KerasTokenizer(const spec::KerasTokenizerOp& params, const spec::Vocabulary& vocabulary)
    : lower_(params.lower()),
      char_level_(params.char_level()),
      num_words_(params.num_words()),
      has_oov_(!params.oov_token().empty()),
      filter_(0x10000, false) {
  icu::UnicodeString unicode;
  assign_utf8(unicode, params.filter());
  // filter_ holds one flag per UTF-16 code unit, so a filter character outside the BMP marks both
  // of its surrogate halves.
  for (const char16_t unit : view_of(unicode)) filter_[unit] = true;
  vocabulary_.reserve(vocabulary.voc().size());
  for (const auto& [token, index] : vocabulary.voc()) {
    assign_utf8(unicode, token);
    // Keys are stored as UTF-16 so that the code-unit views made in word_indices and char_indices
    // can be looked up directly.
    vocabulary_.insert(view_of(unicode), index);
  }
  assign_utf8(unicode, params.oov_token());
  // This is null when the OOV token is not a vocabulary key. Whether an OOV token was configured
  // at all is recorded separately in has_oov_.
  oov_index_ = vocabulary_.find(view_of(unicode));
}

KerasTokenizer::~KerasTokenizer() = default;

void KerasTokenizer::tokenize(std::size_t input_index, const std::vector<std::size_t>& output_indices,
                              RuvoFrame& frame) {
  const std::size_t nrow = frame.nrow;
  if (nrow == 0) return;
  const std::vector<std::string>& texts = frame.columns.at(input_index).get<std::string>();
  if (texts.size() < nrow) throw std::runtime_error("keras tokenizer: input column shorter than the frame");
  std::vector<float*> cells;
  cells.reserve(output_indices.size());
  // Every output column is checked before any row is written.
  for (const std::size_t output : output_indices) {
    std::vector<float>& column = frame.columns.at(output).get<float>();
    if (column.size() < nrow) throw std::runtime_error("keras tokenizer: output column shorter than the frame");
    cells.push_back(column.data());
  }
  const std::size_t columns = cells.size();
  for (std::size_t row = 0; row < nrow; ++row) {
    const std::vector<int>& indices = text_indices(texts[row]);
    // Right-aligned: the last index goes to the last column.
    const std::size_t written = std::min(indices.size(), columns);
    for (std::size_t j = 0; j < written; ++j) {
      cells[columns - 1 - j][row] = static_cast<float>(indices[indices.size() - 1 - j]);
    }
  }
}

const std::vector<int>& KerasTokenizer::text_indices(const std::string& text) {
  indices_.clear();
  if (text.empty()) return indices_;
  assign_utf8(text_, text);
  // The ASCII flag lets lower_case take its simpler path when every unit is ASCII.
  if (lower_) lower_case(text_, is_ascii(text_));
  if (char_level_) {
    char_indices();
  } else {
    word_indices();
  }
  return indices_;
}

void KerasTokenizer::add_known(int index) {
  // Signed and strict: num_words 0 lets no index through.
  if (index < num_words_) {
    indices_.push_back(index);
  } else {
    add_unknown();
  }
}

void KerasTokenizer::add_unknown() {
  // Without an OOV token, unknown words are dropped, so the row gets fewer indices.
  if (!has_oov_) return;
  // The exception type and message are the ones std::map::at throws when a key is missing.
  if (oov_index_ == nullptr) throw std::out_of_range("map::at");
  indices_.push_back(*oov_index_);
}

void KerasTokenizer::word_indices() {
  icu::UnicodeString& unicode = text_;
  const int32_t length = unicode.length();
  UChar* units = unicode.getBuffer(length);
  for (int32_t i = 0; i < length; ++i) {
    // For example, "a,b" with ',' in the filter becomes "a b" and then splits into "a" and "b".
    if (filter_[units[i]]) units[i] = u' ';
  }
  unicode.releaseBuffer(length);
  split_on_blanks(view_of(unicode), keras_split_capacity, fields_);
  indices_.reserve(fields_.size());
  for (const std::u16string_view field : fields_) {
    if (const int* index = vocabulary_.find(field)) {
      add_known(*index);
    } else {
      add_unknown();
    }
  }
}

// Results go to indices_ in text order, one entry per matched key or per unknown code unit.
void KerasTokenizer::char_indices() {
  const std::u16string_view units = view_of(text_);
  indices_.reserve(units.size());
  std::size_t position = 0;
  while (position < units.size()) {
    // One code unit, else two (a surrogate pair, or any two units that form a key).
    if (const int* index = vocabulary_.find(units.substr(position, 1))) {
      add_known(*index);
      position += 1;
    } else if (position + 1 < units.size() && (index = vocabulary_.find(units.substr(position, 2)))) {
      add_known(*index);
      position += 2;
    } else {
      add_unknown();
      position += 1;
    }
  }
}

}  // namespace ruvo
