// The softmax step over the cells of a row, its refusals and the contributions
// it passes on pair by pair.
#include <gtest/gtest.h>

#include <math.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

spec::Transformation softmax_step(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  spec::Transformation step;
  for (const auto& name : inputs) step.add_inputs(name);
  for (const auto& name : outputs) step.add_outputs(name);
  step.mutable_softmax_op();
  return step;
}

// Row 0 has a maximum of 1001, so its exponentials are expf(-1) and expf(0) = 1, and 1000 never
// overflows. Row 1 is tied, giving 0.5 each. A NaN anywhere in a row makes every output of that
// row NaN, and so does an infinite cell.
TEST(SoftmaxStep, RowsInFloat32) {
  StepRig rig({{"a", flex_type_enum::FLOAT32}, {"b", flex_type_enum::FLOAT32}, {"p", flex_type_enum::FLOAT32},
               {"q", flex_type_enum::FLOAT32}},
              5);
  rig.set("a", std::vector<float>{1000.0f, 2.0f, float_nan, 1.0f, float_inf});
  rig.set("b", std::vector<float>{1001.0f, 2.0f, 1.0f, float_nan, 1.0f});
  const auto transform = rig.build(softmax_step({"a", "b"}, {"p", "q"}));
  EXPECT_EQ(transform->type_case, 14u);
  ASSERT_EQ(rig.run(*transform), "");
  // Each exponential is expf of the difference from the row's maximum, in float32.
  const float low = ::expf(-1.0f) / (::expf(-1.0f) + 1.0f);
  const float high = 1.0f / (::expf(-1.0f) + 1.0f);
  EXPECT_VALUES(rig.get("p"), Cells(std::vector<float>{low, 0.5f, float_nan, float_nan, float_nan}));
  EXPECT_VALUES(rig.get("q"), Cells(std::vector<float>{high, 0.5f, float_nan, float_nan, float_nan}));
}

// One input always gives e^0 / e^0 = 1, even for -700, and that output may overwrite its own input
// column.
TEST(SoftmaxStep, OneInputGivesOneAndOutputsMayNameInputs) {
  StepRig rig({{"a", flex_type_enum::FLOAT64}, {"b", flex_type_enum::FLOAT64}, {"c", flex_type_enum::FLOAT64}}, 2);
  rig.set("a", std::vector<double>{-700.0, 3.0});
  rig.set("b", std::vector<double>{3.0, 3.0});
  rig.set("c", std::vector<double>{5.0, 3.0});
  auto transform = rig.build(softmax_step({"a"}, {"a"}));
  ASSERT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("a"), Cells(std::vector<double>{1.0, 1.0}));
  // Output b (e^0 = 1) is written before b is read as the second input.
  transform = rig.build(softmax_step({"c", "b"}, {"b", "c"}));
  ASSERT_EQ(rig.run(*transform), "");
  // Row 0 has c = 5 and row 1 has c = 3. Because b is overwritten with 1 before it is read, b's
  // original 3.0 never enters either row.
  const double e4 = ::exp(1.0 - 5.0);
  const double e2 = ::exp(1.0 - 3.0);
  EXPECT_CELLS(rig.get("b"), Cells(std::vector<double>{1.0 / (1.0 + e4), 1.0 / (1.0 + e2)}));
  EXPECT_CELLS(rig.get("c"), Cells(std::vector<double>{e4 / (1.0 + e4), e2 / (1.0 + e2)}));
}

// Outputs beyond the number of inputs are neither written nor reported: z keeps its 7 and the log
// stays empty.
TEST(SoftmaxStep, ExtraOutputsAreLeftUntouched) {
  StepRig rig({{"a", flex_type_enum::FLOAT64}, {"p", flex_type_enum::FLOAT64}, {"z", flex_type_enum::INT32}}, 1);
  rig.set("a", std::vector<double>{4.0});
  rig.set("z", std::vector<int>{7});
  const auto transform = rig.build(softmax_step({"a"}, {"p", "z"}));
  EXPECT_EQ(rig.log, "");
  ASSERT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("p"), Cells(std::vector<double>{1.0}));
  EXPECT_CELLS(rig.get("z"), Cells(std::vector<int>{7}));
}

struct SoftmaxRefusal {
  std::string label;
  std::vector<std::pair<std::string, flex_type_enum>> columns;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::string message;
};

class SoftmaxRefusalTest : public ::testing::TestWithParam<SoftmaxRefusal> {};

// Each refusal logs one error at load, and the run returns it. has_contrib stays true even for a
// refused step.
TEST_P(SoftmaxRefusalTest, LoadsWithOneErrorLineAndFailsWhenRun) {
  const SoftmaxRefusal& c = GetParam();
  StepRig rig(c.columns, 1);
  const auto transform = rig.build(softmax_step(c.inputs, c.outputs));
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{c.message});
  EXPECT_EQ(rig.run(*transform), c.message);
  EXPECT_TRUE(transform->has_contrib);
}

const std::vector<std::pair<std::string, flex_type_enum>> mixed = {
    {"a", flex_type_enum::FLOAT64}, {"b", flex_type_enum::FLOAT32}, {"i", flex_type_enum::INT64},
    {"p", flex_type_enum::FLOAT64}, {"q", flex_type_enum::FLOAT64}};

// An integer first input gets the general float message. Once the first column is float64, every
// other input and output must match, so b is named in both mixed cases. The count messages are
// compared word for word.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoftmaxRefusalTest,
    ::testing::Values(
        SoftmaxRefusal{"IntegerFirstInput", mixed, {"i", "a"}, {"p", "q"},
                       "softmax op is only for float32/float64 types"},
        SoftmaxRefusal{"MixedInputs", mixed, {"a", "b"}, {"p", "q"},
                       "softmax_op needs every column of type float64, column b is float32"},
        SoftmaxRefusal{"MixedOutputs", mixed, {"a", "p"}, {"q", "b"},
                       "softmax_op needs every column of type float64, column b is float32"},
        SoftmaxRefusal{"FewerOutputsThanInputs", mixed, {"a", "p"}, {"q"},
                       "softmax_op transform needs 1 input(s) and 2 output(s), the step names 2 and 1"},
        SoftmaxRefusal{"NoInput", mixed, {}, {"q"},
                       "softmax_op transform needs 1 input(s) and 0 output(s), the step names 0 and 1"}),
    [](const auto& info) { return info.param.label; });

// Names for x1 go to p1 and names for x2 go to p2, keeping each value's source type. "f\tx1" lacks
// the contrib_ prefix and is not published.
TEST(SoftmaxStep, PassesContributionsOnPairByPair) {
  StepRig rig({{"x1", flex_type_enum::FLOAT64}, {"x2", flex_type_enum::FLOAT64}, {"p1", flex_type_enum::FLOAT64},
               {"p2", flex_type_enum::FLOAT64}},
              1);
  rig.add("contrib_f\tx1", std::vector<double>{0.5});
  rig.add("contrib_f\tx2", std::vector<float>{0.25f});
  rig.add("contrib_g\tx2", std::vector<double>{2.0});
  const auto transform =
      rig.build(softmax_step({"x1", "x2"}, {"p1", "p2"}),
                {{"contrib_f\tx1", {1, 0}}, {"contrib_f\tx2", {1, 0}}, {"contrib_g\tx2", {1, 1}}, {"f\tx1", {1, 0}}});
  EXPECT_EQ(transform->contrib_entries,
            (ContribEntries{{"contrib_f\tp1", {0, 0}}, {"contrib_f\tp2", {0, 0}}, {"contrib_g\tp2", {0, 1}}}));
  // The first phase writes only the entries whose second number is 0; contrib_g (0,1) is left for
  // the other phase.
  ASSERT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_f\tp1"), Cells(std::vector<double>{0.5}));
  EXPECT_CELLS(rig.get("contrib_f\tp2"), Cells(std::vector<float>{0.25f}));
  EXPECT_FALSE(rig.frame.contains("contrib_g\tp2"));
}

}  // namespace
}  // namespace ruvo
