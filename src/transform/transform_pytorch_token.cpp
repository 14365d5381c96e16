// The torch tokenizer step: a text column into the token ids, attention mask and
// token type ids of a transformer model, max_seq_length int64 columns each.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/pytorch_tokenizer.hpp"
#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo {

template <>
Transform<37>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string& lib_dir, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames&, const spec::Pipeline*)
    : Transformbase(37) {
  // At least one input is required. The output count is checked against max_seq_length further
  // down.
  if (!has_enough_columns(step, 1, 0, *this)) return;
  const auto& input = column_map.at(step.inputs(0));
  std::vector<std::size_t> outputs;
  // Stays true when there are no outputs. That case is stopped by the count check below.
  bool int64_outputs = true;
  for (const auto& name : step.outputs()) {
    const auto& output = column_map.at(name);
    outputs.push_back(output.second);
    int64_outputs = int64_outputs && output.first == flex_type_enum::INT64;
  }
  const spec::PytorchTokenizerOp& params = step.pytorch_token_op();
  // Passed unchanged to encode_plus as the per-row length of each of the three outputs.
  const int max_seq_length = params.max_seq_length();
  // Below 2 no text fits beside the two special tokens.
  if (max_seq_length < 2) {
    load_error("pytorch tokenizer: max_seq_length " + std::to_string(max_seq_length) + " is below 2");
  }
  // Computed in 64 bits so that 3 × a large int cannot overflow. For example, max_seq_length 128
  // needs 384 outputs.
  const std::int64_t written = 3 * static_cast<std::int64_t>(max_seq_length);
  // Fewer outputs than needed is an error. Extra outputs are allowed.
  if (static_cast<std::int64_t>(outputs.size()) < written) {
    load_error("pytorch tokenizer: " + std::to_string(outputs.size()) + " outputs for " + std::to_string(written) +
               " columns");
  }
  // A null tokenizer inside PytorchTokenizer marks a model type it has no tokenizer for.
  auto front = std::make_shared<const PytorchTokenizer>(params.model_type(), params.model_name(), lib_dir);
  if (!front->tokenizer) {
    op = failing_op("pytorch tokenizer: no tokenizer for model type " + std::to_string(params.model_type()));
    return;
  }
  // Column types are checked only after a tokenizer was found, so an unknown model type is
  // reported first.
  if (input.first != flex_type_enum::STRING || !int64_outputs) {
    op = unsupported_op("pytorch tokenizer: the input must be a string column and the outputs int64 columns");
    return;
  }
  const bool add_special_tokens = params.add_special_tokens();
  const bool pad_to_max_length = params.pad_to_max_length();
  const std::size_t in = input.second;
  // front is shared between copies of the op, while the flags and indices are copied.
  op = [front, in, outputs, add_special_tokens, max_seq_length, pad_to_max_length](RuvoFrame& frame, bool, bool,
                                                                                    bool) {
    front->encode_plus(in, outputs, frame, add_special_tokens, max_seq_length, pad_to_max_length);
  };
}

}  // namespace ruvo
