// The byte-level BPE tokeniser of the RoBERTa family: pre-tokens cut by the GPT-2
// pattern, their UTF-8 bytes mapped onto printable characters and merged by rank.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/tokenizer_base.hpp"

namespace ruvo {

// The pre-tokens of a UTF-8 text (ill-formed bytes first become U+FFFD) as the ICU
// pattern "'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"
// finds them, as byte ranges (start, size) of the well-formed text.
std::vector<std::pair<std::size_t, std::size_t>> bpe_pretokenize(const std::string& text);

// The UTF-8 well-formed text: unchanged, or with ill-formed bytes replaced as ICU does.
std::string well_formed_utf8(const std::string& text);

// The printable character (UTF-8) that stands for each byte in pieces and merges.
const std::string& byte_character(unsigned char byte);

class RobertaTokenizer : public PretrainedTokenizerBase {
 public:
  // Reads lib_dir/pytorch_vocab_pb/<model_name>-vocab.pb and -merges-1.pb, -merges-2.pb,
  // -merges-3.pb; a file missing or not parsing, or merge lists of unequal lengths,
  // fail the load (std::invalid_argument).
  RobertaTokenizer(const std::string& model_name, const std::string& lib_dir);

  void token_id() override;
  std::vector<int> convert_text_to_ids(const std::string& text) override;
  std::vector<int> create_token_type_ids_from_sequences(const std::vector<int>& ids) const override;

  // The pieces (UTF-8, byte-encoded) of one byte-encoded pre-token.
  std::vector<std::string> bpe_(const std::string& token) const;

  // Entries of the pre-token cache, which is emptied whenever it reaches capacity.
  std::size_t cache_size() const { return bpe_cache.size(); }
  static constexpr std::size_t cache_capacity = 16384;

 private:
  void load_vocab(const std::string& model_name, const std::string& lib_dir);
  void load_merge(const std::string& model_name, const std::string& lib_dir);
  void append_ids(const std::string& pretoken, std::vector<int>& ids);

  std::unordered_map<std::string, int> vocab;
  // first part + ' ' + second part (no byte-encoded text holds a blank) to rank.
  std::unordered_map<std::string, int> merge_ranks;
  // Raw pre-token bytes to the ids of its pieces.
  std::unordered_map<std::string, std::vector<int>> bpe_cache;
  std::string encoded;
  std::string key;
};

}  // namespace ruvo
