// The identity step: columns copied pairwise, unchanged, with their contribution columns.
#include <cstdint>
#include <string>
#include <vector>

#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

template <>
Transform<43>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(43) {
  has_contrib = true;
  const int pairs = step.inputs_size();
  if (!has_enough_columns(step, pairs, pairs, *this)) return;
  std::vector<TransformOp> copies;
  ContribMapping mapping;
  bool failing = false;
  for (int i = 0; i < pairs; ++i) {
    const auto& [input_type, input_index] = column_map.at(step.inputs(i));
    const auto& [output_type, output_index] = column_map.at(step.outputs(i));
    // Structured bindings can't be captured by a lambda before C++20 (clang refuses it).
    const std::uint64_t from = input_index;
    const std::uint64_t to = output_index;
    const bool copyable = dispatch_type(CopyableTypes{}, input_type, [&](auto input) {
      copies.push_back(get_copy_func<typename decltype(input)::type>(from, to));
    });
    if (!copyable) {
      RUVO_LOG_ERROR << "unknown input type for identity operator: " << flex_type_enum_to_string(input_type);
      failing = true;
    } else if (output_type != input_type) {
      // The copy writes the output's cells as the input's cell type.
      RUVO_LOG_ERROR << "unknown output type for identity operator: " << flex_type_enum_to_string(output_type)
                     << ", its input is " << flex_type_enum_to_string(input_type);
      failing = true;
    }
    // A later pair giving the same name and flags takes the entry over.
    for (auto& [entry, source] : get_contrib_mapping(contrib_names, step.inputs(i), step.outputs(i), contrib_entries,
                                                     ContribOrigin::kept)) {
      mapping[entry] = std::move(source);
    }
  }
  op = failing ? failing_op("unknown output_type") : get_multi_copy_func(copies);
  contrib_op = copy_contrib_op(std::move(mapping));
}

}  // namespace ruvo
