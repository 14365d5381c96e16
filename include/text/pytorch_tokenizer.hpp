// The front of the transformer tokenisers: picks one family by model type and turns
// texts into the fixed-width id, attention-mask and type-id columns.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flexible_type/ruvo_frame.hpp"
#include "text/tokenizer_base.hpp"

namespace ruvo {

class PytorchTokenizer {
 public:
  // XLM, 0 and unknown types build no tokenizer (the unknown ones with an ERROR line);
  // a family whose resources cannot be read fails the load.
  PytorchTokenizer(spec::PytorchNLPModelType model_type, const std::string& model_name, const std::string& lib_dir);

  // Every row of the input string column into the 3 * max_seq_length int64 outputs.
  void encode_plus(std::size_t input, const std::vector<std::size_t>& outputs, RuvoFrame& frame,
                   bool add_special_tokens, int max_seq_length, bool pad_to_max_length) const;
  void encode_plus(const std::string& text, std::size_t row, const std::vector<std::size_t>& outputs,
                   RuvoFrame& frame, bool add_special_tokens, int max_seq_length, bool pad_to_max_length) const;

  std::unique_ptr<PretrainedTokenizerBase> tokenizer;
  spec::PytorchNLPModelType model_type;
  std::string model_name;
  std::map<std::string, bool> lower_case_models;
};

}  // namespace ruvo
