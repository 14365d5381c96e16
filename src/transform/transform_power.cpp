// The power step: one float column raised to a fixed exponent (computed in
// double) into a float column; contributions pass on in the output's float type.
#include <math.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// Prefix of the load message; the offending type's name is appended to it, output first and then
// input, by the constructor's two checks.
const std::string power_type_message = "power is only for float32/float64 types. not ";

// Builds the cell op for one input/output pair of float types. Each cell is widened to double,
// raised with the C library pow, then narrowed to Out. For example, a float32 cell 2.0 with
// exponent 0.5 gives pow(2.0, 0.5) = 1.41421356…, stored as the float32 1.4142135. A negative cell
// with a fractional exponent gives NaN, as pow does.
template <typename In, typename Out>
TransformOp get_pow_fun(std::size_t in, std::size_t out, double exponent) {
  // The exponent and both column indices are captured by value, so the op does not depend on the
  // step object after construction. The three flags are ignored.
  return [in, out, exponent](RuvoFrame& frame, bool, bool, bool) {
    transform_cells<In, Out>(frame.columns[in], frame.columns[out], frame.nrow, [exponent](In value) {
      return static_cast<Out>(::pow(static_cast<double>(value), exponent));
    });
  };
}

// Every float source becomes a column of the output's float type; a source of
// any other type fails the call before anything is appended.
TransformOp power_contrib_op(ContribMapping mapping, flex_type_enum output_type) {
  // The mapping is moved into the op, so each op owns its own copy.
  return [mapping = std::move(mapping), output_type](RuvoFrame& frame, bool, bool contribs_original, bool) {
    const auto sources = contrib_sources(mapping, frame, contribs_original);
    // The output type is only examined when there is something to append. With no sources, the op
    // does nothing, whatever the output type is.
    if (!sources.empty() && !dispatch_type(FloatTypes{}, output_type, [](auto) {})) {
      RUVO_LOG_ERROR << "invalid output type for as type op: " << flex_type_enum_to_string(output_type);
      throw std::runtime_error("invalid conversion");
    }
    // Every source is checked before the next loop starts. A bad source therefore throws while the
    // frame still has none of this step's contribution columns.
    for (const auto& [name, source] : sources) {
      if (!dispatch_type(FloatTypes{}, source.type, [](auto) {})) {
        RUVO_LOG_ERROR << "invalid input type: " << flex_type_enum_to_string(source.type);
        throw std::runtime_error("invalid conversion");
      }
    }
    // Contributions are converted to the output's float type here, not raised to the exponent.
    for (const auto& [name, source] : sources) {
      flexible_col column(output_type);
      // Sized to the frame's row count before transform_cells writes into it.
      column.resize(frame.nrow);
      dispatch_types(FloatTypes{}, source.type, FloatTypes{}, output_type, [&, &source = source](auto from, auto into) {
        using From = typename decltype(from)::type;
        using To = typename decltype(into)::type;
        transform_cells<From, To>(source, column, frame.nrow, [](From value) { return static_cast<To>(value); });
      });
      // Appended under the mapping's name.
      frame.append(*name, column);
    }
  };
}

}  // namespace

// Steps flagged with has_contrib get contrib_op run besides op. The flag is set before the column
// check, so it holds even when that check returns early.
template <>
Transform<11>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(11) {
  has_contrib = true;
  // With too few columns declared, the step keeps whatever op has_enough_columns left and builds
  // no contribution op.
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const auto& [input_type, input_index] = column_map.at(step.inputs(0));
  const auto& [output_type, output_index] = column_map.at(step.outputs(0));
  // Read once. Every run of the op uses this value.
  const double exponent = step.power_op().exp();
  const std::size_t in = input_index;
  const std::size_t out = output_index;
  // The output type is examined first, as the message then names it.
  if (!dispatch_type(FloatTypes{}, output_type, [](auto) {})) {
    op = unsupported_op(power_type_message + flex_type_enum_to_string(output_type));
  } else if (!dispatch_types(FloatTypes{}, input_type, FloatTypes{}, output_type, [&](auto from, auto into) {
               op = get_pow_fun<typename decltype(from)::type, typename decltype(into)::type>(in, out, exponent);
             })) {
    op = unsupported_op(power_type_message + flex_type_enum_to_string(input_type));
  }
  // Contributions are mapped from the first input to the first output only.
  ContribMapping mapping = get_contrib_mapping(contrib_names, step.inputs(0), step.outputs(0), contrib_entries);
  contrib_op = power_contrib_op(std::move(mapping), output_type);
}

}  // namespace ruvo
