// The normalize step: rows divided by their L1, L2 or largest absolute value,
// and its refusals.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Checks the normalize step, which divides each row's inputs by the row's L1 norm, L2 norm or
// largest absolute value and writes the results to the outputs in order. normalize_step builds a
// step from column names and a norm type. The parameterized tests set two inputs, a and b, and
// compare p and q. Another test runs one input with an extra output that stays untouched. The
// refusal cases log once at build and fail the run with the same text.
spec::Transformation normalize_step(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                                    spec::NormType type) {
  spec::Transformation step;
  for (const auto& name : inputs) step.add_inputs(name);
  for (const auto& name : outputs) step.add_outputs(name);
  step.mutable_normalize_op()->set_type(type);
  return step;
}

// One norm type, two input columns of one float type, and the columns they should become.
struct NormCase {
  std::string label;
  spec::NormType type;
  Cells a;
  Cells b;
  Cells expected_a;
  Cells expected_b;
};

class NormalizeStepTest : public ::testing::TestWithParam<NormCase> {};

TEST_P(NormalizeStepTest, GivesTheStatedRows) {
  const NormCase& c = GetParam();
  // The type and row count of a set every column's type and the frame's size.
  const flex_type_enum type = cells_type(c.a);
  const size_t rows = std::visit([](const auto& v) { return v.size(); }, c.a);
  StepRig rig({{"a", type}, {"b", type}, {"p", type}, {"q", type}}, rows);
  rig.set("a", c.a);
  rig.set("b", c.b);
  const auto transform = rig.build(normalize_step({"a", "b"}, {"p", "q"}, c.type));
  EXPECT_EQ(rig.log, "");
  ASSERT_EQ(rig.run(*transform), "");
  // Under L1, -1 and 3 become -0.25 and 0.75, dividing by their magnitude sum of 4. An all-zero
  // row stays zero instead of becoming NaN. An infinite entry makes inf/inf NaN and finite/inf a
  // signed zero. Under the max norm NaN does not set the maximum, so NaN and -2 give NaN and -1,
  // while NaN with 0 writes zeros for both.
  EXPECT_VALUES(rig.get("p"), c.expected_a);
  EXPECT_VALUES(rig.get("q"), c.expected_b);
}

// Rows: a plain one, zeros (negative too), a NaN, an infinity.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeStepTest,
    ::testing::Values(
        NormCase{"L1", spec::L1_NORM, std::vector<double>{-1.0, 0.0, double_nan, double_inf},
                 std::vector<double>{3.0, -0.0, 1.0, -2.0}, std::vector<double>{-0.25, 0.0, double_nan, double_nan},
                 std::vector<double>{0.75, 0.0, double_nan, -0.0}},
        NormCase{"L2", spec::L2_NORM, std::vector<double>{3.0, -0.0, double_nan, 1.0},
                 std::vector<double>{4.0, -0.0, 1.0, -double_inf}, std::vector<double>{0.6, 0.0, double_nan, 0.0},
                 std::vector<double>{0.8, 0.0, double_nan, double_nan}},
        NormCase{"Max", spec::MAX_NORM, std::vector<double>{-4.0, 0.0, double_nan, double_nan},
                 std::vector<double>{2.0, -0.0, -2.0, 0.0}, std::vector<double>{-1.0, 0.0, double_nan, 0.0},
                 std::vector<double>{0.5, 0.0, -1.0, 0.0}},
        NormCase{"L1Float32", spec::L1_NORM, std::vector<float>{-1.0f, 0.1f}, std::vector<float>{3.0f, 0.2f},
                 std::vector<float>{-0.25f, 0.1f / (0.2f + 0.1f)}, std::vector<float>{0.75f, 0.2f / (0.2f + 0.1f)}},
        NormCase{"L2Float32SumsSquaresInDouble", spec::L2_NORM, std::vector<float>{1e20f, 1e-30f, 3.0f},
                 std::vector<float>{1e20f, 1e-30f, 4.0f}, std::vector<float>{0.0f, 0.0f, 0.6f},
                 std::vector<float>{0.0f, 0.0f, 0.8f}},
        NormCase{"MaxFloat32", spec::MAX_NORM, std::vector<float>{-4.0f}, std::vector<float>{2.0f},
                 std::vector<float>{-1.0f}, std::vector<float>{0.5f}}),
    [](const auto& info) { return info.param.label; });

TEST(NormalizeStep, OneInputAndExtraOutputs) {
  StepRig rig({{"a", flex_type_enum::FLOAT64}, {"p", flex_type_enum::FLOAT64}, {"z", flex_type_enum::STRING}}, 3);
  rig.set("a", std::vector<double>{2.5, -2.5, 0.0});
  rig.set("z", std::vector<std::string>{"k", "e", "pt"});
  for (spec::NormType type : {spec::L1_NORM, spec::L2_NORM, spec::MAX_NORM}) {
    // A single input is divided by its own magnitude under every norm, which gives 1, -1 and 0. z
    // is an output with no matching input, so it keeps its strings.
    const auto transform = rig.build(normalize_step({"a"}, {"p", "z"}, type));
    EXPECT_EQ(transform->type_case, 19u);
    EXPECT_FALSE(transform->has_contrib);
    ASSERT_EQ(rig.run(*transform), "");
    EXPECT_CELLS(rig.get("p"), Cells(std::vector<double>{1.0, -1.0, 0.0}));
    EXPECT_CELLS(rig.get("z"), Cells(std::vector<std::string>{"k", "e", "pt"}));
  }
}

// A refused configuration: the first input's type, the norm, and the one message that is logged at
// build and returned by the run.
struct NormRefusal {
  std::string label;
  flex_type_enum first;
  spec::NormType type;
  std::string message;
};

class NormalizeRefusalTest : public ::testing::TestWithParam<NormRefusal> {};

TEST_P(NormalizeRefusalTest, LoadsWithOneErrorLineAndFailsWhenRun) {
  const NormRefusal& c = GetParam();
  // Only a's type varies while b, p and q stay float64, so a float32 a makes the column types
  // disagree.
  StepRig rig({{"a", c.first}, {"b", flex_type_enum::FLOAT64}, {"p", flex_type_enum::FLOAT64},
               {"q", flex_type_enum::FLOAT64}},
              1);
  const auto transform = rig.build(normalize_step({"a", "b"}, {"p", "q"}, c.type));
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{c.message});
  EXPECT_EQ(rig.run(*transform), c.message);
}

// Any norm value outside the known ones, such as 9, is reported as unknown. In the mixed case the
// message names output p.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeRefusalTest,
    ::testing::Values(
        NormRefusal{"Int64FirstInput", flex_type_enum::INT64, spec::L2_NORM,
                    "normalize is only for float32/float64 types. not int64"},
        NormRefusal{"UnknownNorm", flex_type_enum::FLOAT64, spec::UNKNOWN_NORM, "unknown norm types"},
        NormRefusal{"NormOutsideTheEnumeration", flex_type_enum::FLOAT64, static_cast<spec::NormType>(9),
                    "unknown norm types"},
        NormRefusal{"MixedTypes", flex_type_enum::FLOAT32, spec::L1_NORM,
                    "normalize_op needs every column of type float32, column p is float64"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace ruvo
