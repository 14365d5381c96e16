// Contributions carried by the log step: names published, values copied in
// their source column's own type.
#include <gtest/gtest.h>

#include <limits>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// one_to_one sets the single input and output. Touching log_op, even left empty, is what selects
// the log step.
spec::Transformation log_step(const std::string& input, const std::string& output) {
  spec::Transformation step = testing::one_to_one(input, output);
  step.mutable_log_op();
  return step;
}

// Contribution columns named "contrib_<f>\tx" are republished with the output name after the tab,
// keeping their own cell type. The two run flags pick which entries are copied: (true, false)
// copies f and g but not h, and (false, true) then copies h.
TEST(LogStep, CarriesContributionsInTheirOwnType) {
  StepRig rig({{"x", flex_type_enum::FLOAT32}, {"y", flex_type_enum::FLOAT64}}, 2);
  // A negative signalling NaN is expected to come back as a cell equal to a quiet NaN. The long
  // minimum is expected back exactly.
  const float signalling = -std::numeric_limits<float>::signaling_NaN();
  rig.add("contrib_f\tx", std::vector<float>{0.1f, signalling});
  rig.add("contrib_g\tx", std::vector<long>{std::numeric_limits<long>::min(), 7});
  rig.add("contrib_h\tx", std::vector<double>{1.0, 2.0});
  const auto transform = rig.build(
      log_step("x", "y"), {{"contrib_f\tx", {1, 0}}, {"contrib_g\tx", {0, 0}}, {"contrib_h\tx", {1, 1}}});
  EXPECT_EQ(transform->type_case, 12u);
  EXPECT_EQ(transform->contrib_entries,
            (ContribEntries{{"contrib_f\ty", {0, 0}}, {"contrib_g\ty", {0, 0}}, {"contrib_h\ty", {0, 1}}}));
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_f\ty"), Cells(std::vector<float>{0.1f, std::numeric_limits<float>::quiet_NaN()}));
  EXPECT_CELLS(rig.get("contrib_g\ty"), Cells(std::vector<long>{std::numeric_limits<long>::min(), 7}));
  EXPECT_FALSE(rig.frame.contains("contrib_h\ty"));
  EXPECT_EQ(rig.run(*transform, false, true), "");
  EXPECT_CELLS(rig.get("contrib_h\ty"), Cells(std::vector<double>{1.0, 2.0}));
}

// Only names whose part after the tab is exactly the input "x" match. "z" and "yx" are ignored, so
// nothing is published and a run adds no column.
TEST(LogStep, WithoutMatchingNamesPublishesNothingAndItsContributionOpDoesNothing) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT32}}, 1);
  const auto transform = rig.build(log_step("x", "y"), {{"contrib_f\tz", {1, 0}}, {"contrib_f\tyx", {1, 0}}});
  EXPECT_TRUE(transform->contrib_entries.empty());
  const size_t columns = rig.frame.columns.size();
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_EQ(rig.frame.columns.size(), columns);
}

// A string contribution returns "invalid cast" from the run and logs the longer "from string to
// string" line.
TEST(LogStep, AStringContributionFailsTheCall) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT64}}, 1);
  rig.add("contrib_f\tx", std::vector<std::string>{"0.5"});
  const auto transform = rig.build(log_step("x", "y"), {{"contrib_f\tx", {1, 0}}});
  EXPECT_EQ(rig.run(*transform, true, false), "invalid cast");
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{"invalid cast from string to string"});
}

}  // namespace
}  // namespace ruvo
