// Running a pipeline: step order, errors, contributions on original features, interval flags.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/pipeline.hpp"

namespace ruvo {
namespace {

// Wraps op and contrib_op in a bare transform. A null op leaves the std::function empty, so
// running that step throws std::bad_function_call.
std::unique_ptr<Transformbase> step_of(TransformOp op, TransformOp contrib_op = nullptr) {
  auto transform = std::make_unique<Transformbase>(43);
  transform->op = std::move(op);
  transform->contrib_op = std::move(contrib_op);
  return transform;
}

// A frame with only a row count and no columns.
RuvoFrame frame_of(std::uint64_t nrow) {
  RuvoFrame frame;
  frame.nrow = nrow;
  return frame;
}

// Steps record the three flags they receive, which are the first, second and fifth arguments of
// apply. Each contribution op runs right after its own step, and only when the first or second
// argument is set: the first run makes two calls, the second four, and a set first argument four
// again.
TEST(PipelineApply, RunsStepsInOrderAndContributionOpsOnlyWhenAsked) {
  std::vector<std::string> calls;
  RuvoPipeline pipeline;
  // name is copied on each iteration, so each lambda captures its own string.
  for (const std::string name : {"first", "second"}) {
    pipeline.transforms.push_back(step_of(
        [&calls, name](RuvoFrame&, bool c, bool o, bool v) {
          calls.push_back(name + std::to_string(c) + std::to_string(o) + std::to_string(v));
        },
        [&calls, name](RuvoFrame&, bool, bool, bool) { calls.push_back(name + " contrib"); }));
  }
  RuvoFrame frame = frame_of(0);
  pipeline.apply(frame, false, false, false, true);
  EXPECT_EQ(calls, (std::vector<std::string>{"first001", "second001"}));
  calls.clear();
  pipeline.apply(frame, false, true, false, false);
  EXPECT_EQ(calls, (std::vector<std::string>{"first010", "first contrib", "second010", "second contrib"}));
  calls.clear();
  pipeline.apply(frame, true, false, false, false);
  EXPECT_EQ(calls.size(), 4u);
}

// The first step throws only when verbose, so the same pipeline can fail one run and succeed the
// next.
TEST(PipelineApply, RuntimeErrorOfAStepIsLoggedEndsTheRunAndLeavesThePipelineUsable) {
  int later_runs = 0;
  RuvoPipeline pipeline;
  pipeline.transforms.push_back(step_of([](RuvoFrame&, bool, bool, bool verbose) {
    if (verbose) throw std::overflow_error("step failed");
  }));
  pipeline.transforms.push_back(step_of([&later_runs](RuvoFrame&, bool, bool, bool) { ++later_runs; }));
  RuvoFrame frame = frame_of(0);
  ::testing::internal::CaptureStderr();
  try {
    pipeline.apply(frame, false, false, false, true);
    FAIL() << "no exception";
  } catch (const std::overflow_error&) {
    // std::overflow_error derives from std::runtime_error, so this handler must come first to tell
    // a rethrown runtime_error apart from the step's own exception.
    FAIL() << "the step's own exception type leaked";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "step failed");
  }
  // The failure is logged to stderr as an ERROR line ending in the step's message before it is
  // rethrown.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  EXPECT_NE(log.find(": step failed\n"), std::string::npos) << log;
  // The run stops at the failing step. The second step has run zero times and runs on the next,
  // non-verbose call.
  EXPECT_EQ(later_runs, 0);
  pipeline.apply(frame, false, false, false, false);
  EXPECT_EQ(later_runs, 1);
}

// Exceptions that are not runtime errors, such as the out_of_range from frame.at on a missing
// column, propagate unchanged and write nothing to stderr.
TEST(PipelineApply, OtherErrorsOfAStepPassThroughUnlogged) {
  RuvoPipeline pipeline;
  pipeline.transforms.push_back(step_of([](RuvoFrame& frame, bool, bool, bool) { frame.at("absent"); }));
  pipeline.transforms.push_back(step_of(nullptr));
  RuvoFrame frame = frame_of(0);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(pipeline.apply(frame, false, false, false, false), std::out_of_range);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Removing the failing step exposes the empty op made by step_of(nullptr).
  pipeline.transforms.erase(pipeline.transforms.begin());
  EXPECT_THROW(pipeline.apply(frame, false, false, false, false), std::bad_function_call);
}

// The interval flag is checked only after the steps, so each of the two failed calls still ran the
// step and runs ends at 2. Contributions together with intervals give the first message; without
// an interval map, intervals alone give the second.
TEST(PipelineApply, IntervalFlagErrorsComeAfterEveryStepRan) {
  int runs = 0;
  RuvoPipeline pipeline;
  pipeline.transforms.push_back(step_of([&runs](RuvoFrame&, bool, bool, bool) { ++runs; }));
  RuvoFrame frame = frame_of(0);
  const std::vector<std::pair<bool, std::string>> cases = {
      {true, "Interval prediction can't be used alongside contribution prediction"},
      {false, "The pipeline doesn't support prediction intervals"}};
  for (const auto& [contribs, message] : cases) {
    try {
      pipeline.apply(frame, contribs, false, true, false);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  EXPECT_EQ(runs, 2);
}

TEST(PipelineApply, LeanRunHoldsColumnsOnlyFromTheirFirstToTheirLastStep) {
  // Column 0 is read by both steps, 1 written by the first, 2 the output.
  RuvoPipeline pipeline;
  std::vector<std::string> seen;
  for (const std::string name : {"first", "second"}) {
    // Each step records which of the four columns hold storage, then its flags, which a lean run
    // passes as all false.
    pipeline.transforms.push_back(step_of([&seen, name](RuvoFrame& frame, bool c, bool o, bool v) {
      std::string held;
      for (const flexible_col& column : frame.columns) held += column.storage != nullptr ? "1" : "0";
      seen.push_back(name + " " + held + std::to_string(c) + std::to_string(o) + std::to_string(v));
    }));
  }
  // first_use lists, per step, the columns to materialise before it; last_use lists the columns to
  // release after it; outputs lists the columns materialised once all steps have run.
  pipeline.column_plan.planned = true;
  pipeline.column_plan.first_use = {{0, 1}, {2}};
  pipeline.column_plan.last_use = {{1}, {0}};
  pipeline.column_plan.outputs = {2, 3};
  RuvoFrame frame = frame_of(4);
  frame.columns.resize(4);
  std::vector<std::uint64_t> materialised;
  // The callback materialises a column on request and leaves one that already has storage alone,
  // which is why index 2 is requested twice.
  pipeline.apply_lean(frame, [&](std::uint64_t index) {
    materialised.push_back(index);
    if (frame.columns[index].storage != nullptr) return;
    frame.columns[index].reset(flex_type_enum::FLOAT32);
    frame.columns[index].resize(frame.nrow);
  });
  // Columns 0 and 1 are held before the first step. After it, 1 is released and 2 materialised,
  // giving 1010. After the second step, 0 is released, and the outputs 2 and 3 remain.
  EXPECT_EQ(seen, (std::vector<std::string>{"first 1100000", "second 1010000"}));
  EXPECT_EQ(materialised, (std::vector<std::uint64_t>{0, 1, 2, 2, 3}));
  EXPECT_EQ(frame.columns[0].storage, nullptr);
  EXPECT_EQ(frame.columns[1].storage, nullptr);
  ASSERT_NE(frame.columns[2].storage, nullptr);
  EXPECT_EQ(frame.columns[2].get<float>().size(), 4u);
  EXPECT_NE(frame.columns[3].storage, nullptr);
}

// With column_plan.planned left false, apply_lean refuses to run.
TEST(PipelineApply, LeanRunNeedsAColumnPlan) {
  RuvoPipeline pipeline;
  RuvoFrame frame = frame_of(0);
  EXPECT_THROW(pipeline.apply_lean(frame, [](std::uint64_t) {}), std::logic_error);
}

// A pipeline whose contribution display "contrib_z" names the column "contrib_z\tout".
struct MappingFixture : ::testing::Test {
  // Display name contrib_z pairs with column contrib_z\tout and a with contrib_a\tout. Rows naming
  // contrib_z therefore read the first column, and contrib_a\tout is the listed original-feature
  // destination.
  void SetUp() override {
    pipeline.contrib_display_names = {"contrib_z", "a"};
    pipeline.contrib_columns = {{"contrib_z\tout", {1, 0}}, {"contrib_a\tout", {1, 1}}};
    frame = frame_of(2);
  }
  // Appends a matrix row that spreads the raw contribution over original features with the given
  // weights.
  void add_row(const std::string& raw, const std::vector<std::pair<std::string, double>>& values) {
    spec::OrigMatrixSparseRow* row = pipeline.orig_matrix.Add();
    row->set_raw_feature_name(raw);
    for (const auto& [name, weight] : values) {
      spec::SparseValue* value = row->add_row();
      value->set_orig_feature_name(name);
      value->set_value(weight);
    }
  }
  // Gives the pipeline a supervised problem whose target labels are stripped from original feature
  // names.
  void set_labels(const std::vector<std::string>& labels) {
    pipeline.problem = std::make_unique<spec::Problem>();
    for (const auto& label : labels) {
      pipeline.problem->mutable_supervised_detail()->mutable_target()->add_labels(label);
    }
  }
  RuvoPipeline pipeline;
  RuvoFrame frame;
};

// Labels no and yes strip a_yes to a but leave yes whole, so a sums two weights: 4 × (0.5 + 0.25)
// = 3 and -1 × 0.75 = -0.75. contrib_yes\tout copies the source with weight 1.
TEST_F(MappingFixture, AddsWeightedSourcesAfterStrippingTheLabel) {
  set_labels({"no", "yes"});
  frame.append("contrib_z\tout", flex_type_enum::FLOAT64);
  frame.at("contrib_z\tout").get<double>() = {4.0, -1.0};
  add_row("contrib_z", {{"a_yes", 0.5}, {"a", 0.25}, {"yes", 1.0}});
  pipeline.apply(frame, false, true, false, false);
  EXPECT_EQ(frame.at("contrib_a\tout").get<double>(), (std::vector<double>{3.0, -0.75}));
  EXPECT_EQ(frame.at("contrib_yes\tout").get<double>(), (std::vector<double>{4.0, -1.0}));
}

// With single_target the label is not stripped, so a_yes keeps its own column: 4 × 0.5 = 2 and -1
// × 0.5 = -0.5.
TEST_F(MappingFixture, SingleTargetKeepsNamesWhole) {
  set_labels({"no", "yes"});
  pipeline.single_target = true;
  frame.append("contrib_z\tout", flex_type_enum::FLOAT64);
  frame.at("contrib_z\tout").get<double>() = {4.0, -1.0};
  add_row("contrib_z", {{"a_yes", 0.5}});
  pipeline.apply(frame, false, true, false, false);
  EXPECT_EQ(frame.at("contrib_a_yes\tout").get<double>(), (std::vector<double>{2.0, -0.5}));
  // The listed original-feature column comes last, with the type of the last source read.
  EXPECT_EQ(frame.column_map.at("contrib_a\tout").first, flex_type_enum::FLOAT64);
  EXPECT_EQ(frame.at("contrib_a\tout").get<double>(), (std::vector<double>{0.0, 0.0}));
}

// The float32 cell is widened, multiplied by the double weight and only then rounded back, which
// gives a different result from multiplying in float.
TEST_F(MappingFixture, Float32ProductAndSumAreDoneInDoubleThenRounded) {
  frame.append("contrib_z\tout", flex_type_enum::FLOAT32);
  frame.at("contrib_z\tout").get<float>() = {0.1f, 3.0f};
  add_row("contrib_z", {{"a", 0.1}});
  pipeline.apply(frame, false, true, false, false);
  const auto& cells = frame.at("contrib_a\tout").get<float>();
  EXPECT_EQ(cells[0], static_cast<float>(static_cast<double>(0.1f) * 0.1));
  EXPECT_NE(cells[0], 0.1f * 0.1f);
}

// With no matrix rows nothing reads contrib_z\tout, which the frame lacks, yet the listed
// destination still appears as two float32 zeros.
TEST_F(MappingFixture, EmptyMatrixStillGivesZeroFloat32Columns) {
  pipeline.apply(frame, false, true, false, false);
  EXPECT_EQ(frame.column_map.at("contrib_a\tout").first, flex_type_enum::FLOAT32);
  EXPECT_EQ(frame.at("contrib_a\tout").get<float>(), (std::vector<float>{0.0f, 0.0f}));
}

// A raw name that matches no display name is skipped. The verbose run prints an info line listing
// the display names; the quiet run prints nothing.
TEST_F(MappingFixture, UnknownRawNameIsSkippedWithAnInfoLineWhenVerbose) {
  add_row("nobody", {{"a", 1.0}});
  ::testing::internal::CaptureStdout();
  pipeline.apply(frame, false, true, false, true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(": Unable to find nobody in { contrib_z, a, }\n"), std::string::npos) << out;
  ::testing::internal::CaptureStdout();
  pipeline.apply(frame, false, true, false, false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// An int32 source is refused: the error is logged to stderr and rethrown as runtime_error after
// the destination column has already been added.
TEST_F(MappingFixture, UnsupportedSourceTypeFailsTheCallNotTheProcess) {
  frame.append("contrib_z\tout", flex_type_enum::INT32);
  add_row("contrib_z", {{"a", 1.0}});
  ::testing::internal::CaptureStderr();
  try {
    pipeline.apply(frame, false, true, false, false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unsupported input type int32");
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(": Unsupported input type int32\n"), std::string::npos);
  EXPECT_TRUE(frame.contains("contrib_a\tout"));
}

// An existing float32 destination cannot take float64 sums, so the call throws; stderr is captured
// only to keep the log out of the test output.
TEST_F(MappingFixture, DestinationOfAnotherTypeIsRefused) {
  frame.append("contrib_z\tout", flex_type_enum::FLOAT64);
  frame.append("contrib_a\tout", flex_type_enum::FLOAT32);
  add_row("contrib_z", {{"a", 1.0}});
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(pipeline.apply(frame, false, true, false, false), std::runtime_error);
  ::testing::internal::GetCapturedStderr();
}

// The first call fails because the frame lacks contrib_z\tout. After renaming the source to
// contrib_z and adding that column, the missing tab fails the call again before any destination is
// made.
TEST_F(MappingFixture, SourceNameWithoutTabOrColumnFailsWithOutOfRange) {
  add_row("contrib_z", {{"a", 1.0}});
  EXPECT_THROW(pipeline.apply(frame, false, true, false, false), std::out_of_range);  // no source column
  pipeline.contrib_columns[0].first = "contrib_z";
  frame.append("contrib_z", flex_type_enum::FLOAT64);
  EXPECT_THROW(pipeline.apply(frame, false, true, false, false), std::out_of_range);
  EXPECT_FALSE(frame.contains("contrib_a"));
}

}  // namespace
}  // namespace ruvo
