// The nested-pipeline step: outputs and exports sharing storage with the inner run,
// column types, refused cycles and the inner run's failures.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;
using Columns = std::vector<std::pair<std::string, flex_type_enum>>;

// Each listed type sets its own type field on the column; any other type adds a named column with
// no type field set.
void add_columns(spec::Frame* frame, const Columns& columns) {
  for (const auto& [name, type] : columns) {
    spec::Column* column = frame->add_columns();
    column->set_name(name);
    if (type == flex_type_enum::INT32) column->mutable_int32_type();
    if (type == flex_type_enum::FLOAT32) column->mutable_float32_type();
    if (type == flex_type_enum::FLOAT64) column->mutable_float64_type();
    if (type == flex_type_enum::STRING) column->mutable_str_type();
    if (type == flex_type_enum::IMAGE) column->mutable_image_type();
  }
}

// Steps are moved into the message in the order given, so they run in that order; interims
// defaults to none.
spec::Pipeline pipeline_of(const Columns& features, const Columns& outputs, std::vector<spec::Transformation> steps,
                           const Columns& interims = {}) {
  spec::Pipeline message;
  add_columns(message.mutable_features(), features);
  add_columns(message.mutable_outputs(), outputs);
  add_columns(message.mutable_interims(), interims);
  for (auto& step : steps) *message.add_transformations() = std::move(step);
  return message;
}

// The step names the archive entry that holds the inner pipeline's serialized message.
spec::Transformation nested_step(const std::string& entry) {
  spec::Transformation step;
  step.mutable_exec_pipe_op()->set_file_name(entry);
  return step;
}

spec::Transformation exp_step(const std::string& input, const std::string& output) {
  spec::Transformation step = one_to_one(input, output);
  step.mutable_exp_op();
  return step;
}

spec::Transformation identity_step(const std::string& input, const std::string& output) {
  spec::Transformation step = one_to_one(input, output);
  step.mutable_identity_op();
  return step;
}

// Loads "ruvo/pipeline.pb" of `files`; the ERROR lines written go to `log`.
struct Loaded {
  // The captured stderr is collected on the throwing path too, so every CaptureStderr is paired
  // with GetCapturedStderr before the exception leaves and later captures still work.
  explicit Loaded(ArchiveFiles files) {
    ::testing::internal::CaptureStderr();
    try {
      pipeline.init(files, "", "ruvo/pipeline.pb", nullptr);
    } catch (...) {
      log = ::testing::internal::GetCapturedStderr();
      throw;
    }
    log = ::testing::internal::GetCapturedStderr();
  }

  // A frame as the model builds one: every column of the map, nrow rows.
  RuvoFrame frame(std::uint64_t nrow) const {
    // column_map maps each name to a (type, index) pair; each column is made at its index with the
    // mapped type and nrow cells, as the model would build it.
    RuvoFrame made;
    made.column_map = pipeline.column_map;
    made.columns.resize(made.column_map.size());
    for (const auto& [name, entry] : made.column_map) {
      made.columns[entry.second].reset(entry.first);
      made.columns[entry.second].resize(nrow);
    }
    made.nrow = nrow;
    return made;
  }

  RuvoPipeline pipeline;
  std::string log;
};

// The message of the load's failure ("loaded" when it loads), and its ERROR lines.
std::pair<std::string, std::vector<std::string>> load_failure(const ArchiveFiles& files) {
  ::testing::internal::CaptureStderr();
  // Stays "loaded" unless init throws std::invalid_argument; other exception types propagate. The
  // pipeline is local, so each call loads from scratch.
  std::string message = "loaded";
  try {
    RuvoPipeline pipeline;
    pipeline.init(files, "", "ruvo/pipeline.pb", nullptr);
  } catch (const std::invalid_argument& error) {
    message = error.what();
  }
  return {message, error_messages(::testing::internal::GetCapturedStderr())};
}

// Outer: x -> nested "inner.pb" (x -> y = exp(x), interim i an image) -> y.
ArchiveFiles exp_archive(flex_type_enum outer_y = flex_type_enum::FLOAT64, std::vector<spec::Transformation> after = {}) {
  // The outer interim z takes outer_y, and any `after` steps run after the nested step, so they
  // read the outer y.
  std::vector<spec::Transformation> steps = {nested_step("inner.pb")};
  for (auto& step : after) steps.push_back(std::move(step));
  return {{"ruvo/pipeline.pb",
           pipeline_of({{"x", flex_type_enum::FLOAT64}}, {{"y", outer_y}}, steps, {{"z", outer_y}}).SerializeAsString()},
          {"inner.pb", pipeline_of({{"x", flex_type_enum::FLOAT64}}, {{"y", flex_type_enum::FLOAT64}},
                                   {exp_step("x", "y")}, {{"i", flex_type_enum::IMAGE}})
                           .SerializeAsString()}};
}

class NestedRows : public ::testing::TestWithParam<std::uint64_t> {};

// With nrow 3 the inputs are -1, -0.5 and 0, and y must equal exp of each; nrow 0 checks that
// empty columns pass through.
TEST_P(NestedRows, OutputsAndExportsShareTheInnerColumns) {
  const std::uint64_t nrow = GetParam();
  Loaded loaded(exp_archive());
  EXPECT_EQ(loaded.log, "");
  const Transformbase& step = *loaded.pipeline.transforms.at(0);
  // The nested step has kind number 30 and carries no contribution handling.
  EXPECT_EQ(step.type_case, 30u);
  EXPECT_FALSE(step.contrib_op);

  RuvoFrame frame = loaded.frame(nrow);
  std::vector<double> input, expected;
  for (std::uint64_t r = 0; r < nrow; ++r) {
    input.push_back(0.5 * static_cast<double>(r) - 1);
    expected.push_back(std::exp(input.back()));
  }
  frame.at("x").get<double>() = input;
  // The copy runs with the last flag false, so no inner columns are exported and the frame's
  // column map keeps its size.
  RuvoFrame quiet = frame;
  loaded.pipeline.apply(quiet, false, false, false, false);
  EXPECT_CELLS(Cells(quiet.at("y").get<double>()), Cells(expected));
  EXPECT_EQ(quiet.column_map.size(), frame.column_map.size());

  // With the last flag true, inner columns are exported under the prefix "inner.pb_".
  loaded.pipeline.apply(frame, false, false, false, true);
  EXPECT_CELLS(Cells(frame.at("y").get<double>()), Cells(expected));
  // The exported columns share storage with the outer columns rather than holding copies.
  EXPECT_EQ(frame.at("inner.pb_x").storage, frame.at("x").storage);
  EXPECT_EQ(frame.at("inner.pb_y").storage, frame.at("y").storage);
  EXPECT_EQ(frame.column_map.at("inner.pb_y").first, flex_type_enum::FLOAT64);
  // The inner image interim i is not exported.
  EXPECT_FALSE(frame.contains("inner.pb_i"));
  EXPECT_EQ(frame.at("y").size(), nrow);
}

INSTANTIATE_TEST_SUITE_P(RowCounts, NestedRows, ::testing::Values(0, 3));

// The outer frame holds y as float32, but after the run y is float64 in both the column and the
// map, and exp(0) gives 1.
TEST(NestedPipeline, AnOuterColumnOfAnotherTypeTakesTheInnerType) {
  Loaded loaded(exp_archive(flex_type_enum::FLOAT32));
  RuvoFrame frame = loaded.frame(1);
  frame.at("x").get<double>() = {0.0};
  loaded.pipeline.apply(frame, false, false, false, false);
  EXPECT_EQ(frame.at("y").type, flex_type_enum::FLOAT64);
  EXPECT_EQ(frame.column_map.at("y").first, flex_type_enum::FLOAT64);
  EXPECT_CELLS(Cells(frame.at("y").get<double>()), Cells(std::vector<double>{1.0}));
}

TEST(NestedPipeline, ColumnTypesOtherStepsCannotServeFailTheLoad) {
  // Another step would read y with the outer type.
  EXPECT_EQ(load_failure(exp_archive(flex_type_enum::FLOAT32, {identity_step("y", "z")})).first,
            "nested pipeline \"inner.pb\" makes y float64, another step uses it as float32");
  // The outer pipeline holds x as float32, while the inner pipeline reads it as float64.
  ArchiveFiles files = exp_archive();
  files["ruvo/pipeline.pb"] =
      pipeline_of({{"x", flex_type_enum::FLOAT32}}, {{"y", flex_type_enum::FLOAT64}}, {nested_step("inner.pb")})
          .SerializeAsString();
  EXPECT_EQ(load_failure(files).first,
            "nested pipeline \"inner.pb\" reads x as float64, the pipeline holds it as float32");
}

// The outer pipeline lists no features, so its frame has no x; the load succeeds, but apply throws
// std::out_of_range.
TEST(NestedPipeline, AFeatureTheOuterFrameLacksFailsBeforeTheInnerRun) {
  ArchiveFiles files = exp_archive();
  files["ruvo/pipeline.pb"] =
      pipeline_of({}, {{"y", flex_type_enum::FLOAT64}}, {nested_step("inner.pb")}).SerializeAsString();
  Loaded loaded(files);
  RuvoFrame frame = loaded.frame(1);
  EXPECT_THROW(loaded.pipeline.apply(frame, false, false, false, false), std::out_of_range);
}

TEST(NestedPipeline, ANestedPipelineThatIncludesItselfIsRefused) {
  // Builds a pipeline with no columns whose only step nests `entry`.
  const auto including = [](const std::string& entry) {
    return pipeline_of({}, {}, {nested_step(entry)}).SerializeAsString();
  };
  // The cases are a direct self-include, a cycle through b, and the root entry nesting itself.
  std::vector<std::pair<ArchiveFiles, std::string>> cases = {
      {{{"ruvo/pipeline.pb", including("a")}, {"a", including("a")}}, "nested pipeline \"a\" includes itself"},
      {{{"ruvo/pipeline.pb", including("a")}, {"a", including("b")}, {"b", including("a")}},
       "nested pipeline \"a\" includes itself"},
      {{{"ruvo/pipeline.pb", including("ruvo/pipeline.pb")}},
       "nested pipeline \"ruvo/pipeline.pb\" includes itself"},
  };
  // The chain is root, level0, level1, … level20. level0 is the first nested entry, so level16 is
  // the seventeenth, and the load is refused there, before level20.
  ArchiveFiles deep = {{"ruvo/pipeline.pb", including("level0")}};
  for (int level = 0; level < 20; ++level) {
    deep["level" + std::to_string(level)] = including("level" + std::to_string(level + 1));
  }
  cases.emplace_back(deep, "nested pipeline \"level16\" is nested deeper than 16 levels");
  for (const auto& [files, message] : cases) {
    // Each refusal must throw the message and also log it as the only ERROR line.
    EXPECT_EQ(load_failure(files), std::make_pair(message, std::vector<std::string>{message}));
  }
  // A refused load leaves nothing behind for the next one.
  EXPECT_NO_THROW(Loaded{exp_archive()});
}

// The custom step names a transformer that does not exist. Its error is logged once at load, and
// each run throws again and logs it exactly once.
TEST(NestedPipeline, AnInnerStepsRuntimeErrorIsLoggedOnceAndLeavesThePipelineUsable) {
  spec::Transformation failing;
  failing.mutable_custom_op()->set_transformer_name("tevra.absent");
  ArchiveFiles files = exp_archive();
  files["inner.pb"] = pipeline_of({{"x", flex_type_enum::FLOAT64}}, {{"y", flex_type_enum::FLOAT64}},
                                  {exp_step("x", "y"), failing})
                          .SerializeAsString();
  Loaded loaded(files);
  EXPECT_EQ(error_messages(loaded.log), std::vector<std::string>{"Custom transform not implemented tevra.absent"});
  // Two calls show that a failed run leaves the loaded pipeline able to run, and to fail, the same
  // way.
  for (int call = 0; call < 2; ++call) {
    RuvoFrame frame = loaded.frame(1);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(loaded.pipeline.apply(frame, false, false, false, false), std::runtime_error);
    EXPECT_EQ(error_messages(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"Custom transform not implemented tevra.absent"});
  }
}

}  // namespace
}  // namespace ruvo
