// Loading a pipeline entry: metadata, the column index, producers, nested loads and failures.
#include "pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ruvo {
namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

// Builds the declared columns, setting the type field named by each string; a string matching
// none, such as undefined, leaves the column untyped.
void add_columns(spec::Frame* frame, const Columns& columns) {
  for (const auto& [name, type] : columns) {
    spec::Column* column = frame->add_columns();
    column->set_name(name);
    if (type == "bool") column->mutable_bool_type();
    if (type == "int32") column->mutable_int32_type();
    if (type == "int64") column->mutable_int64_type();
    if (type == "float32") column->mutable_float32_type();
    if (type == "float64") column->mutable_float64_type();
    if (type == "string") column->mutable_str_type();
    if (type == "datetime") column->mutable_datetime_type();
    if (type == "image") column->mutable_image_type();
    if (type == "array") column->mutable_array_type();
  }
}

// An archive of one entry holding the serialised message under the given name.
ArchiveFiles archive_of(const spec::Pipeline& message, const std::string& entry = "ruvo/pipeline.pb") {
  return {{entry, message.SerializeAsString()}};
}

// Columns declared as features, outputs and interims, and the column map expected from them.
struct ColumnMapCase {
  std::string label;
  Columns features, outputs, interims;
  ColumnMap expected;
};

class ColumnMapTest : public ::testing::TestWithParam<ColumnMapCase> {};

// The index is each name's rank in byte order across all three lists. The type comes from the last
// declaration, read features first, then outputs, then interims. feature_names keeps declaration
// order.
TEST_P(ColumnMapTest, IndexIsNameRankAndTypeIsTheLastDeclaration) {
  const ColumnMapCase& c = GetParam();
  spec::Pipeline message;
  add_columns(message.mutable_features(), c.features);
  add_columns(message.mutable_outputs(), c.outputs);
  add_columns(message.mutable_interims(), c.interims);
  RuvoPipeline pipeline;
  // init takes the archive files, an empty second argument, the entry to read and no parent
  // pipeline.
  pipeline.init(archive_of(message), "", "ruvo/pipeline.pb", nullptr);
  EXPECT_EQ(pipeline.column_map, c.expected);
  EXPECT_EQ(pipeline.feature_names.size(), c.features.size());
  for (std::size_t i = 0; i < c.features.size(); ++i) EXPECT_EQ(pipeline.feature_names[i], c.features[i].first);
}

using T = flex_type_enum;
// In the second case B (0x42) sorts before _ (0x5F) and b (0x62). In the last, x is declared three
// times and keeps one index with the type of its final declaration, int32.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnMapTest,
    ::testing::Values(
        ColumnMapCase{"FeaturesBAOutputCInterimA",
                      {{"b", "int64"}, {"a", "float64"}},
                      {{"c", "string"}},
                      {{"a", "int32"}},
                      {{"a", {T::INT32, 0}}, {"b", {T::INT64, 1}}, {"c", {T::STRING, 2}}}},
        ColumnMapCase{"ByteOrderPutsUpperCaseFirst",
                      {{"b", "bool"}, {"B", "datetime"}, {"_", "image"}},
                      {},
                      {},
                      {{"B", {T::DATETIME, 0}}, {"_", {T::IMAGE, 1}}, {"b", {T::BOOL, 2}}}},
        ColumnMapCase{"UntypedAndArrayColumnsAreUndefined",
                      {{"x", "undefined"}},
                      {{"y", "array"}},
                      {},
                      {{"x", {T::UNDEFINED, 0}}, {"y", {T::UNDEFINED, 1}}}},
        ColumnMapCase{"OutputRedeclaresAFeature",
                      {{"x", "float32"}},
                      {{"x", "float64"}, {"x", "int32"}},
                      {},
                      {{"x", {T::INT32, 0}}}}),
    [](const auto& info) { return info.param.label; });

// Empty bytes parse as an empty message, so the load succeeds with every field at its default.
TEST(PipelineLoad, EmptyEntryGivesAnEmptyPipeline) {
  RuvoPipeline pipeline;
  pipeline.init({{"ruvo/pipeline.pb", ""}}, "", "ruvo/pipeline.pb", nullptr);
  EXPECT_TRUE(pipeline.valid);
  EXPECT_TRUE(pipeline.column_map.empty());
  EXPECT_TRUE(pipeline.transforms.empty());
  EXPECT_FALSE(pipeline.has_treeshap);
  EXPECT_EQ(pipeline.uuid, "");
  EXPECT_EQ(pipeline.created_time, 0);
  EXPECT_EQ(pipeline.interval_map, nullptr);
  EXPECT_TRUE(pipeline.single_target == false && pipeline.contrib_columns.empty());
}

// created_time holds the seconds alone. Missing values keep their order and the empty string.
// Transformed columns fill transformed_names in order without entering the column map.
TEST(PipelineLoad, CopiesMetadata) {
  spec::Pipeline message;
  message.set_uuid("id-1");
  message.set_vyn_version("vyn 9");
  message.mutable_time_created()->set_seconds(-86400);
  message.mutable_time_created()->set_nanos(999);
  message.add_missing_values("NA");
  message.add_missing_values("");
  (*message.mutable_format_string())["z"] = "1";
  (*message.mutable_format_string())["A"] = "2";
  add_columns(message.mutable_transformed(), {{"t2", "float64"}, {"t1", "float64"}});
  RuvoPipeline pipeline;
  pipeline.init(archive_of(message), "", "ruvo/pipeline.pb", nullptr);
  EXPECT_EQ(pipeline.uuid, "id-1");
  EXPECT_EQ(pipeline.vyn_version, "vyn 9");
  EXPECT_EQ(pipeline.created_time, -86400);
  EXPECT_EQ(pipeline.missing_values, (std::vector<std::string>{"NA", ""}));
  EXPECT_EQ(pipeline.format_string, (std::map<std::string, std::string>{{"A", "2"}, {"z", "1"}}));
  EXPECT_EQ(pipeline.transformed_names, (std::vector<std::string>{"t2", "t1"}));
  EXPECT_TRUE(pipeline.column_map.empty());
}

// Both steps write y. The load warns through the logger, whose line names the source file and ends
// the message with a newline of its own before the log's, and it still keeps both steps.
TEST(PipelineLoad, SecondProducerOfAnOutputIsReported) {
  spec::Pipeline message;
  for (int i = 0; i < 2; ++i) {
    spec::Transformation* step = message.add_transformations();
    step->add_outputs("y");
    step->mutable_linear_blender_op();
  }
  RuvoPipeline pipeline;
  ::testing::internal::CaptureStderr();
  pipeline.init(archive_of(message), "", "ruvo/pipeline.pb", nullptr);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_NE(log.find("src/pipeline/pipeline.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(": Output name conflict:y\n\n"), std::string::npos) << log;
  EXPECT_EQ(pipeline.transforms.size(), 2u);
}

// A step with no kind set still loads, with type_case 0; the stderr it produces is discarded.
TEST(PipelineLoad, StepWithoutKindLoadsAsTheUndefinedStep) {
  spec::Pipeline message;
  message.add_transformations()->add_inputs("nowhere");
  RuvoPipeline pipeline;
  ::testing::internal::CaptureStderr();
  pipeline.init(archive_of(message), "", "ruvo/pipeline.pb", nullptr);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(pipeline.transforms.size(), 1u);
  EXPECT_EQ(pipeline.transforms[0]->type_case, 0u);
}

// Texts s and numbers n converted and filled into the outputs y and z:
// column indices n 0, s 1, x 2, y 3, z 4.
spec::Pipeline conversion_pipeline() {
  // Three steps: s converted into x, then x and n filled into y and z, using the indices from the
  // sorted names given above.
  spec::Pipeline message;
  add_columns(message.mutable_features(), {{"s", "string"}, {"n", "float32"}});
  add_columns(message.mutable_interims(), {{"x", "float32"}});
  add_columns(message.mutable_outputs(), {{"y", "float32"}, {"z", "float32"}});
  const std::vector<std::pair<std::string, std::string>> moves = {{"s", "x"}, {"x", "y"}, {"n", "z"}};
  for (const auto& [input, output] : moves) {
    spec::Transformation* step = message.add_transformations();
    step->add_inputs(input);
    step->add_outputs(output);
    if (input == "s") {
      step->mutable_as_type_op();
    } else {
      step->mutable_fill_na_op()->set_float32_replacement(0.0f);
    }
  }
  return message;
}

// Step 0 first uses s and x (1, 2), step 1 uses y (3), and step 2 uses n and z (0, 4). s, x and n
// are last used by steps 0, 1 and 2, while the outputs y and z are never released.
TEST(PipelineLoad, ColumnPlanHoldsEachColumnFromItsFirstToItsLastStepAndKeepsOutputs) {
  RuvoPipeline pipeline;
  pipeline.init(archive_of(conversion_pipeline()), "", "ruvo/pipeline.pb", nullptr);
  ASSERT_TRUE(pipeline.has_column_plan());
  using Lists = std::vector<std::vector<std::uint64_t>>;
  EXPECT_EQ(pipeline.column_plan.first_use, (Lists{{1, 2}, {3}, {0, 4}}));
  EXPECT_EQ(pipeline.column_plan.last_use, (Lists{{1}, {2}, {0}}));
  EXPECT_EQ(pipeline.column_plan.outputs, (std::vector<std::uint64_t>{3, 4}));
}

// A step with no kind, or an interim column without a type, is enough to leave the pipeline with
// no plan.
TEST(PipelineLoad, NoColumnPlanWhenAStepMayTouchUnnamedColumnsOrAColumnHasNoCells) {
  spec::Pipeline unlisted_kind = conversion_pipeline();
  unlisted_kind.add_transformations()->add_inputs("s");
  spec::Pipeline untyped_column = conversion_pipeline();
  add_columns(untyped_column.mutable_interims(), {{"u", "undefined"}});
  for (const spec::Pipeline& message : {unlisted_kind, untyped_column}) {
    RuvoPipeline pipeline;
    ::testing::internal::CaptureStderr();
    pipeline.init(archive_of(message), "", "ruvo/pipeline.pb", nullptr);
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(pipeline.has_column_plan());
  }
}

// A nested load keeps its own original-feature rows only while the parent has none, and appends
// the parent's transformed names after its own.
TEST(PipelineLoad, NestedLoadDefersToTheParentsOriginalFeatureRows) {
  spec::Pipeline inner;
  inner.add_orig_matrix()->set_raw_feature_name("inner");
  add_columns(inner.mutable_transformed(), {{"in", "float64"}});
  spec::Pipeline parent;
  add_columns(parent.mutable_transformed(), {{"out", "float64"}});

  RuvoPipeline keeps;
  keeps.init(archive_of(inner, "nested.pb"), "", "nested.pb", &parent);
  ASSERT_EQ(keeps.orig_matrix.size(), 1);
  EXPECT_EQ(keeps.orig_matrix.Get(0).raw_feature_name(), "inner");
  EXPECT_EQ(keeps.transformed_names, (std::vector<std::string>{"in", "out"}));

  parent.add_orig_matrix()->set_raw_feature_name("outer");
  RuvoPipeline defers;
  defers.init(archive_of(inner, "nested.pb"), "", "nested.pb", &parent);
  EXPECT_EQ(defers.orig_matrix.size(), 0);
}

// A missing entry surfaces the map's own out_of_range. Bytes that fail to parse give
// invalid_argument naming the entry. A path to no archive also throws out_of_range.
TEST(PipelineLoad, MissingOrDamagedEntryFailsTheLoad) {
  RuvoPipeline absent;
  try {
    absent.init({{"other", ""}}, "", "ruvo/pipeline.pb", nullptr);
    FAIL() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "map::at");
  }
  RuvoPipeline damaged;
  try {
    damaged.init({{"ruvo/pipeline.pb", "\x0a\xff\x01"}}, "", "ruvo/pipeline.pb", nullptr);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("ruvo/pipeline.pb"), std::string::npos) << error.what();
  }
  EXPECT_THROW(RuvoPipeline("/no/such/archive.zip", "", "ruvo/pipeline.pb"), std::out_of_range);
}

// A regression on y whose problem may carry an interval with float64 lo and hi offset arrays, and
// which may declare y as an output.
spec::Pipeline regression(bool with_interval, bool with_output) {
  spec::Pipeline message;
  add_columns(message.mutable_features(), {{"y", "float64"}});
  if (with_output) add_columns(message.mutable_outputs(), {{"y", "float64"}});
  auto* detail = message.mutable_problem()->mutable_supervised_detail();
  auto* family = detail->mutable_regression_problem_detail();
  if (with_interval) {
    auto* side = family->mutable_prediction_interval()->mutable_bounds_by_tgc();
    for (const char* name : {"lo", "hi"}) {
      auto* value = side->add_value();
      value->set_data_type(spec::FLOAT64);
      value->set_file_name(name);
    }
  }
  return message;
}

// Each case is interval, output, then whether a map is expected. An interval with no output gives
// no map and a WARN line, and the problem is kept in every case. lo and hi hold empty bytes, which
// parse as empty arrays.
TEST(PipelineLoad, IntervalMapOnlyForARegressionWithAnIntervalAndAnOutput) {
  const std::vector<std::tuple<bool, bool, bool>> cases = {
      {true, true, true}, {false, true, false}, {true, false, false}};
  for (const auto& [with_interval, with_output, expected] : cases) {
    ArchiveFiles files = archive_of(regression(with_interval, with_output));
    files["lo"] = "";
    files["hi"] = "";
    RuvoPipeline pipeline;
    ::testing::internal::CaptureStderr();
    pipeline.init(files, "", "ruvo/pipeline.pb", nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pipeline.interval_map != nullptr, expected);
    EXPECT_EQ(log.find("[WARN]") != std::string::npos, with_interval && !with_output) << log;
    ASSERT_NE(pipeline.problem, nullptr);
  }
  // A binomial problem has no regression detail, so no interval map is built.
  spec::Pipeline binomial;
  binomial.mutable_problem()->mutable_supervised_detail()->mutable_binomial_problem_detail();
  RuvoPipeline pipeline;
  pipeline.init(archive_of(binomial), "", "ruvo/pipeline.pb", nullptr);
  EXPECT_EQ(pipeline.interval_map, nullptr);
}

}  // namespace
}  // namespace ruvo
