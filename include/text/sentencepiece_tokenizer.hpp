// The SentencePiece tokenisers: ALBERT and XLNet (text preprocessing, then pieces)
// and CamemBERT and XLM-RoBERTa (pieces with offset ids), over a SentencePiece model
// served by the separately loaded wrapper library.
#pragma once

#include <unicode/translit.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "text/sentencepiece_c.h"
#include "text/tokenizer_base.hpp"

namespace ruvo {

// The wrapper library's file name, looked for beside the library or program that holds this code.
inline constexpr const char* sentencepiece_library_name = "libruvo_sentencepiece.so";

// One loaded SentencePiece model.
class SentencePieceModel {
 public:
  // A model file that is missing or does not parse, or a wrapper library that cannot
  // be loaded, fails the load (std::invalid_argument naming the file).
  explicit SentencePieceModel(const std::string& path);
  ~SentencePieceModel();
  SentencePieceModel(const SentencePieceModel&) = delete;
  SentencePieceModel& operator=(const SentencePieceModel&) = delete;

  std::vector<std::string> encode_as_pieces(const std::string& text) const;
  int piece_to_id(const std::string& piece) const;
  int piece_size() const;

  // The wrapper's entry points.
  struct Api;

 private:
  const Api* api;
  ruvo_sp_model* model = nullptr;
};

// ALBERT and XLNet: whitespace collapsed, quote pairs made double quotes, accents
// dropped, optionally lower-cased, then SentencePiece pieces with "<digits>," split.
class SentencePieceTextTokenizer : public PretrainedTokenizerBase {
 public:
  void token_id() override;
  std::vector<int> convert_text_to_ids(const std::string& text) override;
  std::string preprocess_text(const std::string& text) const;
  std::vector<std::string> tokenize(const std::string& text) const;

 protected:
  struct Tokens {
    const char* unk;
    const char* sep;
    const char* pad;
    const char* cls;
    const char* mask;
  };
  SentencePieceTextTokenizer(spec::PytorchNLPModelType type, bool lower, const Tokens& tokens,
                             const std::string& model_name, const std::string& lib_dir);

 private:
  bool lower_case;
  bool collapse_whitespace = true;
  bool keep_accents = false;
  std::unique_ptr<SentencePieceModel> sp_processor;
  std::unique_ptr<icu::Transliterator> lower_transliterator;
  Tokens special;
};

class AlbertTokenizer : public SentencePieceTextTokenizer {
 public:
  AlbertTokenizer(const std::string& model_name, const std::string& lib_dir);
  std::vector<int> create_token_type_ids_from_sequences(const std::vector<int>& ids) const override;
};

class XLNetTokenizer : public SentencePieceTextTokenizer {
 public:
  XLNetTokenizer(const std::string& model_name, const std::string& lib_dir);
  // The ids, sep_token_id, cls_token_id.
  std::vector<int> build_inputs_with_special_tokens(const std::vector<int>& ids) const override;
  // Zeros; 2 for a last id equal to cls_token_id.
  std::vector<int> create_token_type_ids_from_sequences(const std::vector<int>& ids) const override;
  bool padding_right() const override { return false; }
  int pad_token_type_id() const override { return 3; }
};

// CamemBERT and XLM-RoBERTa: raw text to pieces; special tokens from a fixed table,
// every other known piece its SentencePiece id plus an offset.
class SentencePieceOffsetTokenizer : public PretrainedTokenizerBase {
 public:
  void token_id() override;
  std::vector<int> convert_text_to_ids(const std::string& text) override;
  std::vector<int> create_token_type_ids_from_sequences(const std::vector<int>& ids) const override;
  int convert_token_to_id(const std::string& token) const;
  std::vector<std::string> tokenize(const std::string& text) const;

 protected:
  SentencePieceOffsetTokenizer(spec::PytorchNLPModelType type, std::map<std::string, int> specials, int offset,
                               const std::string& model_name, const std::string& lib_dir);

 private:
  std::unique_ptr<SentencePieceModel> sp_processor;
  std::map<std::string, int> special_token_ids;
  int id_offset;
};

class CamembertTokenizer : public SentencePieceOffsetTokenizer {
 public:
  CamembertTokenizer(const std::string& model_name, const std::string& lib_dir);
};

class XLMRobertaTokenizer : public SentencePieceOffsetTokenizer {
 public:
  XLMRobertaTokenizer(const std::string& model_name, const std::string& lib_dir);
};

}  // namespace ruvo
