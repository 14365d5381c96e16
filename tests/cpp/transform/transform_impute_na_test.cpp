// The impute step: row means of the present cells, in a sum wide enough for
// every row, and its refusals.
#include <gtest/gtest.h>

#include <limits>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Builds an impute step over the given columns. Every test in this file uses the same impute type
// value, 7.
spec::Transformation impute_step(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  spec::Transformation step;
  for (const auto& name : inputs) step.add_inputs(name);
  for (const auto& name : outputs) step.add_outputs(name);
  step.mutable_impute_na_op()->set_type(static_cast<spec::ImputeType>(7));
  return step;
}

// Three columns a, b, c imputed into p, q, r; each Cells holds the rows of one column.
struct ImputeCase {
  std::string label;
  std::vector<Cells> inputs;
  std::vector<Cells> expected;
};

class ImputeStepTest : public ::testing::TestWithParam<ImputeCase> {};

TEST_P(ImputeStepTest, GivesTheStatedRows) {
  const ImputeCase& c = GetParam();
  // The column type is taken from the first input, and all six columns share it.
  const flex_type_enum type = cells_type(c.inputs[0]);
  // std::visit takes the row count from whichever vector the first input's Cells holds.
  const size_t rows = std::visit([](const auto& v) { return v.size(); }, c.inputs[0]);
  StepRig rig({{"a", type}, {"b", type}, {"c", type}, {"p", type}, {"q", type}, {"r", type}}, rows);
  const std::vector<std::string> inputs = {"a", "b", "c"};
  const std::vector<std::string> outputs = {"p", "q", "r"};
  // Only a, b and c are seeded; p, q and r start as the rig creates them.
  for (size_t j = 0; j < inputs.size(); ++j) rig.set(inputs[j], c.inputs[j]);
  const auto transform = rig.build(impute_step(inputs, outputs));
  EXPECT_EQ(rig.log, "");
  ASSERT_EQ(rig.run(*transform), "");
  for (size_t j = 0; j < outputs.size(); ++j) EXPECT_CELLS(rig.get(outputs[j]), c.expected[j]) << outputs[j];
}

// These limits build the rows whose sums go past the column's width.
constexpr int i32max = std::numeric_limits<int>::max();
constexpr long i64max = std::numeric_limits<long>::max();

// Int32 row 2 is (-7, NA, 2): the sum -5 over two present cells gives -2.5, which becomes -2. Row
// 5 (max, max, NA) gives max, which needs a sum wider than 32 bits. In Float32 row 1 only 1.5 and
// 2.0 count, giving 1.75. An all-missing row gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImputeStepTest,
    ::testing::Values(
        // Rows: (4, NA, 7), (-7, NA, 2) truncated toward zero, all missing, none missing, sums past 32 bits.
        ImputeCase{"Int32",
                   {std::vector<int>{4, -7, int32_missing, 1, i32max}, std::vector<int>{int32_missing, int32_missing,
                                                                                        int32_missing, 2, i32max},
                    std::vector<int>{7, 2, int32_missing, 3, int32_missing}},
                   {std::vector<int>{4, -7, 0, 1, i32max}, std::vector<int>{5, -2, 0, 2, i32max},
                    std::vector<int>{7, 2, 0, 3, i32max}}},
        ImputeCase{"Int64SumsPast64Bits",
                   {std::vector<long>{i64max, -i64max}, std::vector<long>{i64max, -i64max},
                    std::vector<long>{int64_missing, int64_missing}},
                   {std::vector<long>{i64max, -i64max}, std::vector<long>{i64max, -i64max},
                    std::vector<long>{i64max, -i64max}}},
        ImputeCase{"Float32",
                   {std::vector<float>{1.5f, -0.0f, float_nan}, std::vector<float>{float_of_bits(0xffc01234u), 2.0f,
                                                                                    float_nan},
                    std::vector<float>{2.0f, 3.0f, -float_nan}},
                   {std::vector<float>{1.5f, -0.0f, 0.0f}, std::vector<float>{1.75f, 2.0f, 0.0f},
                    std::vector<float>{2.0f, 3.0f, 0.0f}}},
        ImputeCase{"Float64",
                   {std::vector<double>{0.1, double_nan}, std::vector<double>{double_nan, double_nan},
                    std::vector<double>{0.2, 5.0}},
                   {std::vector<double>{0.1, 5.0}, std::vector<double>{(0.1 + 0.2) / 2.0, 5.0},
                    std::vector<double>{0.2, 5.0}}}),
    [](const auto& info) { return info.param.label; });

// The row (NA, 9) has mean 9, so a is overwritten with 9. The output z has no matching input and
// keeps its string.
TEST(ImputeStep, InPlaceAndExtraOutputsUntouched) {
  StepRig rig({{"a", flex_type_enum::INT64}, {"b", flex_type_enum::INT64}, {"z", flex_type_enum::STRING}}, 1);
  rig.set("a", std::vector<long>{int64_missing});
  rig.set("b", std::vector<long>{9});
  rig.set("z", std::vector<std::string>{"kept"});
  const auto transform = rig.build(impute_step({"a", "b"}, {"a", "b", "z"}));
  EXPECT_EQ(transform->type_case, 22u);
  ASSERT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("a"), Cells(std::vector<long>{9}));
  EXPECT_CELLS(rig.get("b"), Cells(std::vector<long>{9}));
  EXPECT_CELLS(rig.get("z"), Cells(std::vector<std::string>{"kept"}));
}

struct ImputeRefusal {
  std::string label;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::string message;
};

class ImputeRefusalTest : public ::testing::TestWithParam<ImputeRefusal> {};

TEST_P(ImputeRefusalTest, LoadsWithOneErrorLineAndFailsWhenRun) {
  const ImputeRefusal& c = GetParam();
  // f is float32, i and j are int32, and s is a string, so each refusal can pick its type mix.
  StepRig rig({{"f", flex_type_enum::FLOAT32}, {"i", flex_type_enum::INT32}, {"j", flex_type_enum::INT32},
               {"s", flex_type_enum::STRING}},
              1);
  const auto transform = rig.build(impute_step(c.inputs, c.outputs));
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{c.message});
  EXPECT_EQ(rig.run(*transform), c.message);
}

// A string input is refused by type. Mixed types are reported against the first column's type.
// Fewer outputs than inputs gives the count message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImputeRefusalTest,
    ::testing::Values(
        ImputeRefusal{"StringFirstInput", {"s"}, {"s"}, "impute na is only for numerical types. not string"},
        ImputeRefusal{"MixedTypes", {"i", "f"}, {"i", "j"},
                      "impute_na_op needs every column of type int32, column f is float32"},
        ImputeRefusal{"FewerOutputsThanInputs", {"i", "j"}, {"i"},
                      "impute_na_op transform needs 1 input(s) and 2 output(s), the step names 2 and 1"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace ruvo
