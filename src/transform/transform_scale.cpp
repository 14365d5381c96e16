// The scale step: (x - mean) / scale of one numeric column into a float column.
#include <cstddef>
#include <string>

#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo {

namespace {

// The input enters the arithmetic converted to the output's type, then widened
// to double; a float32 output narrows the double quotient once.
template <typename In, typename Out>
TransformOp get_scale_func(std::size_t in, std::size_t out, double scale, double mean) {
  return [in, out, scale, mean](RuvoFrame& frame, bool, bool, bool) {
    transform_cells<In, Out>(frame.columns[in], frame.columns[out], frame.nrow, [scale, mean](In value) {
      const double x = static_cast<double>(static_cast<Out>(value));
      return static_cast<Out>((x - mean) / scale);
    });
  };
}

}  // namespace

template <>
Transform<9>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                        const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                        const spec::Pipeline*)
    : Transformbase(9) {
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const auto& [input_type, input_index] = column_map.at(step.inputs(0));
  const auto& [output_type, output_index] = column_map.at(step.outputs(0));
  const double mean = step.scale_op().mean();
  const double scale = step.scale_op().scale();
  const std::size_t in = input_index;
  const std::size_t out = output_index;
  if (!dispatch_type(FloatTypes{}, output_type, [](auto) {})) {
    op = unsupported_op("output type can only be float32/float64 in scale op");
  } else if (!dispatch_types(NumericTypes{}, input_type, FloatTypes{}, output_type, [&](auto from, auto into) {
               op = get_scale_func<typename decltype(from)::type, typename decltype(into)::type>(in, out, scale,
                                                                                                  mean);
             })) {
    op = unsupported_op(std::string("input type can only be numerical in scale op. not ") +
                        flex_type_enum_to_string(input_type));
  }
}

}  // namespace ruvo
