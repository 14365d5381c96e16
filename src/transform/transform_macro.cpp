// The element-wise math function objects, the one-column operation builder and
// the shared construction of the one-input math steps.
#include "transform/transform_macro.hpp"

#include <math.h>

#include "util/logging.hpp"

namespace ruvo {

const MathFunc32 exp32 = [](float x) { return ::expf(x); };
const MathFunc64 exp64 = [](double x) { return ::exp(x); };
const MathFunc32 expm1_32 = [](float x) { return ::expm1f(x); };
const MathFunc64 expm1_64 = [](double x) { return ::expm1(x); };
const MathFunc32 log32 = [](float x) { return ::logf(x); };
const MathFunc64 log64 = [](double x) { return ::log(x); };
const MathFunc32 sigmoid32 = [](float x) { return 1.0f / (1.0f + ::expf(-x)); };
const MathFunc64 sigmoid64 = [](double x) { return 1.0 / (1.0 + ::exp(-x)); };
const MathFunc32 sqrt32 = [](float x) { return ::sqrtf(x); };
const MathFunc64 sqrt64 = [](double x) { return ::sqrt(x); };

template <typename T>
TransformOp get_func_in(unsigned long in, unsigned long out, flex_type_enum in_type,
                        std::function<T(double)> fn) {
  TransformOp op;
  const bool served = dispatch_type(NumericTypes{}, in_type, [&](auto input) {
    op = get_func<typename decltype(input)::type, T>(in, out, std::move(fn));
  });
  if (served) return op;
  RUVO_LOG_ERROR << "__FUN__ is only for numerical types. not " << flex_type_enum_to_string(in_type);
  return failing_op(std::string("__FUN__ is only for numerical types. not  ") + flex_type_enum_to_string(in_type));
}

template TransformOp get_func_in<float>(unsigned long, unsigned long, flex_type_enum, std::function<float(double)>);
template TransformOp get_func_in<double>(unsigned long, unsigned long, flex_type_enum,
                                         std::function<double(double)>);

void build_math_step(Transformbase& transform, const spec::Transformation& step, const ColumnMap& column_map,
                     const ContribNames& contrib_names, const std::string& type_message, const MathFunc32& func32,
                     const MathFunc64& func64, ContribCarry carry) {
  transform.has_contrib = true;
  if (!has_enough_columns(step, 1, 1, transform)) return;
  const auto& [input_type, input_index] = column_map.at(step.inputs(0));
  const auto& [output_type, output_index] = column_map.at(step.outputs(0));
  if (output_type == flex_type_enum::FLOAT32) {
    transform.op = get_func_in<float>(input_index, output_index, input_type, func32);
  } else if (output_type == flex_type_enum::FLOAT64) {
    transform.op = get_func_in<double>(input_index, output_index, input_type, func64);
  } else {
    transform.op = unsupported_op(type_message + flex_type_enum_to_string(output_type));
  }
  ContribMapping mapping =
      get_contrib_mapping(contrib_names, step.inputs(0), step.outputs(0), transform.contrib_entries);
  transform.contrib_op = cast_contrib_op(
      std::move(mapping), carry == ContribCarry::to_output_type ? output_type : flex_type_enum::UNDEFINED);
}

}  // namespace ruvo
