// The linear blender step: it loads whatever it names and computes nothing.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// The step names a missing input, a missing output and a contribution entry, yet it loads with an
// empty log and publishes no contribution entries. Running it leaves y at 2.0 and adds no column.
TEST(LinearBlenderStep, LoadsAnyNamesAndComputesNothing) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT64}}, 1);
  rig.set("x", std::vector<double>{1.0});
  rig.set("y", std::vector<double>{2.0});
  spec::Transformation step;
  step.add_inputs("x");
  step.add_inputs("absent");
  step.add_outputs("y");
  step.add_outputs("absent too");
  step.mutable_linear_blender_op()->add_weights(0.5);
  const auto transform = rig.build(step, {{"contrib_f\tx", {1, 0}}});
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(transform->type_case, 40u);
  EXPECT_FALSE(transform->has_contrib);
  EXPECT_TRUE(transform->contrib_entries.empty());
  EXPECT_FALSE(transform->contrib_op);
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_CELLS(rig.get("y"), Cells(std::vector<double>{2.0}));
  EXPECT_EQ(rig.frame.columns.size(), 2u);
}

}  // namespace
}  // namespace ruvo
