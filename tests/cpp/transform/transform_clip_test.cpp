// The clipping step: bounds chosen by the upper bound's kind, the order of the
// two tests, refusals, and contributions passed through.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Builds a one-to-one step from input to output with one_to_one and stores a copy of the given
// bounds as its clip op. By default it reads x and writes y.
spec::Transformation clip_step(const spec::ClipOp& clip, const std::string& input = "x",
                               const std::string& output = "y") {
  spec::Transformation step = one_to_one(input, output);
  *step.mutable_clip_op() = clip;
  return step;
}

// Splits the text on whitespace and cuts each token at its first '='. A name matching none of the
// eight fields is skipped, and a repeated name keeps its last value. "nan" parses to NaN through
// stof and stod. A value that does not parse makes std::stoi, stol, stof or stod throw, so the
// test fails.
spec::ClipOp bounds(const std::string& text) {
  spec::ClipOp clip;
  // "int32_min=-5 int32_max=10": fields by name, values parsed by their type.
  std::istringstream fields(text);
  std::string field;
  while (fields >> field) {
    const auto equals = field.find('=');
    const std::string name = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
    if (name == "int32_min") clip.set_int32_min(std::stoi(value));
    if (name == "int32_max") clip.set_int32_max(std::stoi(value));
    if (name == "int64_min") clip.set_int64_min(std::stol(value));
    if (name == "int64_max") clip.set_int64_max(std::stol(value));
    if (name == "float32_min") clip.set_float32_min(std::stof(value));
    if (name == "float32_max") clip.set_float32_max(std::stof(value));
    if (name == "float64_min") clip.set_float64_min(std::stod(value));
    if (name == "float64_max") clip.set_float64_max(std::stod(value));
  }
  return clip;
}

// name becomes the test's suffix, and bounds is the text given to bounds(). input and expected
// hold cells of the same element type.
struct ClipCase {
  std::string name;
  std::string bounds;
  Cells input;
  Cells expected;
};

class ClipRows : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipRows, ClipsEveryRow) {
  const ClipCase& c = GetParam();
  // The row count is the size of whichever vector the input variant holds. Both columns take the
  // input's type, so the clip writes the type it reads.
  const size_t nrow = std::visit([](const auto& v) { return v.size(); }, c.input);
  StepRig rig({{"x", cells_type(c.input)}, {"y", cells_type(c.input)}}, nrow);
  rig.set("x", c.input);
  const auto transform = rig.build(clip_step(bounds(c.bounds)));
  // Building must log nothing, and run must return an empty string.
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("y"), c.expected);
}

// Worked rows: with bounds -5 and 10, -7 becomes -5 and 12 becomes 10, while the bounds themselves
// stay. Without int32_min the lower bound is 0, so -7 and the missing marker both become 0. A
// float64 upper bound ignores float32_min, so -0.5 becomes 0. With lower 5 above upper 3, 4
// becomes 5 and stops there, while 5 and 10 become 3. NaN cells and NaN bounds compare false, so
// nothing changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipRows,
    ::testing::Values(
        ClipCase{"int32_both_bounds", "int32_min=-5 int32_max=10", std::vector<int>{-7, 3, 12, -5, 10},
                 std::vector<int>{-5, 3, 10, -5, 10}},
        ClipCase{"int32_missing_is_below_every_bound", "int32_min=-5 int32_max=10", std::vector<int>{int32_missing},
                 std::vector<int>{-5}},
        ClipCase{"no_lower_bound_is_zero", "int32_max=10", std::vector<int>{-7, int32_missing, 4},
                 std::vector<int>{0, 0, 4}},
        ClipCase{"lower_bound_of_another_kind_is_zero", "float32_min=-1.5 float64_max=2",
                 std::vector<double>{-0.5, 3.0}, std::vector<double>{0.0, 2.0}},
        ClipCase{"lower_above_upper_tests_lower_first", "int32_min=5 int32_max=3", std::vector<int>{4, 5, 10},
                 std::vector<int>{5, 3, 3}},
        ClipCase{"float32_nan_passes", "float32_min=-1 float32_max=1", std::vector<float>{float_nan, -2.0f, 0.5f},
                 std::vector<float>{float_nan, -1.0f, 0.5f}},
        ClipCase{"int64_missing_gets_the_lower_bound", "int64_min=-100 int64_max=100",
                 std::vector<long>{int64_missing, 1L << 40}, std::vector<long>{-100, 100}},
        ClipCase{"nan_bounds_clip_nothing", "float64_min=nan float64_max=nan", std::vector<double>{-1e300, 1e300},
                 std::vector<double>{-1e300, 1e300}},
        ClipCase{"no_rows", "float64_min=0 float64_max=1", std::vector<double>{}, std::vector<double>{}}),
    [](const auto& info) { return info.param.name; });

// A lower bound alone still yields a transform of type_case 23. Its contribution is renamed from x
// to y with flags {1,0} turned into {0,0}. Only running it throws.
TEST(ClipStep, WithoutAnUpperBoundLoadsAndThrowsWhenRun) {
  StepRig rig({{"x", flex_type_enum::FLOAT32}, {"y", flex_type_enum::FLOAT32}}, 1);
  const auto transform = rig.build(clip_step(bounds("float32_min=1")), {{"contrib_f\tx", {1, 0}}});
  EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{"unknown min/max types: float32"});
  EXPECT_EQ(transform->type_case, 23u);
  EXPECT_TRUE(transform->has_contrib);
  EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_f\ty", {0, 0}}}));
  EXPECT_EQ(rig.run(*transform), "unknown min/max");
}

// The op reads and writes both columns as the bounds' type.
TEST(ClipStep, ColumnsOfAnotherTypeThanTheBoundsAreRefused) {
  // Both mismatches are tried: float64 into int32 and int32 into float64. The message names the
  // input type first, then the output type. It is logged at build time and returned by run.
  for (const auto& [in, out] : {std::pair{flex_type_enum::FLOAT64, flex_type_enum::INT32},
                                std::pair{flex_type_enum::INT32, flex_type_enum::FLOAT64}}) {
    StepRig rig({{"x", in}, {"y", out}}, 3);
    const auto transform = rig.build(clip_step(bounds("int32_min=0 int32_max=1")));
    const std::string message = std::string("clip op with int32 bounds cannot clip a ") +
                                flex_type_enum_to_string(in) + " column into a " + flex_type_enum_to_string(out) +
                                " column";
    EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{message});
    EXPECT_EQ(rig.run(*transform), message);
  }
}

// Only contributions of x are kept, each renamed to y. contrib_h\tother is dropped. The first flag
// is cleared and the second kept, so {1,1} becomes {0,1}.
TEST(ClipStep, ContributionsPassThroughUnchanged) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT64}}, 2);
  rig.add("contrib_f\tx", std::vector<double>{0.25, -1.0});
  rig.add("contrib_g\tx", std::vector<double>{2.0, 3.0});
  const ContribNames published = {{"contrib_f\tx", {1, 0}}, {"contrib_g\tx", {1, 1}}, {"contrib_h\tother", {1, 0}}};
  const auto transform = rig.build(clip_step(bounds("float64_max=1"), "x", "y"), published);
  EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_f\ty", {0, 0}}, {"contrib_g\ty", {0, 1}}}));
  // With run's third argument false, contrib_g, whose second flag is set, is not written. Passing
  // true writes it too, values unchanged.
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_f\ty"), Cells(std::vector<double>{0.25, -1.0}));
  EXPECT_FALSE(rig.frame.contains("contrib_g\ty"));
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_CELLS(rig.get("contrib_g\ty"), Cells(std::vector<double>{2.0, 3.0}));
}

// Clipping in place maps -3 to -1 and 30 to 10. The contribution column keeps its name and its
// values.
TEST(ClipStep, InPlaceKeepsItsContributions) {
  StepRig rig({{"x", flex_type_enum::INT64}}, 2);
  rig.set("x", std::vector<long>{-3, 30});
  rig.add("contrib_f\tx", std::vector<double>{0.5, 1.5});
  const auto transform = rig.build(clip_step(bounds("int64_min=-1 int64_max=10"), "x", "x"), {{"contrib_f\tx", {1, 0}}});
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("x"), Cells(std::vector<long>{-1, 10}));
  EXPECT_CELLS(rig.get("contrib_f\tx"), Cells(std::vector<double>{0.5, 1.5}));
}

}  // namespace
}  // namespace ruvo
