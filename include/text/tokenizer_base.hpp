// The interface every transformer tokeniser family implements, and the reading of
// their resource files under the library directory.
#pragma once

#include <string>
#include <vector>

#include "Text.pb.h"

namespace ruvo {

class PretrainedTokenizerBase {
 public:
  virtual ~PretrainedTokenizerBase() = default;

  // cls_token_id, the ids, sep_token_id.
  virtual std::vector<int> build_inputs_with_special_tokens(const std::vector<int>& ids) const;
  virtual std::vector<int> create_token_type_ids_from_sequences(const std::vector<int>& ids) const = 0;
  virtual std::vector<int> convert_text_to_ids(const std::string& text) = 0;
  virtual bool padding_right() const { return true; }
  virtual int pad_token_type_id() const { return 0; }
  virtual void token_id() = 0;

  int unk_token_id = 0;
  int pad_token_id = 0;
  int cls_token_id = 0;
  int sep_token_id = 0;
  int mask_token_id = 0;
  spec::PytorchNLPModelType model_type = spec::UNKNOWN_PYTORCH_MODEL_TYPE;
};

// lib_dir + "/pytorch_vocab_pb/" + model_name + suffix. The model name must be one
// path component (not empty, no '/', no NUL, not "." or ".."): otherwise the load
// fails (std::invalid_argument).
std::string tokenizer_resource_path(const std::string& lib_dir, const std::string& model_name,
                                    const std::string& suffix);

// Parses the whole file as `message`; false when it cannot be opened or parsed.
bool parse_resource_file(const std::string& path, google::protobuf::Message& message);

}  // namespace ruvo
