// The new-column step: constant fills, the bias and feature contributions it
// seeds, and its refusals.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Checks the new-column step, which fills its single output with a constant taken from whichever
// fill-value field is set. Given a pipeline, it also seeds a contrib_bias column holding the fill,
// plus one zero contribution column per feature. new_col_step names a placeholder input and one
// output. build_new_col builds the step through trans_gene with the column map and an optional
// pipeline, and captures stderr into rig.log even when the build throws. The tests then run the
// transform and compare the written columns, the contribution entries and the log lines.
spec::Transformation new_col_step(const std::string& output) {
  spec::Transformation step;
  step.add_inputs("ignored");
  step.add_outputs(output);
  step.mutable_new_col_op();
  return step;
}

// The pipeline passed here is the one whose feature and transformed frames decide the contribution
// columns. stderr is stored in rig.log before any exception is rethrown, so tests that expect a
// throw can still read the logged line.
std::unique_ptr<Transformbase> build_new_col(StepRig& rig, const spec::Transformation& step,
                                             const spec::Pipeline& pipeline) {
  ::testing::internal::CaptureStderr();
  std::unique_ptr<Transformbase> transform;
  try {
    transform = trans_gene(step, {}, rig.column_map, "", {}, {}, {}, &pipeline);
  } catch (...) {
    rig.log = ::testing::internal::GetCapturedStderr();
    throw;
  }
  rig.log = ::testing::internal::GetCapturedStderr();
  return transform;
}

void add_columns(spec::Frame* frame, const std::vector<std::string>& names) {
  for (const auto& name : names) frame->add_columns()->set_name(name);
}

TEST(NewColStep, FillsEveryRowOfTheOutput) {
  StepRig rig({{"i", flex_type_enum::INT32}, {"l", flex_type_enum::INT64}, {"f", flex_type_enum::FLOAT32},
               {"d", flex_type_enum::FLOAT64}},
              3);
  // Each fill field targets a column of its own type. The rig is reused, so each run writes only
  // its own output.
  spec::Transformation step = new_col_step("i");
  step.mutable_new_col_op()->set_int32_fill_value(5);
  ASSERT_EQ(rig.run(*build_new_col(rig, step, {})), "");
  EXPECT_CELLS(rig.get("i"), Cells(std::vector<int>{5, 5, 5}));
  step = new_col_step("l");
  step.mutable_new_col_op()->set_int64_fill_value(int64_missing);
  ASSERT_EQ(rig.run(*build_new_col(rig, step, {})), "");
  EXPECT_CELLS(rig.get("l"), Cells(std::vector<long>{int64_missing, int64_missing, int64_missing}));
  step = new_col_step("f");
  // A fill of -0.0f checks that the sign of zero is kept.
  step.mutable_new_col_op()->set_float32_fill_value(-0.0f);
  ASSERT_EQ(rig.run(*build_new_col(rig, step, {})), "");
  EXPECT_CELLS(rig.get("f"), Cells(std::vector<float>{-0.0f, -0.0f, -0.0f}));
  step = new_col_step("d");
  step.mutable_new_col_op()->set_float64_fill_value(0.1);
  ASSERT_EQ(rig.run(*build_new_col(rig, step, {})), "");
  EXPECT_CELLS(rig.get("d"), Cells(std::vector<double>{0.1, 0.1, 0.1}));
}

// One pipeline layout and the contribution names it should yield.
struct FeatureFrames {
  std::string label;
  std::vector<std::string> features;
  std::vector<std::string> transformed;
  std::vector<std::string> contributions;  // after the bias, in order
};

class NewColContribTest : public ::testing::TestWithParam<FeatureFrames> {};

TEST_P(NewColContribTest, SeedsTheBiasAndOneZeroColumnPerFeature) {
  const FeatureFrames& c = GetParam();
  spec::Pipeline pipeline;
  add_columns(pipeline.mutable_features(), c.features);
  // When the pipeline lists transformed columns, they name the contributions in their listed
  // order; otherwise the features do, as the cases show.
  if (!c.transformed.empty()) add_columns(pipeline.mutable_transformed(), c.transformed);
  StepRig rig({{"y", flex_type_enum::FLOAT64}}, 2);
  spec::Transformation step = new_col_step("y");
  step.mutable_new_col_op()->set_float64_fill_value(2.5);
  const auto transform = build_new_col(rig, step, pipeline);
  EXPECT_EQ(transform->type_case, 33u);
  EXPECT_TRUE(transform->has_contrib);
  // Each entry is named contrib_<name>\t<output> and carries {1, 0}, and the bias entry comes
  // before the feature entries.
  ContribEntries expected{{"contrib_bias\ty", {1, 0}}};
  for (const auto& name : c.contributions) expected.push_back({"contrib_" + name + "\ty", {1, 0}});
  EXPECT_EQ(transform->contrib_entries, expected);
  // Only contributions on original features requested: the same columns.
  ASSERT_EQ(rig.run(*transform, false, true), "");
  EXPECT_CELLS(rig.get("y"), Cells(std::vector<double>{2.5, 2.5}));
  // The bias column repeats the 2.5 fill, and every feature column is zero.
  EXPECT_CELLS(rig.get("contrib_bias\ty"), Cells(std::vector<double>{2.5, 2.5}));
  for (const auto& name : c.contributions) {
    EXPECT_CELLS(rig.get("contrib_" + name + "\ty"), Cells(std::vector<double>{0.0, 0.0}));
  }
}

// TransformedFirst keeps t2 before t1 and FeaturesWhen keeps b before a, so the order follows the
// frame without sorting. OnlyTheBias yields just contrib_bias.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewColContribTest,
    ::testing::Values(FeatureFrames{"TransformedFirst", {"a", "b"}, {"t2", "t1"}, {"t2", "t1"}},
                      FeatureFrames{"FeaturesWhenNothingIsTransformed", {"b", "a"}, {}, {"b", "a"}},
                      FeatureFrames{"OnlyTheBias", {}, {}, {}}),
    [](const auto& info) { return info.param.label; });

TEST(NewColStep, ContributionsOfAnInt32FillAndNoRows) {
  spec::Pipeline pipeline;
  add_columns(pipeline.mutable_features(), {"a"});
  // With zero rows the contribution columns take the int32 fill's type and stay empty.
  StepRig rig({{"y", flex_type_enum::INT32}}, 0);
  spec::Transformation step = new_col_step("y");
  step.mutable_new_col_op()->set_int32_fill_value(4);
  const auto transform = build_new_col(rig, step, pipeline);
  ASSERT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_bias\ty"), Cells(std::vector<int>{}));
  EXPECT_CELLS(rig.get("contrib_a\ty"), Cells(std::vector<int>{}));
}

TEST(NewColStep, RefusesWhatItCannotFill) {
  StepRig rig({{"y", flex_type_enum::FLOAT32}}, 1);
  EXPECT_THROW(
      {
        try {
          // With no fill field set, the build itself throws, and it logs the same text.
          build_new_col(rig, new_col_step("y"), {});
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "unknown fill value type");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{"unknown fill value type"});

  spec::Transformation step = new_col_step("y");
  step.mutable_new_col_op()->set_float64_fill_value(1.0);
  // A float64 fill into a float32 column still loads, but it logs once and fails the run with that
  // message.
  const auto transform = build_new_col(rig, step, {});
  const std::string message = "new column fill value of type float64 cannot fill a float32 column";
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{message});
  EXPECT_EQ(rig.run(*transform), message);

  // Keeping the placeholder input and dropping the output makes the run report 1 input and 0
  // outputs.
  step.clear_outputs();
  EXPECT_EQ(rig.run(*build_new_col(rig, step, {})),
            "new_col_op transform needs 0 input(s) and 1 output(s), the step names 1 and 0");
  // An output that is absent from the column map throws at build.
  EXPECT_THROW(build_new_col(rig, new_col_step("absent"), {}), std::out_of_range);
}

}  // namespace
}  // namespace ruvo
