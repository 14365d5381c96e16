// The missing-value test step over every testable type, and its refusals.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Calling mutable_is_na_op() only selects the operation; the step carries no settings.
spec::Transformation is_na_step(const std::string& input, const std::string& output) {
  spec::Transformation step = testing::one_to_one(input, output);
  step.mutable_is_na_op();
  return step;
}

struct IsNaCase {
  std::string label;
  Cells input;
  // Expected flags are held as signed char, 1 for missing and 0 otherwise, matching how the bool
  // column is set and read.
  std::vector<signed char> expected;
};

class IsNaStepTest : public ::testing::TestWithParam<IsNaCase> {};

TEST_P(IsNaStepTest, FlagsMissingCells) {
  const IsNaCase& c = GetParam();
  // The output is a bool column. The input is captured beforehand and must be unchanged after the
  // run.
  StepRig rig({{"x", cells_type(c.input)}, {"y", flex_type_enum::BOOL}}, c.expected.size());
  rig.set("x", c.input);
  const Cells before = rig.get("x");
  const auto transform = rig.build(is_na_step("x", "y"));
  EXPECT_EQ(rig.log, "");
  ASSERT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("y"), Cells(c.expected));
  EXPECT_CELLS(rig.get("x"), before);
}

// Only the exact missing value is flagged; the value one above it is not. Float NaN of either sign
// is flagged, while infinity, -0 and the smallest denormal are not. For strings only "" is
// flagged.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsNaStepTest,
    ::testing::Values(
        IsNaCase{"Int32", std::vector<int>{int32_missing, int32_missing + 1, 0}, {1, 0, 0}},
        IsNaCase{"Int64", std::vector<long>{int64_missing, int64_missing + 1, -1}, {1, 0, 0}},
        IsNaCase{"Float32",
                 std::vector<float>{float_nan, -float_nan, float_of_bits(0x7f800001u), float_inf, -0.0f, 1e-45f},
                 {1, 1, 1, 0, 0, 0}},
        IsNaCase{"Float64", std::vector<double>{double_nan, double_of_bits(0xfff0000000000001u), -double_inf, 5e-324},
                 {1, 1, 0, 0}},
        IsNaCase{"String", std::vector<std::string>{"", " ", "a"}, {1, 0, 0}},
        // 1969-12-31 23:59:59 and 1970-01-01 00:00:00; a day 0 and a month 12 normalised before the test.
        IsNaCase{"Datetime",
                 std::vector<tm>{make_tm(1969, 12, 31, 23, 59, 59, 3, 364), make_tm(1970, 1, 1, 0, 0, 0, 4, 0),
                                 make_tm(1970, 1, 0, 23, 59, 59, 0, 0), make_tm(1969, 13, 1, 0, 0, 0, 0, 0),
                                 make_tm(1900, 1, 1, 0, 0, 0, 1, 0)},
                 {1, 0, 1, 0, 1}}),
    [](const auto& info) { return info.param.label; });

// A second pair, a into b, follows x into y. Only x into y is computed, so b keeps -128 even
// though a is missing.
TEST(IsNaStep, OnlyTheFirstPairAndNoRows) {
  StepRig rig({{"a", flex_type_enum::INT32}, {"b", flex_type_enum::BOOL}, {"x", flex_type_enum::INT32},
               {"y", flex_type_enum::BOOL}},
              1);
  rig.set("a", std::vector<int>{int32_missing});
  rig.set("b", std::vector<signed char>{-128});
  rig.set("x", std::vector<int>{int32_missing});
  spec::Transformation step = is_na_step("x", "y");
  step.add_inputs("a");
  step.add_outputs("b");
  const auto transform = rig.build(step);
  EXPECT_EQ(transform->type_case, 20u);
  EXPECT_FALSE(transform->has_contrib);
  // With no rows the run writes nothing and y keeps its initial 0. With one row, y becomes 1.
  rig.frame.nrow = 0;
  ASSERT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("y"), Cells(std::vector<signed char>{0}));
  rig.frame.nrow = 1;
  ASSERT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("y"), Cells(std::vector<signed char>{1}));
  EXPECT_CELLS(rig.get("b"), Cells(std::vector<signed char>{-128}));
}

struct IsNaRefusal {
  flex_type_enum in;
  flex_type_enum out;
  std::string message;
};

class IsNaRefusalTest : public ::testing::TestWithParam<IsNaRefusal> {};

TEST_P(IsNaRefusalTest, LoadsWithOneErrorLineAndFailsWhenRun) {
  const IsNaRefusal& c = GetParam();
  StepRig rig({{"x", c.in}, {"y", c.out}}, 1);
  const auto transform = rig.build(is_na_step("x", "y"));
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{c.message});
  EXPECT_EQ(rig.run(*transform), c.message);
}

// Bool, list, image and undefined inputs are refused by type. A float64 input is refused only
// because its output is int32 instead of bool.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsNaRefusalTest,
    ::testing::Values(IsNaRefusal{flex_type_enum::BOOL, flex_type_enum::BOOL, "NA is not available for bool"},
                      IsNaRefusal{flex_type_enum::LIST, flex_type_enum::BOOL, "NA is not available for list"},
                      IsNaRefusal{flex_type_enum::IMAGE, flex_type_enum::BOOL, "NA is not available for image"},
                      IsNaRefusal{flex_type_enum::UNDEFINED, flex_type_enum::BOOL,
                                  "NA is not available for undefined"},
                      IsNaRefusal{flex_type_enum::FLOAT64, flex_type_enum::INT32,
                                  "is na writes a bool column, not int32"}));

}  // namespace
}  // namespace ruvo
