// The scale step: (x - mean) / scale in double on the input converted to the
// output type; refusals of unsupported columns.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// mutable_scale_op is called even when set is false, so the step still selects the scale op and
// keeps the proto defaults for mean and scale.
spec::Transformation scale_step(const std::string& input, const std::string& output, double mean, double scale,
                                bool set = true) {
  spec::Transformation step = testing::one_to_one(input, output);
  step.mutable_scale_op();
  if (set) {
    step.mutable_scale_op()->set_mean(mean);
    step.mutable_scale_op()->set_scale(scale);
  }
  return step;
}

// One numeric case. The expected vector's type also becomes the output column's type.
struct ScaleCase {
  std::string label;
  double mean;
  double scale;
  Cells input;
  Cells expected;
};

class ScaleStepTest : public ::testing::TestWithParam<ScaleCase> {};

// y takes expected's type, so each case chooses whether the result is narrowed to float32.
TEST_P(ScaleStepTest, GivesTheStatedValue) {
  const ScaleCase& c = GetParam();
  const size_t rows = std::visit([](const auto& v) { return v.size(); }, c.input);
  StepRig rig({{"x", cells_type(c.input)}, {"y", cells_type(c.expected)}}, rows);
  rig.set("x", c.input);
  const auto transform = rig.build(scale_step("x", "y", c.mean, c.scale));
  EXPECT_EQ(rig.log, "");
  ASSERT_EQ(rig.run(*transform), "");
  EXPECT_VALUES(rig.get("y"), c.expected);
}

// In Float32RoundingComesBeforeTheMean, 0.1 is first narrowed to 0.1f and widened back, and then
// 0.1 is subtracted, so the tiny rounding gap is what survives. 16777217 is 2^24+1, which float32
// cannot hold, so the result is 16777216. 2^53+3 becomes 2^53+4 in double; minus 1 rounds back to
// 2^53+4, and halving gives 2^52+2 = 4503599627370498. With a scale of 0, (2-1)/0 is inf, (0-1)/0
// is -inf, and 0/0 is NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleStepTest,
    ::testing::Values(
        ScaleCase{"IdentityRoundsFloat64ToFloat32", 0.0, 1.0, std::vector<double>{0.1, 1e40},
                  std::vector<float>{0.1f, float_inf}},
        ScaleCase{"Float32RoundingComesBeforeTheMean", 0.1, 1.0, std::vector<double>{0.1},
                  std::vector<float>{static_cast<float>(static_cast<double>(0.1f) - 0.1)}},
        ScaleCase{"QuotientNarrowedOnce", 1.0, 3.0, std::vector<float>{2.0f}, std::vector<float>{1.0f / 3.0f}},
        ScaleCase{"MissingInt32IsANumber", 0.0, 2.0, std::vector<int>{int32_missing},
                  std::vector<double>{-1073741824.0}},
        ScaleCase{"Int64ThroughFloat32", 0.0, 1.0, std::vector<long>{16777217}, std::vector<float>{16777216.0f}},
        ScaleCase{"Int64InDouble", 1.0, 2.0, std::vector<long>{(1L << 53) + 3},
                  std::vector<double>{4503599627370498.0}},
        ScaleCase{"NaNStaysNaN", 1.0, 2.0, std::vector<double>{double_nan, 5.0}, std::vector<double>{double_nan, 2.0}},
        ScaleCase{"ZeroScaleGivesInfinitiesAndNaN", 1.0, 0.0, std::vector<double>{2.0, 0.0, 1.0},
                  std::vector<double>{double_inf, -double_inf, double_nan}}),
    [](const auto& info) { return info.param.label; });

// With both fields unset, the mean and scale are 0, so x's 3 becomes 3/0 = inf and its 0 becomes
// 0/0 = NaN. Only the first input and output pair is computed: b holds zeros, not a scaled copy of
// a.
TEST(ScaleStep, AbsentFieldsScaleByZeroAndOnlyTheFirstPairIsWritten) {
  StepRig rig({{"a", flex_type_enum::FLOAT64}, {"b", flex_type_enum::FLOAT64}, {"x", flex_type_enum::FLOAT64},
               {"y", flex_type_enum::FLOAT64}},
              2);
  rig.set("x", std::vector<double>{3.0, 0.0});
  rig.set("a", std::vector<double>{1.0, 1.0});
  spec::Transformation step = scale_step("x", "y", 0.0, 0.0, false);
  step.add_inputs("a");
  step.add_outputs("b");
  const auto transform = rig.build(step);
  EXPECT_EQ(transform->type_case, 9u);
  // The scale step carries no contributions.
  EXPECT_FALSE(transform->has_contrib);
  ASSERT_EQ(rig.run(*transform), "");
  EXPECT_VALUES(rig.get("y"), Cells(std::vector<double>{double_inf, double_nan}));
  EXPECT_CELLS(rig.get("b"), Cells(std::vector<double>{0.0, 0.0}));
}

struct ScaleRefusal {
  std::string label;
  flex_type_enum in;
  flex_type_enum out;
  std::string message;
};

class ScaleRefusalTest : public ::testing::TestWithParam<ScaleRefusal> {};

// A refusal does not throw at load. It logs exactly one error line, and the run returns that same
// message.
TEST_P(ScaleRefusalTest, LoadsWithOneErrorLineAndFailsWhenRun) {
  const ScaleRefusal& c = GetParam();
  StepRig rig({{"x", c.in}, {"y", c.out}}, 1);
  const auto transform = rig.build(scale_step("x", "y", 0.0, 1.0));
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{c.message});
  EXPECT_EQ(rig.run(*transform), c.message);
}

// With a bool input and a string output, only the output message is logged, so the output check
// wins over the input check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleRefusalTest,
    ::testing::Values(ScaleRefusal{"BoolInput", flex_type_enum::BOOL, flex_type_enum::FLOAT64,
                                   "input type can only be numerical in scale op. not bool"},
                      ScaleRefusal{"StringOutputWhateverTheInput", flex_type_enum::BOOL, flex_type_enum::STRING,
                                   "output type can only be float32/float64 in scale op"},
                      ScaleRefusal{"Int32Output", flex_type_enum::INT32, flex_type_enum::INT32,
                                   "output type can only be float32/float64 in scale op"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace ruvo
