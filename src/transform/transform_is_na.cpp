// The missing-value test step: 1 in a bool column where the input cell holds
// its type's missing value, else 0.
#include <cstddef>
#include <string>

#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo {

namespace {

using TestableTypes = flex_types<flex_type_enum::INT32, flex_type_enum::INT64, flex_type_enum::FLOAT32,
                                 flex_type_enum::FLOAT64, flex_type_enum::STRING, flex_type_enum::DATETIME>;

template <typename T>
TransformOp get_is_na_func(std::size_t in, std::size_t out) {
  return [in, out](RuvoFrame& frame, bool, bool, bool) {
    // Each input cell maps to one signed char: 1 where is_missing_cell holds, 0 otherwise.
    transform_cells<T, signed char>(frame.columns[in], frame.columns[out], frame.nrow,
                                    [](const T& value) { return static_cast<signed char>(is_missing_cell(value)); });
  };
}

}  // namespace

template <>
Transform<20>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(20) {
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const auto& [input_type, input_index] = column_map.at(step.inputs(0));
  const auto& [output_type, output_index] = column_map.at(step.outputs(0));
  const std::size_t in = input_index;
  const std::size_t out = output_index;
  // Only the six types in TestableTypes get an op; any other input type leaves served false.
  const bool served = dispatch_type(TestableTypes{}, input_type, [&](auto tag) {
    op = get_is_na_func<typename decltype(tag)::type>(in, out);
  });
  // The input-type refusal takes precedence. When the input is served but the output is not BOOL,
  // the op built above is replaced by a refusal.
  if (!served) {
    op = unsupported_op(std::string("NA is not available for ") + flex_type_enum_to_string(input_type));
  } else if (output_type != flex_type_enum::BOOL) {
    // The test writes one bool byte per row.
    op = unsupported_op(std::string("is na writes a bool column, not ") + flex_type_enum_to_string(output_type));
  }
}

}  // namespace ruvo
