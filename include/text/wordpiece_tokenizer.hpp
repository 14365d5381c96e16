// The WordPiece tokeniser of the BERT family: basic tokenisation, then a greedy
// longest-match-first split of every word against the vocabulary.
#pragma once

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "text/tokenizer_base.hpp"
#include "text/unicode_text.hpp"

namespace ruvo {

using UnicodeVocab = std::unordered_map<icu::UnicodeString, int, UnicodeStringHash>;

class BertTokenizer : public PretrainedTokenizerBase {
 public:
  // Reads lib_dir/pytorch_vocab_pb/<model_name>-vocab.pb; a file that is missing or
  // does not parse fails the load (std::invalid_argument), a vocabulary without one of
  // the five special tokens too (std::out_of_range "map::at: ..." naming file and token).
  BertTokenizer(const std::string& model_name, bool lower_case, const std::string& lib_dir);

  void token_id() override;
  std::vector<int> convert_text_to_ids(const std::string& text) override;
  std::vector<int> create_token_type_ids_from_sequences(const std::vector<int>& ids) const override;

  // The tokens of a text (special tokens kept whole).
  std::vector<icu::UnicodeString> split_on_tokens(const std::vector<icu::UnicodeString>& specials,
                                                  icu::UnicodeString& text) const;
  std::vector<icu::UnicodeString> split_on_token(const icu::UnicodeString& token,
                                                 const icu::UnicodeString& text) const;
  std::vector<icu::UnicodeString> tokenize_(icu::UnicodeString& text) const;

 private:
  UnicodeVocab vocab;
  bool lower_case;
  std::unique_ptr<icu::Transliterator> lower_transliterator;
  std::vector<icu::UnicodeString> special_tokens;
};

// The free passes of the basic tokenisation, on UTF-16 text.
std::vector<icu::UnicodeString> basic_tokenize(bool lower, bool cjk, icu::UnicodeString& text,
                                               const std::vector<icu::UnicodeString>& specials,
                                               const icu::Transliterator& transliterator);
std::vector<icu::UnicodeString> word_piece_tokenize(const UnicodeVocab& vocab, const icu::UnicodeString& unk,
                                                    const icu::UnicodeString& text, int max_length);
icu::UnicodeString clean_text(const icu::UnicodeString& text);
icu::UnicodeString tokenize_chinese(const icu::UnicodeString& text);
icu::UnicodeString run_strip_accents(const icu::UnicodeString& text);
std::vector<icu::UnicodeString> run_split_on_punc(const icu::UnicodeString& text);
// Trims the text, then splits it at runs of white space into at most 1024 tokens.
std::vector<icu::UnicodeString> whitespace_tokenize(icu::UnicodeString& text);

}  // namespace ruvo
