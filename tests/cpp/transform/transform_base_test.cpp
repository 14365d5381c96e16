// Shared step helpers: contribution propagation, the copying contribution op,
// element-type dispatch and the refusal helpers.
#include "transform/transform_base.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ruvo {
namespace {

// One get_contrib_mapping case: the contribution names already published, and the entries it
// should append for a step from in to out.
struct PropagationCase {
  std::string label;
  ContribNames published;
  ContribEntries expected;
};

class ContribMappingTest : public ::testing::TestWithParam<PropagationCase> {};

// New entries are appended after the existing one, which stays first. Each new entry maps back to
// its source: stripping "in" from the source and "out" from the entry leaves the same prefix, e.g.
// contrib_a\t for contrib_a\tin and contrib_a\tout.
TEST_P(ContribMappingTest, CarriesNamesOfTheInputOntoTheOutput) {
  ContribEntries entries{{"earlier", {1, 1}}};
  const ContribMapping mapping = get_contrib_mapping(GetParam().published, "in", "out", entries);
  ContribEntries expected{{"earlier", {1, 1}}};
  expected.insert(expected.end(), GetParam().expected.begin(), GetParam().expected.end());
  EXPECT_EQ(entries, expected);
  ASSERT_EQ(mapping.size(), GetParam().expected.size());
  for (const auto& entry : GetParam().expected) {
    const std::string& source = mapping.at(entry);
    EXPECT_EQ(source.substr(0, source.size() - 2), entry.first.substr(0, entry.first.size() - 3));
  }
}

// A name is carried only if it begins with contrib_ and its part after the last tab is exactly in,
// so x, inx and a missing prefix are ignored. By default the first flag is cleared and the second
// kept: {1,1} becomes {0,1}. Entries come out in name order, a before b, whatever order they were
// published in.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContribMappingTest,
    ::testing::Values(
        PropagationCase{"NothingPublished", {}, {}},
        PropagationCase{"OtherCarrier", {{"contrib_a\tx", {1, 0}}, {"contrib_a\tinx", {1, 0}}}, {}},
        PropagationCase{"NoPrefix", {{"a\tin", {1, 0}}, {"contri_a\tin", {1, 0}}}, {}},
        PropagationCase{"OriginClearedOriginalKept",
                        {{"contrib_b\tin", {1, 1}}, {"contrib_a\tin", {1, 0}}},
                        {{"contrib_a\tout", {0, 0}}, {"contrib_b\tout", {0, 1}}}},
        PropagationCase{"OnlyLastTabCounts", {{"contrib_a\tb\tin", {0, 0}}}, {{"contrib_a\tb\tout", {0, 0}}}}),
    [](const auto& info) { return info.param.label; });

// Passing ContribOrigin::kept leaves the first flag as published. The mapping still leads each
// output entry back to its input name.
TEST(ContribMapping, KeepsTheOriginFlagWhenAsked) {
  ContribEntries entries;
  const ContribMapping mapping =
      get_contrib_mapping({{"contrib_a\tin", {1, 0}}, {"contrib_b\tin", {1, 1}}}, "in", "out", entries,
                          ContribOrigin::kept);
  EXPECT_EQ(entries, (ContribEntries{{"contrib_a\tout", {1, 0}}, {"contrib_b\tout", {1, 1}}}));
  EXPECT_EQ(mapping.at({"contrib_b\tout", {1, 1}}), "contrib_b\tin");
}

// Two rows: a float32 contribution with values set, and a float64 contribution whose cells are not
// set.
RuvoFrame frame_with_source() {
  RuvoFrame frame;
  frame.nrow = 2;
  frame.append("contrib_a\tin", flex_type_enum::FLOAT32);
  frame.at("contrib_a\tin").get<float>() = {1.5f, -2.0f};
  frame.append("contrib_o\tin", flex_type_enum::FLOAT64);
  return frame;
}

// Copying appends output columns that share the source's storage and element type rather than
// holding new vectors. The entry whose second flag is set is skipped when the second flag argument
// is false, and made when it is true.
TEST(CopyContribOp, SharesTheSourceStorageAndSkipsOriginalFeaturesUnlessAsked) {
  ContribMapping mapping{{{"contrib_a\tout", {0, 0}}, "contrib_a\tin"},
                         {{"contrib_o\tout", {0, 1}}, "contrib_o\tin"}};
  const TransformOp op = copy_contrib_op(mapping);
  RuvoFrame frame = frame_with_source();
  op(frame, true, false, false);
  EXPECT_EQ(frame.at("contrib_a\tout").storage, frame.at("contrib_a\tin").storage);
  EXPECT_EQ(frame.column_map.at("contrib_a\tout").first, flex_type_enum::FLOAT32);
  EXPECT_FALSE(frame.contains("contrib_o\tout"));
  op(frame, false, true, false);
  EXPECT_EQ(frame.at("contrib_o\tout").type, flex_type_enum::FLOAT64);
}

// Copying a column onto its own name leaves its values as they were.
TEST(CopyContribOp, KeepsValuesWhenOutputNameIsTheInputName) {
  RuvoFrame frame = frame_with_source();
  copy_contrib_op({{{"contrib_a\tin", {0, 0}}, "contrib_a\tin"}})(frame, true, false, false);
  EXPECT_EQ(frame.at("contrib_a\tin").get<float>(), (std::vector<float>{1.5f, -2.0f}));
}

TEST(CopyContribOp, ReadsEverySourceBeforeAppending) {
  // A step copying in to out and out to in: each new column gets the other's old one.
  RuvoFrame frame = frame_with_source();
  frame.append("contrib_a\tout", flex_type_enum::FLOAT32);
  frame.at("contrib_a\tout").get<float>() = {7.0f, 8.0f};
  // All sources are read before any output is appended. Copying one by one would make the second
  // copy read the column the first copy had just replaced.
  copy_contrib_op({{{"contrib_a\tin", {0, 0}}, "contrib_a\tout"}, {{"contrib_a\tout", {0, 0}}, "contrib_a\tin"}})(
      frame, true, false, false);
  EXPECT_EQ(frame.at("contrib_a\tin").get<float>(), (std::vector<float>{7.0f, 8.0f}));
  EXPECT_EQ(frame.at("contrib_a\tout").get<float>(), (std::vector<float>{1.5f, -2.0f}));
}

// A source absent from the frame throws std::out_of_range and leaves the frame without either
// name.
TEST(CopyContribOp, MissingSourceFailsWithoutAddingAName) {
  RuvoFrame frame = frame_with_source();
  const TransformOp op = copy_contrib_op({{{"contrib_z\tout", {0, 0}}, "contrib_z\tin"}});
  EXPECT_THROW(op(frame, true, false, false), std::out_of_range);
  EXPECT_FALSE(frame.contains("contrib_z\tin"));
  EXPECT_FALSE(frame.contains("contrib_z\tout"));
}

// Readable name of a cell type, so the dispatch test can tell which type a generic callback was
// instantiated with.
template <typename T>
std::string cell_name() {
  if constexpr (std::is_same_v<T, signed char>) return "signed char";
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_same_v<T, long>) return "long";
  if constexpr (std::is_same_v<T, float>) return "float";
  if constexpr (std::is_same_v<T, double>) return "double";
  if constexpr (std::is_same_v<T, std::string>) return "string";
  return "other";
}

// dispatch_type calls the callback with a tag carrying both the cell type and the flex_type_enum
// value, then returns true. For a type outside the given set, such as STRING among the numeric
// types or LIST, it returns false and calls nothing. dispatch_types needs both types inside their
// sets, so INT64 among the float types refuses the pair.
TEST(DispatchType, CallsWithTheCellTypeOfTheTagOrRefuses) {
  const std::vector<std::pair<flex_type_enum, std::string>> cases = {
      {flex_type_enum::BOOL, "signed char"}, {flex_type_enum::INT32, "int"},
      {flex_type_enum::INT64, "long"},       {flex_type_enum::FLOAT32, "float"},
      {flex_type_enum::FLOAT64, "double"},   {flex_type_enum::STRING, "string"}};
  for (const auto& [tag_type, expected] : cases) {
    const flex_type_enum type = tag_type;
    std::string seen;
    EXPECT_TRUE(dispatch_type(ScalarTypes{}, type, [&](auto tag) {
      seen = cell_name<typename decltype(tag)::type>();
      EXPECT_EQ(decltype(tag)::value, type);
    }));
    EXPECT_EQ(seen, expected);
  }
  int calls = 0;
  EXPECT_FALSE(dispatch_type(NumericTypes{}, flex_type_enum::STRING, [&](auto) { ++calls; }));
  EXPECT_FALSE(dispatch_type(CellTypes{}, flex_type_enum::LIST, [&](auto) { ++calls; }));
  EXPECT_FALSE(dispatch_types(NumericTypes{}, flex_type_enum::INT32, FloatTypes{}, flex_type_enum::INT64,
                              [&](auto, auto) { ++calls; }));
  EXPECT_EQ(calls, 0);
  std::string pair;
  EXPECT_TRUE(dispatch_types(NumericTypes{}, flex_type_enum::INT64, FloatTypes{}, flex_type_enum::FLOAT32,
                             [&](auto a, auto b) {
                               pair = cell_name<typename decltype(a)::type>() + "," +
                                      cell_name<typename decltype(b)::type>();
                             }));
  EXPECT_EQ(pair, "long,float");
}

// unsupported_op logs an error line when it is created, tagged with the caller's file, and returns
// an op that throws std::runtime_error with the same text when run.
TEST(UnsupportedOp, LogsFromTheCallerAndThrowsWhenRun) {
  ::testing::internal::CaptureStderr();
  const TransformOp op = unsupported_op("clip: unsupported type");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  EXPECT_NE(log.find("tests/cpp/transform/transform_base_test.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(": clip: unsupported type\n"), std::string::npos) << log;
  RuvoFrame frame;
  try {
    op(frame, false, false, false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "clip: unsupported type");
  }
}

// load_error throws std::invalid_argument and fatal_error throws std::runtime_error. Each first
// logs its message together with the caller's source file.
TEST(LoadAndFatalErrors, LogFromTheCallerThenThrowTheirKind) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(load_error("kmeans: centroid entry is empty"), std::invalid_argument);
  try {
    fatal_error("xgb: feature f is not a column");
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "xgb: feature f is not a column");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("transform_base_test.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(": kmeans: centroid entry is empty\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": xgb: feature f is not a column\n"), std::string::npos) << log;
}

// With enough inputs and outputs named, the check returns true and leaves op empty. Otherwise it
// logs the counts wanted and found, and op throws std::runtime_error when run.
TEST(HasEnoughColumns, RefusesAStepWithTooFewNames) {
  spec::Transformation step;
  step.add_inputs("a");
  step.add_outputs("b");
  Transformbase transform(23);
  EXPECT_TRUE(has_enough_columns(step, 1, 1, transform));
  EXPECT_FALSE(transform.op);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(has_enough_columns(step, 2, 1, transform));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("clip_op transform needs 2 input(s) and 1 output(s), the step names 1 and 1"),
            std::string::npos)
      << log;
  RuvoFrame frame;
  EXPECT_THROW(transform.op(frame, false, false, false), std::runtime_error);
}

}  // namespace
}  // namespace ruvo
