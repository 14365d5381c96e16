// Contributions carried by the exp and expm1 steps: names published and values
// cast to the output column's type.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// The names ending exactly in "\tx" are the input's contributions. "contrib_f\tprefix_x",
// "contrib_" and "x" only look like them.
const ContribNames published = {{"contrib_", {1, 0}},         {"contrib_\tx", {0, 0}},
                                {"contrib_f\tprefix_x", {1, 0}}, {"contrib_f\tx", {1, 0}},
                                {"contrib_g\tx", {1, 1}},      {"contrib_x\tx", {0, 0}},
                                {"x", {1, 0}}};

// One helper builds either kind: expm1 when the flag is set, otherwise exp.
spec::Transformation exp_step(bool expm1, const std::string& input, const std::string& output) {
  spec::Transformation step = testing::one_to_one(input, output);
  if (expm1) {
    step.mutable_expm1_op();
  } else {
    step.mutable_exp_op();
  }
  return step;
}

class ExpContribTest : public ::testing::TestWithParam<bool> {};

// For both output types, each name ending in "\tx" yields a "\ty" entry. The first value of its
// pair becomes 0 and the second is kept, e.g. {1, 1} becomes {0, 1}. This holds even for an int32
// output.
TEST_P(ExpContribTest, PublishesOneNamePerInputContributionEvenForAnUnsupportedOutput) {
  for (flex_type_enum out : {flex_type_enum::FLOAT32, flex_type_enum::INT32}) {
    StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", out}}, 1);
    const auto transform = rig.build(exp_step(GetParam(), "x", "y"), published);
    EXPECT_TRUE(transform->has_contrib);
    EXPECT_EQ(transform->contrib_entries,
              (ContribEntries{{"contrib_\ty", {0, 0}}, {"contrib_f\ty", {0, 0}}, {"contrib_g\ty", {0, 1}},
                              {"contrib_x\ty", {0, 0}}}));
    EXPECT_TRUE(transform->contrib_op);
  }
}

// Contributions given as doubles come out as float32, matching y; only the entry whose second
// value is 0 is written when run with flags (true, false).
TEST_P(ExpContribTest, CastsContributionsToTheOutputType) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT32}}, 2);
  rig.add("contrib_f\tx", std::vector<double>{0.1, -2.5});
  rig.add("contrib_g\tx", std::vector<double>{3.0, 4.0});
  const auto transform =
      rig.build(exp_step(GetParam(), "x", "y"), {{"contrib_f\tx", {1, 0}}, {"contrib_g\tx", {1, 1}}});
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_f\ty"), Cells(std::vector<float>{0.1f, -2.5f}));
  EXPECT_FALSE(rig.frame.contains("contrib_g\ty"));
}

// In place, exp(0) is 1 and expm1(0) is 0. The contribution keeps its name and is read back as
// float32, like x.
TEST_P(ExpContribTest, AStepInPlaceCarriesItsContributions) {
  StepRig rig({{"x", flex_type_enum::FLOAT32}}, 1);
  rig.set("x", std::vector<float>{0.0f});
  rig.add("contrib_f\tx", std::vector<double>{0.75});
  const auto transform = rig.build(exp_step(GetParam(), "x", "x"), {{"contrib_f\tx", {1, 0}}});
  EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_f\tx", {0, 0}}}));
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("x"), Cells(std::vector<float>{GetParam() ? 0.0f : 1.0f}));
  EXPECT_CELLS(rig.get("contrib_f\tx"), Cells(std::vector<float>{0.75f}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExpContribTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "expm1" : "exp"; });

// exp has kind number 7 and expm1 has 8.
TEST(ExpStep, KindNumbers) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}}, 1);
  EXPECT_EQ(rig.build(exp_step(false, "x", "x"))->type_case, 7u);
  EXPECT_EQ(rig.build(exp_step(true, "x", "x"))->type_case, 8u);
}

// With no inputs or outputs, the load only logs the count mismatch; running the step then reports
// an error.
TEST(ExpStep, AStepWithoutColumnNamesLoadsAndFailsWhenRun) {
  StepRig rig({}, 1);
  spec::Transformation step;
  step.mutable_exp_op();
  const auto transform = rig.build(step);
  EXPECT_EQ(testing::error_messages(rig.log),
            std::vector<std::string>{"exp_op transform needs 1 input(s) and 1 output(s), the step names 0 and 0"});
  EXPECT_NE(rig.run(*transform), "");
}

}  // namespace
}  // namespace ruvo
