// The element-wise math function objects and the one-column operation of the math steps.
#pragma once

#include <math.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "transform/transform.hpp"

namespace ruvo {

// The math functions as types, so that row loops inline them. Those for
// float32 outputs take their argument rounded to float32 and compute in single
// precision; those for float64 outputs compute in double.
struct Exp32 { float operator()(float x) const { return ::expf(x); } };
struct Exp64 { double operator()(double x) const { return ::exp(x); } };
struct Expm1_32 { float operator()(float x) const { return ::expm1f(x); } };
struct Expm1_64 { double operator()(double x) const { return ::expm1(x); } };
struct Log32 { float operator()(float x) const { return ::logf(x); } };
struct Log64 { double operator()(double x) const { return ::log(x); } };
struct Sigmoid32 { float operator()(float x) const { return 1.0f / (1.0f + ::expf(-x)); } };
struct Sigmoid64 { double operator()(double x) const { return 1.0 / (1.0 + ::exp(-x)); } };
struct Sqrt32 { float operator()(float x) const { return ::sqrtf(x); } };
struct Sqrt64 { double operator()(double x) const { return ::sqrt(x); } };

// The same functions as function objects.
using MathFunc32 = std::function<float(double)>;
using MathFunc64 = std::function<double(double)>;

extern const MathFunc32 exp32;
extern const MathFunc64 exp64;
extern const MathFunc32 expm1_32;
extern const MathFunc64 expm1_64;
extern const MathFunc32 log32;
extern const MathFunc64 log64;
extern const MathFunc32 sigmoid32;
extern const MathFunc64 sigmoid64;
extern const MathFunc32 sqrt32;
extern const MathFunc64 sqrt64;

// out[r] = fn(in[r] converted to Out, then widened to double) for every row of
// the frame; In and Out are the cell types of the two columns.
template <typename In, typename Out, typename Index = unsigned long, typename Func = std::function<Out(double)>>
TransformOp get_func(Index in, Index out, Func fn) {
  return [in, out, fn = std::move(fn)](RuvoFrame& frame, bool, bool, bool) {
    transform_cells<In, Out>(frame.columns[in], frame.columns[out], frame.nrow,
                             [&fn](In value) { return fn(static_cast<double>(static_cast<Out>(value))); });
  };
}

// The op of an input type that is not numeric: ERROR line now, throws when run.
TransformOp refuse_non_numeric_input(flex_type_enum in_type);

// The same refusal reported only when run: each run writes the ERROR line, then throws.
TransformOp refuse_non_numeric_input_when_run(flex_type_enum in_type);

// When a math step reports an input type that is not numeric.
enum class InputReport { at_load, when_run };

// get_func for a numeric input type, with T (float or double) the output cell
// type; any other input type writes an ERROR line and gives an op that throws
// when run. Func is a math type above (inlined per row) or a function object.
template <typename T, typename Func>
TransformOp get_func_in(unsigned long in, unsigned long out, flex_type_enum in_type, Func fn,
                        InputReport report = InputReport::at_load) {
  TransformOp op;
  const bool served = dispatch_type(NumericTypes{}, in_type, [&](auto input) {
    op = get_func<typename decltype(input)::type, T>(in, out, fn);
  });
  if (served) return op;
  return report == InputReport::at_load ? refuse_non_numeric_input(in_type)
                                        : refuse_non_numeric_input_when_run(in_type);
}

// How a one-input math step carries its input's contribution columns.
enum class ContribCarry {
  to_output_type,  // cast to the output column's type
  in_source_type,  // copied in each source column's own type
  shared,          // the source column itself, whatever its type
};

// Publishes the step's contribution names and installs its contribution op.
void carry_contributions(Transformbase& transform, const spec::Transformation& step,
                         const ContribNames& contrib_names, flex_type_enum output_type, ContribCarry carry);

// Builds a one-input one-output math step into `transform` (has_contrib set):
// op from Func32 or Func64 by the output type, or, for an output that is
// neither float32 nor float64, an ERROR line `type_message` + the type's name
// and an op that throws the same; contributions are published and carried
// whatever the output type. Absent column names throw std::out_of_range("map::at").
template <typename Func32, typename Func64>
void build_math_step(Transformbase& transform, const spec::Transformation& step, const ColumnMap& column_map,
                     const ContribNames& contrib_names, const std::string& type_message, ContribCarry carry,
                     InputReport report = InputReport::at_load) {
  transform.has_contrib = true;
  if (!has_enough_columns(step, 1, 1, transform)) return;
  const auto& [input_type, input_index] = column_map.at(step.inputs(0));
  const auto& [output_type, output_index] = column_map.at(step.outputs(0));
  if (output_type == flex_type_enum::FLOAT32) {
    transform.op = get_func_in<float>(input_index, output_index, input_type, Func32{}, report);
  } else if (output_type == flex_type_enum::FLOAT64) {
    transform.op = get_func_in<double>(input_index, output_index, input_type, Func64{}, report);
  } else {
    transform.op = unsupported_op(type_message + flex_type_enum_to_string(output_type));
  }
  carry_contributions(transform, step, contrib_names, output_type, carry);
}

}  // namespace ruvo
