// Contributions carried by the sigmoid step: the source columns themselves,
// whatever their type.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

spec::Transformation sigmoid_step(const std::string& input, const std::string& output) {
  spec::Transformation step = testing::one_to_one(input, output);
  step.mutable_sigmoid_op();
  return step;
}

// The pairs in the names map lose their first number in the published entries, while the second
// number decides the run phase. run(true, false) writes f and g but not h, whose pair is {0,1};
// run(false, true) then writes h. Values keep their source type and bits, including the float
// payload and int64_missing.
TEST(SigmoidStep, PassesContributionColumnsOnUnchanged) {
  StepRig rig({{"x", flex_type_enum::FLOAT32}, {"y", flex_type_enum::FLOAT64}}, 2);
  const float payload = float_of_bits(0x7fc00123u);
  rig.add("contrib_f\tx", std::vector<float>{payload, 0.25f});
  rig.add("contrib_g\tx", std::vector<long>{int64_missing, 3});
  rig.add("contrib_h\tx", std::vector<double>{1.0, 2.0});
  const auto transform = rig.build(
      sigmoid_step("x", "y"), {{"contrib_f\tx", {1, 0}}, {"contrib_g\tx", {0, 0}}, {"contrib_h\tx", {1, 1}}});
  EXPECT_EQ(transform->type_case, 10u);
  EXPECT_EQ(transform->contrib_entries,
            (ContribEntries{{"contrib_f\ty", {0, 0}}, {"contrib_g\ty", {0, 0}}, {"contrib_h\ty", {0, 1}}}));
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_f\ty"), Cells(std::vector<float>{payload, 0.25f}));
  EXPECT_CELLS(rig.get("contrib_g\ty"), Cells(std::vector<long>{int64_missing, 3}));
  EXPECT_FALSE(rig.frame.contains("contrib_h\ty"));
  EXPECT_EQ(rig.run(*transform, false, true), "");
  EXPECT_CELLS(rig.get("contrib_h\ty"), Cells(std::vector<double>{1.0, 2.0}));
}

// "contrib_f\tz" names column z, not the input x, so nothing is published and running both phases
// adds no column.
TEST(SigmoidStep, WithoutMatchingNamesPublishesNothingAndItsContributionOpDoesNothing) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT32}}, 1);
  const auto transform = rig.build(sigmoid_step("x", "y"), {{"contrib_f\tz", {1, 0}}});
  EXPECT_TRUE(transform->contrib_entries.empty());
  const size_t columns = rig.frame.columns.size();
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_EQ(rig.frame.columns.size(), columns);
}

}  // namespace
}  // namespace ruvo
