// The power step: the C library's pow in double, narrowed once to the output
// type; refusals of non-float columns; contributions in the output's float type.
#include <gtest/gtest.h>

#include <math.h>

#include <tuple>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Checks the power step, which raises each input to a fixed exponent using the C library's pow in
// double and then narrows the result once to the output's float type. power_step builds a
// one-to-one step and can leave the exponent unset, which behaves as an exponent of 0. The
// parameterized test compares every float type pair against pow over shared bases and exponents.
// The other tests check stated values, refusals of non-float columns, contribution columns carried
// into the output's float type, and integer contributions failing the call.
spec::Transformation power_step(const std::string& input, const std::string& output, double exponent,
                                bool set = true) {
  spec::Transformation step = testing::one_to_one(input, output);
  if (set) {
    step.mutable_power_op()->set_exp(exponent);
  } else {
    step.mutable_power_op();
  }
  return step;
}

// The bases cover both signs of zero, magnitudes that overflow or underflow float32, NaN and both
// infinities.
const std::vector<double> bases = {3.0, -2.0, 0.0, -0.0, 0.1, 1e20, -1e20, 1e-30, double_nan, double_inf, -double_inf,
                                   2.5, 1.0, -1.0};
// The exponents include fractional ones, which turn negative bases into NaN, and 40, which
// overflows for large bases.
const std::vector<double> exponents = {2.0, 0.5, -1.0, 0.0, 3.0, 1.0 / 3.0, -2.5, 40.0};

class PowerStepTest : public ::testing::TestWithParam<std::tuple<flex_type_enum, flex_type_enum>> {};

TEST_P(PowerStepTest, EveryRowIsPowInDoubleNarrowedOnce) {
  const auto [in_type, out_type] = GetParam();
  for (const double exponent : exponents) {
    StepRig rig({{"x", in_type}, {"y", out_type}}, bases.size());
    std::vector<double> inputs = bases;
    // A float32 input is narrowed first, and the expected values start from those narrowed
    // numbers, so only the step's narrowing of its output is compared.
    if (in_type == flex_type_enum::FLOAT32) {
      std::vector<float> narrowed(bases.begin(), bases.end());
      rig.set("x", narrowed);
      inputs.assign(narrowed.begin(), narrowed.end());
    } else {
      rig.set("x", bases);
    }
    const auto transform = rig.build(power_step("x", "y", exponent));
    EXPECT_EQ(rig.log, "");
    ASSERT_EQ(rig.run(*transform), "");
    std::vector<double> expected;
    // Expected values are computed in double; they are narrowed once, below, only when the output
    // is float32.
    for (const double base : inputs) expected.push_back(::pow(base, exponent));
    if (out_type == flex_type_enum::FLOAT32) {
      EXPECT_CELLS(rig.get("y"), Cells(std::vector<float>(expected.begin(), expected.end()))) << exponent;
    } else {
      EXPECT_CELLS(rig.get("y"), Cells(expected)) << exponent;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FloatPairs, PowerStepTest,
                         ::testing::Combine(::testing::Values(flex_type_enum::FLOAT32, flex_type_enum::FLOAT64),
                                            ::testing::Values(flex_type_enum::FLOAT32, flex_type_enum::FLOAT64)));

TEST(PowerStep, StatedValues) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT32}, {"z", flex_type_enum::FLOAT64}}, 3);
  rig.set("x", std::vector<double>{1e20, double_nan, -4.0});
  auto transform = rig.build(power_step("x", "y", 2.0));
  ASSERT_EQ(rig.run(*transform), "");
  // 1e20 squared is 1e40, which is finite in double but becomes float infinity once narrowed; -4
  // squared is 16.
  EXPECT_VALUES(rig.get("y"), Cells(std::vector<float>{float_inf, float_nan, 16.0f}));
  // Without an exponent every value, NaN included, is raised to 0.
  transform = rig.build(power_step("x", "z", 0.0, false));
  ASSERT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("z"), Cells(std::vector<double>{1.0, 1.0, 1.0}));
  transform = rig.build(power_step("x", "z", 0.5));
  ASSERT_EQ(rig.run(*transform), "");
  // sqrt(1e20) = 1e10, and the square root of -4 is NaN.
  EXPECT_VALUES(rig.get("z"), Cells(std::vector<double>{1e10, double_nan, double_nan}));
}

struct PowerRefusal {
  std::string label;
  flex_type_enum in;
  flex_type_enum out;
  std::string message;
};

class PowerRefusalTest : public ::testing::TestWithParam<PowerRefusal> {};

TEST_P(PowerRefusalTest, LoadsWithOneErrorLineAndFailsWhenRun) {
  const PowerRefusal& c = GetParam();
  StepRig rig({{"x", c.in}, {"y", c.out}}, 1);
  // A contribution entry is passed so the refusal's effect on contributions can be checked.
  const auto transform = rig.build(power_step("x", "y", 2.0), {{"contrib_f\tx", {1, 0}}});
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{c.message});
  EXPECT_EQ(rig.run(*transform), c.message);
  // The input's contribution is renamed for output y, and its flags become {0, 0}.
  EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_f\ty", {0, 0}}}));
}

// In the Int64 case the message names the int64 output rather than the string input.
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerRefusalTest,
    ::testing::Values(
        PowerRefusal{"Int32Input", flex_type_enum::INT32, flex_type_enum::FLOAT64,
                     "power is only for float32/float64 types. not int32"},
        PowerRefusal{"Int64OutputNamedWhateverTheInput", flex_type_enum::STRING, flex_type_enum::INT64,
                     "power is only for float32/float64 types. not int64"},
        PowerRefusal{"StringInput", flex_type_enum::STRING, flex_type_enum::FLOAT32,
                     "power is only for float32/float64 types. not string"}),
    [](const auto& info) { return info.param.label; });

TEST(PowerStep, CarriesContributionsInTheOutputsFloatType) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT32}}, 2);
  // The contributions on x are float64 and float32, while the output y is float32.
  rig.add("contrib_f\tx", std::vector<double>{0.1, -1e300});
  rig.add("contrib_g\tx", std::vector<float>{0.1f, float_nan});
  rig.add("contrib_h\tx", std::vector<double>{5.0, 6.0});
  const auto transform = rig.build(power_step("x", "y", 2.0),
                                   {{"contrib_f\tx", {1, 0}}, {"contrib_g\tx", {1, 0}}, {"contrib_h\tx", {1, 1}}});
  EXPECT_EQ(transform->type_case, 11u);
  EXPECT_EQ(rig.run(*transform, true, false), "");
  // -1e300 is beyond float range, so it becomes negative infinity; 0.1 narrows to 0.1f.
  EXPECT_CELLS(rig.get("contrib_f\ty"), Cells(std::vector<float>{0.1f, -float_inf}));
  EXPECT_CELLS(rig.get("contrib_g\ty"), Cells(std::vector<float>{0.1f, float_nan}));
  EXPECT_FALSE(rig.frame.contains("contrib_h\ty"));

  StepRig wide({{"x", flex_type_enum::FLOAT32}, {"y", flex_type_enum::FLOAT64}}, 1);
  wide.add("contrib_f\tx", std::vector<float>{0.1f});
  const auto widening = wide.build(power_step("x", "y", 2.0), {{"contrib_f\tx", {1, 0}}});
  EXPECT_EQ(wide.run(*widening, true, false), "");
  // Widening the other way, float32 0.1f keeps its exact value in double.
  EXPECT_CELLS(wide.get("contrib_f\ty"), Cells(std::vector<double>{static_cast<double>(0.1f)}));
}

TEST(PowerStep, AnIntegerContributionFailsTheCall) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT64}}, 1);
  rig.add("contrib_f\tx", std::vector<int>{3});
  const auto transform = rig.build(power_step("x", "y", 2.0), {{"contrib_f\tx", {1, 0}}});
  // The run returns one error, the log names the int32 type, and nothing is written for the
  // contribution.
  EXPECT_EQ(rig.run(*transform, true, false), "invalid conversion");
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{"invalid input type: int32"});
  EXPECT_FALSE(rig.frame.contains("contrib_f\ty"));
}

}  // namespace
}  // namespace ruvo
