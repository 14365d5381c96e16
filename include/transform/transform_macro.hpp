// The element-wise math function objects and the one-column operation of the math steps.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "transform/transform.hpp"

namespace ruvo {

// Math objects for float32 outputs take their argument rounded to float32 and
// compute in single precision; those for float64 outputs compute in double.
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

// get_func for a numeric input type, with T (float or double) the output cell
// type; any other input type writes an ERROR line and gives an op that throws
// when run.
template <typename T>
TransformOp get_func_in(unsigned long in, unsigned long out, flex_type_enum in_type,
                        std::function<T(double)> fn);

// How a one-input math step carries its input's contribution columns.
enum class ContribCarry {
  to_output_type,  // cast to the output column's type
  in_source_type,  // copied in each source column's own type
};

// Builds a one-input one-output math step into `transform` (has_contrib set):
// op from the math object of the output type, or, for an output that is neither
// float32 nor float64, an ERROR line `type_message` + the type's name and an op
// that throws the same; contributions are published and carried whatever the
// output type. Absent column names throw std::out_of_range("map::at").
void build_math_step(Transformbase& transform, const spec::Transformation& step, const ColumnMap& column_map,
                     const ContribNames& contrib_names, const std::string& type_message, const MathFunc32& func32,
                     const MathFunc64& func64, ContribCarry carry);

}  // namespace ruvo
