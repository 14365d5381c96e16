// Contributions carried by the square-root step: names published, values cast
// to the output column's type.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

spec::Transformation sqrt_step(const std::string& input, const std::string& output) {
  spec::Transformation step = testing::one_to_one(input, output);
  step.mutable_sqrt_op();
  return step;
}

// Published contribution values are converted to the output column's type, so 0.1 becomes 0.1f.
// "f\tx" is not published. Entries are still published for an int64 output that the step does not
// support.
TEST(SqrtStep, CastsContributionsToTheOutputTypeAndPublishesThemEvenForAnUnsupportedOutput) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT32}, {"z", flex_type_enum::INT64}}, 2);
  rig.add("contrib_f\tx", std::vector<double>{0.1, -2.5});
  rig.add("contrib_g\tx", std::vector<double>{3.0, 4.0});
  const ContribNames published = {{"contrib_f\tx", {1, 0}}, {"contrib_g\tx", {1, 1}}, {"f\tx", {1, 0}}};
  const auto transform = rig.build(sqrt_step("x", "y"), published);
  EXPECT_EQ(transform->type_case, 13u);
  EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_f\ty", {0, 0}}, {"contrib_g\ty", {0, 1}}}));
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_f\ty"), Cells(std::vector<float>{0.1f, -2.5f}));
  EXPECT_FALSE(rig.frame.contains("contrib_g\ty"));
  const auto refused = rig.build(sqrt_step("x", "z"), published);
  EXPECT_EQ(refused->contrib_entries, (ContribEntries{{"contrib_f\tz", {0, 0}}, {"contrib_g\tz", {0, 1}}}));
}

}  // namespace
}  // namespace ruvo
