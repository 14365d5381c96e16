// The fill-missing step: missing cells of each type replaced, others copied bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;


// The label names the test instance; the replacement sets exactly one FillNaOp field; input and
// expected are cells of the same type.
struct FillCase {
  std::string label;
  std::function<void(spec::FillNaOp&)> replacement;
  Cells input;
  Cells expected;
};

// gtest prints a parameter through this overload, so failures show the label.
void PrintTo(const FillCase& c, std::ostream* out) { *out << c.label; }

// The replacement callback chooses which replacement field, and so which value type, the step
// carries.
spec::Transformation fill_step(const std::string& input, const std::string& output,
                               const std::function<void(spec::FillNaOp&)>& replacement) {
  spec::Transformation step = testing::one_to_one(input, output);
  replacement(*step.mutable_fill_na_op());
  return step;
}

class FillNaTest : public ::testing::TestWithParam<FillCase> {};

// The row count is taken from the input cells. The input column must come out unchanged, so only
// the output is written.
TEST_P(FillNaTest, ReplacesMissingCellsAndCopiesTheRest) {
  const FillCase& c = GetParam();
  const flex_type_enum type = testing::cells_type(c.input);
  StepRig rig({{"in", type}, {"out", type}}, std::visit([](const auto& v) { return v.size(); }, c.input));
  rig.set("in", c.input);
  const auto transform = rig.build(fill_step("in", "out", c.replacement));
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(transform->type_case, 21u);
  EXPECT_FALSE(transform->has_contrib);
  EXPECT_FALSE(transform->contrib_op);
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_CELLS(rig.get("out"), c.expected);
  EXPECT_CELLS(rig.get("in"), c.input);
}

// A replacement equal to the missing marker, e.g. NaN or an empty string, leaves missing cells as
// they are.
INSTANTIATE_TEST_SUITE_P(
    PerType, FillNaTest,
    ::testing::Values(
        FillCase{"Int32", [](spec::FillNaOp& f) { f.set_int32_replacement(7); },
                 std::vector<int>{int32_missing, 5, -2147483647}, std::vector<int>{7, 5, -2147483647}},
        FillCase{"Int32ReplacementMissing", [](spec::FillNaOp& f) { f.set_int32_replacement(int32_missing); },
                 std::vector<int>{int32_missing, 1}, std::vector<int>{int32_missing, 1}},
        FillCase{"Int64", [](spec::FillNaOp& f) { f.set_int64_replacement(-1); },
                 std::vector<long>{int64_missing, 5, int64_missing + 1}, std::vector<long>{-1, 5, int64_missing + 1}},
        FillCase{"Float32", [](spec::FillNaOp& f) { f.set_float32_replacement(2.5f); },
                 std::vector<float>{float_nan, float_of_bits(0xffc00123u), float_of_bits(0x7f800001u), INFINITY, -0.0f,
                                    1e-45f},
                 std::vector<float>{2.5f, 2.5f, 2.5f, INFINITY, -0.0f, 1e-45f}},
        FillCase{"Float32ReplacementNaN", [](spec::FillNaOp& f) { f.set_float32_replacement(float_nan); },
                 std::vector<float>{float_of_bits(0xffc00123u), 1.0f}, std::vector<float>{float_nan, 1.0f}},
        FillCase{"Float64", [](spec::FillNaOp& f) { f.set_float64_replacement(-3.0); },
                 std::vector<double>{double_nan, double_of_bits(0xfff0000000000001ull), -INFINITY, -0.0, 5e-324},
                 std::vector<double>{-3.0, -3.0, -INFINITY, -0.0, 5e-324}},
        FillCase{"String", [](spec::FillNaOp& f) { f.set_string_replacement("none"); },
                 std::vector<std::string>{"", " ", "a"}, std::vector<std::string>{"none", " ", "a"}},
        FillCase{"StringReplacementEmpty", [](spec::FillNaOp& f) { f.set_string_replacement(""); },
                 std::vector<std::string>{"", "b"}, std::vector<std::string>{"", "b"}},
        FillCase{"BoolTrue", [](spec::FillNaOp& f) { f.set_bool_replacement(true); },
                 std::vector<signed char>{-128, 0, 1}, std::vector<signed char>{1, 0, 1}},
        FillCase{"BoolFalse", [](spec::FillNaOp& f) { f.set_bool_replacement(false); },
                 std::vector<signed char>{-128, 0, 1}, std::vector<signed char>{0, 0, 1}}),
    [](const auto& info) { return info.param.label; });

// Input and output are the same column, so the NaN cells are overwritten where they stand.
TEST(FillNaStep, FillsInPlace) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}}, 3);
  rig.set("x", std::vector<double>{double_nan, 1.0, double_nan});
  const auto transform = rig.build(fill_step("x", "x", [](spec::FillNaOp& f) { f.set_float64_replacement(0.5); }));
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("x"), Cells(std::vector<double>{0.5, 1.0, 0.5}));
}

// The step names two pairs, but only a->c is written; b->d leaves d at 9. With nrow 0 nothing is
// written even though c holds a row.
TEST(FillNaStep, WritesNothingForAFrameWithoutRowsAndOnlyTheFirstPair) {
  StepRig rig({{"a", flex_type_enum::INT32}, {"b", flex_type_enum::INT32}, {"c", flex_type_enum::INT32},
               {"d", flex_type_enum::INT32}},
              1);
  rig.set("a", std::vector<int>{int32_missing});
  rig.set("b", std::vector<int>{int32_missing});
  rig.set("c", std::vector<int>{9});
  rig.set("d", std::vector<int>{9});
  spec::Transformation step = fill_step("a", "c", [](spec::FillNaOp& f) { f.set_int32_replacement(4); });
  step.add_inputs("b");
  step.add_outputs("d");
  const auto transform = rig.build(step);
  rig.frame.nrow = 0;
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("c"), Cells(std::vector<int>{9}));
  rig.frame.nrow = 1;
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("c"), Cells(std::vector<int>{4}));
  EXPECT_CELLS(rig.get("d"), Cells(std::vector<int>{9}));
}

TEST(FillNaStep, WithoutReplacementLoadsAndFailsWhenRun) {
  StepRig rig({{"in", flex_type_enum::FLOAT64}, {"out", flex_type_enum::FLOAT64}}, 1);
  const auto transform = rig.build(fill_step("in", "out", [](spec::FillNaOp&) {}));
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{"unknown fill na value type: float640"});
  EXPECT_EQ(rig.run(*transform), "unknown fill na value typ");
}

// The replacement's type must match both columns; a mismatch logs its message and the run reports
// the same text.
TEST(FillNaStep, AReplacementOfAnotherTypeThanItsColumnsIsRefused) {
  struct Case {
    flex_type_enum in;
    flex_type_enum out;
    std::function<void(spec::FillNaOp&)> replacement;
    std::string message;
  };
  const std::vector<Case> cases = {
      {flex_type_enum::FLOAT32, flex_type_enum::FLOAT32, [](spec::FillNaOp& f) { f.set_float64_replacement(1.0); },
       "fill na value of type float64 cannot fill a float32 column into a float32 column"},
      {flex_type_enum::BOOL, flex_type_enum::BOOL, [](spec::FillNaOp& f) { f.set_int32_replacement(1); },
       "fill na value of type int32 cannot fill a bool column into a bool column"},
      {flex_type_enum::STRING, flex_type_enum::FLOAT64, [](spec::FillNaOp& f) { f.set_string_replacement("a"); },
       "fill na value of type string cannot fill a string column into a float64 column"}};
  for (const Case& c : cases) {
    StepRig rig({{"in", c.in}, {"out", c.out}}, 1);
    const auto transform = rig.build(fill_step("in", "out", c.replacement));
    EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{c.message});
    EXPECT_EQ(rig.run(*transform), c.message);
  }
}

// A name missing from the frame throws std::out_of_range while the step is built, not when it
// runs.
TEST(FillNaStep, AbsentColumnsFailTheLoad) {
  StepRig rig({{"in", flex_type_enum::INT32}}, 1);
  const auto replacement = [](spec::FillNaOp& f) { f.set_int32_replacement(1); };
  EXPECT_THROW(rig.build(fill_step("in", "nowhere", replacement)), std::out_of_range);
  EXPECT_THROW(rig.build(fill_step("nowhere", "in", replacement)), std::out_of_range);
}

}  // namespace
}  // namespace ruvo
