// The element-wise math function objects, the one-column operation builder and
// the shared construction of the one-input math steps.
#include "transform/transform_macro.hpp"

#include <stdexcept>

#include "util/logging.hpp"

namespace ruvo {

// Each named function object is held once per width as a MathFunc32 or MathFunc64 constant.
const MathFunc32 exp32 = Exp32{};
const MathFunc64 exp64 = Exp64{};
const MathFunc32 expm1_32 = Expm1_32{};
const MathFunc64 expm1_64 = Expm1_64{};
const MathFunc32 log32 = Log32{};
const MathFunc64 log64 = Log64{};
const MathFunc32 sigmoid32 = Sigmoid32{};
const MathFunc64 sigmoid64 = Sigmoid64{};
const MathFunc32 sqrt32 = Sqrt32{};
const MathFunc64 sqrt64 = Sqrt64{};

// This refuses at build time: it logs the message once and returns failing_op with the message.
TransformOp refuse_non_numeric_input(flex_type_enum in_type) {
  RUVO_LOG_ERROR << "__FUN__ is only for numerical types. not " << flex_type_enum_to_string(in_type);
  return failing_op(std::string("__FUN__ is only for numerical types. not  ") + flex_type_enum_to_string(in_type));
}

// The refusal is deferred until the op runs: every run logs the message and throws runtime_error.
// Building the step therefore succeeds.
TransformOp refuse_non_numeric_input_when_run(flex_type_enum in_type) {
  return [in_type](RuvoFrame&, bool, bool, bool) {
    RUVO_LOG_ERROR << "__FUN__ is only for numerical types. not " << flex_type_enum_to_string(in_type);
    throw std::runtime_error(std::string("__FUN__ is only for numerical types. not  ") +
                             flex_type_enum_to_string(in_type));
  };
}

// Contributions follow the first input to the first output. With shared they are copied unchanged.
// With to_output_type they are cast to output_type. Any other carry passes UNDEFINED to
// cast_contrib_op.
void carry_contributions(Transformbase& transform, const spec::Transformation& step,
                         const ContribNames& contrib_names, flex_type_enum output_type, ContribCarry carry) {
  ContribMapping mapping =
      get_contrib_mapping(contrib_names, step.inputs(0), step.outputs(0), transform.contrib_entries);
  if (carry == ContribCarry::shared) {
    transform.contrib_op = copy_contrib_op(std::move(mapping));
    return;
  }
  transform.contrib_op = cast_contrib_op(
      std::move(mapping), carry == ContribCarry::to_output_type ? output_type : flex_type_enum::UNDEFINED);
}

}  // namespace ruvo
