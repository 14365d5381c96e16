// The count-vectoriser step: counts of vocabulary words and n-grams of one string
// column, each vocabulary index counting into one numeric output column.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "text/count_vectorizer.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo {

namespace {

// Builds the op for output cell type T: each row's text goes to the counter, and every index it
// returns adds one to that row's cell in the matching output column. The columns are found by
// position in frame.columns.
template <typename T>
TransformOp get_count_vectorizer_func(std::size_t input, std::vector<std::size_t> outputs,
                                      std::shared_ptr<VocabularyCounter> counter) {
  // The counter is held through shared_ptr, so every copy of the op uses the same
  // VocabularyCounter.
  return [input, outputs = std::move(outputs), counter = std::move(counter)](RuvoFrame& frame, bool, bool, bool) {
    const std::size_t nrow = frame.nrow;
    // An empty frame returns before any column is looked up or checked.
    if (nrow == 0) return;
    const std::vector<std::string>& texts = frame.columns.at(input).get<std::string>();
    std::vector<T*> cells;
    cells.reserve(outputs.size());
    for (const std::size_t output : outputs) {
      std::vector<T>& column = frame.columns.at(output).get<T>();
      // Raw pointers are gathered once per call, and each column has been checked to hold at least
      // nrow cells.
      if (column.size() < nrow) throw std::runtime_error("count vectorizer: output column shorter than the frame");
      cells.push_back(column.data());
    }
    if (texts.size() < nrow) throw std::runtime_error("count vectorizer: input column shorter than the frame");
    // Only adds: the frame's columns start at zero on every call.
    for (std::size_t row = 0; row < nrow; ++row) {
      // An index that appears twice in one text's result adds twice. For example, if the result is
      // {2, 2}, output column 2 gets 2 for that row.
      for (const int index : counter->count(texts[row])) cells[static_cast<std::size_t>(index)][row] += T(1);
    }
  };
}

}  // namespace

template <>
Transform<26>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(26) {
  // Only the input needs a name here; the outputs are resolved next.
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const auto& input = column_map.at(step.inputs(0));
  std::vector<std::size_t> outputs;
  // Outputs are kept in step order, so vocabulary index i addresses the i-th output column.
  for (const std::string& name : step.outputs()) outputs.push_back(column_map.at(name).second);
  const spec::CountVectorizerOp& params = step.count_vectorizer_op();
  const auto vocabulary = util::parse_entry<spec::Vocabulary>(files, params.vocabulary_file_name());
  // Each index addresses an output column.
  for (const auto& [ngram, index] : vocabulary.voc()) {
    // The valid range is 0 to outputs_size - 1. With 3 outputs, an entry with index 3 or -1 fails
    // the load.
    if (index < 0 || index >= step.outputs_size()) {
      load_error("count vectorizer: vocabulary entry \"" + ngram + "\" has index " + std::to_string(index) +
                 ", the step has " + std::to_string(step.outputs_size()) + " outputs");
    }
  }
  auto counter = std::make_shared<VocabularyCounter>(params, vocabulary);

  // The first output's type picks T; the loop at the end of the checks requires every other output
  // to have the same type.
  const flex_type_enum output_type = column_map.at(step.outputs(0)).first;
  // The empty lambda only tests whether the type is one of NumericTypes.
  if (!dispatch_type(NumericTypes{}, output_type, [](auto) {})) {
    op = unsupported_op(std::string("output of count vectorizer can only be numerical. not ") +
                        flex_type_enum_to_string(output_type));
    return;
  }
  if (input.first != flex_type_enum::STRING) {
    op = unsupported_op(std::string("input of count vectorizer can only be string. not ") +
                        flex_type_enum_to_string(input.first));
    return;
  }
  for (const std::string& name : step.outputs()) {
    const flex_type_enum type = column_map.at(name).first;
    if (type != output_type) {
      op = unsupported_op("outputs of count vectorizer must all be " +
                          std::string(flex_type_enum_to_string(output_type)) + ". not " +
                          flex_type_enum_to_string(type) + " (" + name + ")");
      return;
    }
  }
  // The second dispatch on the same type now picks T. The outputs and the counter are moved into
  // the op, so this must be the last use of both.
  dispatch_type(NumericTypes{}, output_type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    op = get_count_vectorizer_func<T>(input.second, std::move(outputs), std::move(counter));
  });
}

}  // namespace ruvo
