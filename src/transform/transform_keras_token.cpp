// The Keras tokenizer step: one string column to right-aligned vocabulary indices
// in float32 output columns.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text/keras_tokenizer.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo {

template <>
Transform<35>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(35) {
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const auto& input = column_map.at(step.inputs(0));
  std::vector<std::size_t> outputs;
  for (const std::string& name : step.outputs()) outputs.push_back(column_map.at(name).second);
  const spec::KerasTokenizerOp& params = step.keras_token_op();
  // The vocabulary is read and the tokenizer built before any column type is checked. A refused
  // step still reads its vocabulary entry.
  const auto vocabulary = util::parse_entry<spec::Vocabulary>(files, params.vocabulary_file_name());
  // Shared ownership lets every copy of op use one tokenizer, which lives as long as the last
  // copy.
  auto tokenizer = std::make_shared<KerasTokenizer>(params, vocabulary);

  if (input.first != flex_type_enum::STRING) {
    op = unsupported_op(std::string("input of keras tokenizer can only be string. not ") +
                        flex_type_enum_to_string(input.first));
    return;
  }
  // Every output must be float32, not just the first; the first mismatch, in step order, names the
  // column in the refusal.
  for (const std::string& name : step.outputs()) {
    const flex_type_enum type = column_map.at(name).first;
    if (type != flex_type_enum::FLOAT32) {
      op = unsupported_op(std::string("output of keras tokenizer can only be float32. not ") +
                          flex_type_enum_to_string(type) + " (" + name + ")");
      return;
    }
  }
  // The op hands the tokenizer the input column index, all output indices and the frame; how rows
  // are filled is left to KerasTokenizer::tokenize.
  op = [input = input.second, outputs = std::move(outputs), tokenizer = std::move(tokenizer)](
           RuvoFrame& frame, bool, bool, bool) { tokenizer->tokenize(input, outputs, frame); };
}

}  // namespace ruvo
