// The binary operation step: the edge values of its kernels, refusals, and the
// contributions of both inputs carried onto the output.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Which epsilon field of the binary op to set; none leaves both unset.
enum class Epsilon { none, float32, float64 };

// Builds a binary step reading x and y into out. The type is a plain int so tests can pass numbers
// the enum does not name, such as 9.
spec::Transformation binary_step(int type, const std::string& x = "x", const std::string& y = "y",
                                 const std::string& out = "out", Epsilon kind = Epsilon::none, double epsilon = 0) {
  spec::Transformation step;
  step.add_inputs(x);
  step.add_inputs(y);
  step.add_outputs(out);
  spec::BinaryOp* binary = step.mutable_binary_op();
  binary->set_type(static_cast<spec::BinaryOpType>(type));
  if (kind == Epsilon::float32) binary->set_float32_eps(static_cast<float>(epsilon));
  if (kind == Epsilon::float64) binary->set_float64_eps(epsilon);
  return step;
}

// One kernel case; x, y and the expected output share one cell type, taken from x.
struct BinaryCase {
  std::string name;
  spec::BinaryOpType type;
  Epsilon kind;
  double epsilon;
  Cells x, y, expected;
};

class BinaryRows : public ::testing::TestWithParam<BinaryCase> {};

// All three columns get x's type and as many rows as x. Loading must log nothing and running must
// return no message. A NaN operand gives the quiet double_nan, while 0/0 and inf − inf are
// expected as -NaN, stored as the operation produced them.
TEST_P(BinaryRows, CombinesEveryRow) {
  const BinaryCase& c = GetParam();
  const flex_type_enum type = cells_type(c.x);
  StepRig rig({{"x", type}, {"y", type}, {"out", type}}, std::visit([](const auto& v) { return v.size(); }, c.x));
  rig.set("x", c.x);
  rig.set("y", c.y);
  const auto transform = rig.build(binary_step(c.type, "x", "y", "out", c.kind, c.epsilon));
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("out"), c.expected);
}

// Integer results wrap unless they land on the missing value: 2147483647 + 1 and any missing
// operand give int32_missing, 2^62 × 4 wraps to 0, and -2147483647 − 2 wraps to 2147483647.
// Integer division truncates (-7 / 2 = -3), and a zero divisor gives missing. With an epsilon, x
// is divided by y plus epsilon, where epsilon takes y's sign and zero counts as positive: 1 / (-1
// − 0.5). The quotient is computed in double and truncated into ints (7 / 2.5 → 2). A zero or NaN
// epsilon behaves as none for zero divisors.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryRows,
    ::testing::Values(
        BinaryCase{"int32_add_with_a_missing_value", spec::ADD, Epsilon::none, 0, std::vector<int>{7, int32_missing, 1},
                   std::vector<int>{int32_missing, 7, 2}, std::vector<int>{int32_missing, int32_missing, 3}},
        BinaryCase{"float64_add_nan_is_the_quiet_nan", spec::ADD, Epsilon::none, 0,
                   std::vector<double>{1.5, double_of_bits(0xfff0000000000001ull)}, std::vector<double>{double_nan, 1.0},
                   std::vector<double>{double_nan, double_nan}},
        BinaryCase{"int32_add_wraps", spec::ADD, Epsilon::none, 0, std::vector<int>{2147483647},
                   std::vector<int>{1}, std::vector<int>{int32_missing}},
        BinaryCase{"int64_multiply_wraps", spec::MULTIPLY, Epsilon::none, 0, std::vector<long>{1L << 62, 3},
                   std::vector<long>{4, -5}, std::vector<long>{0, -15}},
        BinaryCase{"int32_subtract", spec::SUBTRACT, Epsilon::none, 0, std::vector<int>{-2147483647},
                   std::vector<int>{2}, std::vector<int>{2147483647}},
        BinaryCase{"int32_divide_truncates_and_zero_is_missing", spec::DIVIDE, Epsilon::none, 0,
                   std::vector<int>{-7, 5, 0}, std::vector<int>{2, 0, -3}, std::vector<int>{-3, int32_missing, 0}},
        BinaryCase{"float32_divide_by_zero", spec::DIVIDE, Epsilon::none, 0, std::vector<float>{1.0f, 0.0f, -1.0f},
                   std::vector<float>{0.0f, 0.0f, 0.0f}, std::vector<float>{float_inf, -float_nan, -float_inf}},
        BinaryCase{"float64_inf_minus_inf_is_stored_as_produced", spec::SUBTRACT, Epsilon::none, 0,
                   std::vector<double>{double_inf}, std::vector<double>{double_inf}, std::vector<double>{-double_nan}},
        BinaryCase{"epsilon_zero_divisor_counts_positive", spec::DIVIDE, Epsilon::float64, 0.5,
                   std::vector<double>{1.0, 1.0, 1.0}, std::vector<double>{0.0, -1.0, -0.0},
                   std::vector<double>{2.0, 1.0 / -1.5, 2.0}},
        BinaryCase{"epsilon_into_int32_truncates", spec::DIVIDE, Epsilon::float64, 0.5, std::vector<int>{1, 7},
                   std::vector<int>{-1, 2}, std::vector<int>{0, 2}},
        BinaryCase{"float32_epsilon_is_widened_exactly", spec::DIVIDE, Epsilon::float32, 0.1,
                   std::vector<double>{1.0}, std::vector<double>{1.0},
                   std::vector<double>{1.0 / (static_cast<double>(0.1f) + 1.0)}},
        BinaryCase{"float32_with_epsilon_divides_in_double", spec::DIVIDE, Epsilon::float64, 1e-3,
                   std::vector<float>{1.0f}, std::vector<float>{3.0f},
                   std::vector<float>{static_cast<float>(1.0 / (1e-3 + 3.0))}},
        BinaryCase{"zero_epsilon_int64_zero_divisor_is_missing", spec::DIVIDE, Epsilon::float64, 0,
                   std::vector<long>{5, 0, int64_missing}, std::vector<long>{0, 0, 1},
                   std::vector<long>{int64_missing, int64_missing, int64_missing}},
        BinaryCase{"nan_epsilon_is_no_epsilon", spec::DIVIDE, Epsilon::float64, double_nan, std::vector<int>{5, 9},
                   std::vector<int>{0, 2}, std::vector<int>{int32_missing, 4}},
        BinaryCase{"no_rows", spec::ADD, Epsilon::none, 0, std::vector<float>{}, std::vector<float>{},
                   std::vector<float>{}}),
    [](const auto& info) { return info.param.name; });

// The output may replace the first input. Each row reads x before writing it, so the first row
// gives 1 − 10 = -9.
TEST(BinaryStep, TheOutputMayBeTheFirstInput) {
  StepRig rig({{"x", flex_type_enum::INT64}, {"y", flex_type_enum::INT64}}, 3);
  rig.set("x", std::vector<long>{1, 2, 3});
  rig.set("y", std::vector<long>{10, 20, 30});
  const auto transform = rig.build(binary_step(spec::SUBTRACT, "x", "y", "x"));
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("x"), Cells(std::vector<long>{-9, -18, -27}));
}

struct BinaryRefusal {
  std::string name;
  flex_type_enum x, y, out;
  int type;
  std::string message;
};

class BinaryRefusals : public ::testing::TestWithParam<BinaryRefusal> {};

// A refused step loads with one error line and keeps its published contribution entry, but it gets
// no contribution op. Running with contributions returns the same message and appends no
// contribution column.
TEST_P(BinaryRefusals, LoadWithOneErrorLineAndThrowWhenRun) {
  const BinaryRefusal& c = GetParam();
  StepRig rig({{"x", c.x}, {"y", c.y}, {"out", c.out}}, 1);
  const auto transform = rig.build(binary_step(c.type), {{"contrib_f\tx", {1, 0}}});
  EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{c.message});
  EXPECT_TRUE(transform->has_contrib);
  EXPECT_FALSE(transform->contrib_op);
  EXPECT_EQ(transform->contrib_entries.size(), 1u);
  EXPECT_EQ(rig.run(*transform, true, false), c.message);
  EXPECT_FALSE(rig.frame.contains("contrib_f\tout"));
}

// POW, an unlisted number, bool columns and string columns all log the same unknown-type message.
// A type mismatch among the three columns instead logs each column's type.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryRefusals,
    ::testing::Values(
        BinaryRefusal{"pow", flex_type_enum::FLOAT64, flex_type_enum::FLOAT64, flex_type_enum::FLOAT64, spec::POW,
                      "unknown binary op type"},
        BinaryRefusal{"unknown_number", flex_type_enum::INT32, flex_type_enum::INT32, flex_type_enum::INT32, 9,
                      "unknown binary op type"},
        BinaryRefusal{"bool_columns_and_pow", flex_type_enum::BOOL, flex_type_enum::BOOL, flex_type_enum::BOOL,
                      spec::POW, "unknown binary op type"},
        BinaryRefusal{"string_columns", flex_type_enum::STRING, flex_type_enum::STRING, flex_type_enum::STRING,
                      spec::ADD, "unknown binary op type"},
        BinaryRefusal{"second_input_of_another_type", flex_type_enum::FLOAT64, flex_type_enum::FLOAT32,
                      flex_type_enum::FLOAT64, spec::ADD,
                      "binary op needs three columns of one type: x is float64, y is float32, out is float64"},
        BinaryRefusal{"output_of_another_type", flex_type_enum::INT32, flex_type_enum::INT32, flex_type_enum::INT64,
                      spec::DIVIDE,
                      "binary op needs three columns of one type: x is int32, y is int32, out is int64"}),
    [](const auto& info) { return info.param.name; });

// A one-to-one step names a single input, so the column check refuses the binary step and the run
// returns an error.
TEST(BinaryStep, AStepWithOneInputIsRefused) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}}, 1);
  spec::Transformation step = one_to_one("x", "x");
  step.mutable_binary_op()->set_type(spec::ADD);
  const auto transform = rig.build(step);
  EXPECT_EQ(error_messages(rig.log),
            std::vector<std::string>{"binary_op transform needs 2 input(s) and 1 output(s), the step names 1 and 1"});
  EXPECT_NE(rig.run(*transform), "");
}

// Two model outputs m1 and m2 blended: contributions of age and bias from both,
// of income from m2 only (the worked example).
class BlendContributions : public ::testing::Test {
 protected:
  // One row with m1 = 1.75 and m2 = 2.25, plus five contribution columns split between the two
  // models.
  BlendContributions()
      : rig({{"m1", flex_type_enum::FLOAT32}, {"m2", flex_type_enum::FLOAT32}, {"blend", flex_type_enum::FLOAT32}},
            1) {
    rig.set("m1", std::vector<float>{1.75f});
    rig.set("m2", std::vector<float>{2.25f});
    rig.add("contrib_age\tm1", std::vector<float>{0.25f});
    rig.add("contrib_bias\tm1", std::vector<float>{1.5f});
    rig.add("contrib_age\tm2", std::vector<float>{-0.5f});
    rig.add("contrib_bias\tm2", std::vector<float>{2.0f});
    rig.add("contrib_income\tm2", std::vector<float>{0.75f});
  }

  // contrib_f\tm12 and contrib_\tm end in neither input name exactly, so they are never carried.
  // age_of_m2 lets a test change the flags of one m2 entry.
  ContribNames published(ShapleyTransform age_of_m2 = {1, 0}) const {
    return {{"contrib_age\tm1", {1, 0}},   {"contrib_bias\tm1", {1, 0}},    {"contrib_age\tm2", age_of_m2},
            {"contrib_bias\tm2", {1, 0}},  {"contrib_income\tm2", {1, 0}}, {"contrib_f\tm12", {1, 0}},
            {"contrib_\tm", {1, 0}}};
  }

  // age, bias and income of the blend after one call with contributions.
  std::vector<float> blend(int type, ShapleyTransform age_of_m2 = {1, 0}) {
    // Each call builds its own step for the given operation on the same rig and reads the first
    // row of each blend contribution.
    const auto transform = rig.build(binary_step(type, "m1", "m2", "blend"), published(age_of_m2));
    EXPECT_EQ(rig.run(*transform, true, false), "");
    std::vector<float> values;
    for (const char* feature : {"age", "bias", "income"}) {
      values.push_back(std::get<std::vector<float>>(rig.get(std::string("contrib_") + feature + "\tblend"))[0]);
    }
    return values;
  }

  StepRig rig;
};

// Every carried source yields its own entry, so age and bias each appear once for m1 and once for
// m2, with the duplicates kept in that order.
TEST_F(BlendContributions, PublishesOneEntryPerSource) {
  const auto transform = rig.build(binary_step(spec::ADD, "m1", "m2", "blend"), published());
  EXPECT_EQ(transform->contrib_entries,
            (ContribEntries{{"contrib_age\tblend", {1, 0}},
                            {"contrib_bias\tblend", {1, 0}},
                            {"contrib_age\tblend", {1, 0}},
                            {"contrib_bias\tblend", {1, 0}},
                            {"contrib_income\tblend", {1, 0}}}));
}

// For age, with 0.25 under m1 and -0.5 under m2, ADD gives -0.25 and SUBTRACT gives 0.75. Income
// has a source only under m2, and the sums treat it as both operands: 0.75 + 0.75 = 1.5 and 0.75 −
// 0.75 = 0. MULTIPLY scales the m2 contribution by m1's value, -0.5 × 1.75 = -0.875. DIVIDE keeps
// the first source found: 0.25 for age, 0.75 for income.
TEST_F(BlendContributions, FollowTheWorkedExampleForEachOperation) {
  EXPECT_EQ(blend(spec::ADD), (std::vector<float>{-0.25f, 3.5f, 1.5f}));
  EXPECT_EQ(blend(spec::SUBTRACT), (std::vector<float>{0.75f, -0.5f, 0.0f}));
  EXPECT_EQ(blend(spec::MULTIPLY), (std::vector<float>{-0.875f, 3.5f, 1.3125f}));
  EXPECT_EQ(blend(spec::DIVIDE), (std::vector<float>{0.25f, 1.5f, 0.75f}));
}

// With m2's age entry flagged {0,0}, every m2 entry is published with {0,0}. m1's age and bias
// then no longer meet m2's under one key, so each is added to itself: 0.25 → 0.5 and 1.5 → 3.0.
TEST_F(BlendContributions, ASourceWithoutOriginSplitsTheKeys) {
  const auto transform = rig.build(binary_step(spec::ADD, "m1", "m2", "blend"), published({0, 0}));
  EXPECT_EQ(transform->contrib_entries,
            (ContribEntries{{"contrib_age\tblend", {1, 0}},
                            {"contrib_bias\tblend", {1, 0}},
                            {"contrib_age\tblend", {0, 0}},
                            {"contrib_bias\tblend", {0, 0}},
                            {"contrib_income\tblend", {0, 0}}}));
  EXPECT_EQ(blend(spec::ADD, {0, 0}), (std::vector<float>{0.5f, 3.0f, 1.5f}));
}

// For an operation with no contribution rule, POW here, every entry is published with both flags
// cleared.
TEST_F(BlendContributions, AnOperationWithoutContributionsPublishesWithoutOrigin) {
  const auto transform = rig.build(binary_step(spec::POW, "m1", "m2", "blend"), published());
  for (const auto& entry : transform->contrib_entries) EXPECT_EQ(entry.second, (ShapleyTransform{0, 0}));
}

// Either flag alone makes the contributions, and the value column is still computed: 1.75 + 2.25 =
// 4.0.
TEST_F(BlendContributions, AreMadeWithEitherContributionFlag) {
  const auto transform = rig.build(binary_step(spec::ADD, "m1", "m2", "blend"), published());
  EXPECT_EQ(rig.run(*transform, false, true), "");
  EXPECT_CELLS(rig.get("contrib_age\tblend"), Cells(std::vector<float>{-0.25f}));
  EXPECT_CELLS(rig.get("blend"), Cells(std::vector<float>{4.0f}));
}

// m1 becomes 1.75 × 2.25 = 3.9375, while its contributions are computed from m1's old value of
// 1.75.
TEST_F(BlendContributions, AnInPlaceProductUsesTheFirstInputBeforeItIsOverwritten) {
  const auto transform = rig.build(binary_step(spec::MULTIPLY, "m1", "m2", "m1"), published());
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("m1"), Cells(std::vector<float>{3.9375f}));
  // Each name is its own source too: computed from the sources as they were.
  EXPECT_CELLS(rig.get("contrib_age\tm1"), Cells(std::vector<float>{-0.875f}));
  EXPECT_CELLS(rig.get("contrib_bias\tm1"), Cells(std::vector<float>{3.5f}));
}

// One contribution column serves as both sources. With x = 3 and contribution 0.5, ADD doubles it,
// SUBTRACT cancels it, MULTIPLY gives 0.5 × 3 and DIVIDE keeps 0.5. Two entries with the same name
// are published.
TEST(BinaryContributions, OneColumnAsBothInputs) {
  for (const auto& [type, expected] : {std::pair{spec::ADD, 1.0}, std::pair{spec::SUBTRACT, 0.0},
                                       std::pair{spec::MULTIPLY, 1.5}, std::pair{spec::DIVIDE, 0.5}}) {
    StepRig rig({{"x", flex_type_enum::FLOAT64}, {"out", flex_type_enum::FLOAT64}}, 1);
    rig.set("x", std::vector<double>{3.0});
    rig.add("contrib_f\tx", std::vector<double>{0.5});
    const auto transform = rig.build(binary_step(type, "x", "x", "out"), {{"contrib_f\tx", {1, 0}}});
    EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_f\tout", {1, 0}}, {"contrib_f\tout", {1, 0}}}));
    EXPECT_EQ(rig.run(*transform, true, false), "");
    EXPECT_CELLS(rig.get("contrib_f\tout"), Cells(std::vector<double>{expected}));
  }
}

// Integer contributions follow the integer kernels. A missing source gives missing, 2147483647 + 1
// wraps onto the missing value, and DIVIDE returns the first source unchanged.
TEST(BinaryContributions, IntegerMissingValuesAndWrapping) {
  for (const auto& [type, expected] :
       {std::pair{spec::ADD, std::vector<int>{int32_missing, int32_missing, 6}},
        std::pair{spec::DIVIDE, std::vector<int>{int32_missing, 2147483647, 5}}}) {
    StepRig rig({{"x", flex_type_enum::INT32}, {"y", flex_type_enum::INT32}, {"out", flex_type_enum::INT32}}, 3);
    rig.set("y", std::vector<int>{1, 1, 1});
    rig.add("contrib_f\tx", std::vector<int>{int32_missing, 2147483647, 5});
    rig.add("contrib_f\ty", std::vector<int>{5, 1, 1});
    const auto transform =
        rig.build(binary_step(type, "x", "y", "out"), {{"contrib_f\tx", {1, 0}}, {"contrib_f\ty", {1, 0}}});
    EXPECT_EQ(rig.run(*transform, true, false), "");
    EXPECT_CELLS(rig.get("contrib_f\tout"), Cells(expected));
  }
}

// An entry with the second flag set is made only when the second run flag is true. With one
// source, the sum doubles 0.5 to 1.0.
TEST(BinaryContributions, SkipOriginalFeatureKeysUnlessAskedFor) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT64}, {"out", flex_type_enum::FLOAT64}}, 1);
  rig.add("contrib_f\tx", std::vector<double>{0.5});
  const auto transform = rig.build(binary_step(spec::ADD, "x", "y", "out"), {{"contrib_f\tx", {1, 1}}});
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_FALSE(rig.frame.contains("contrib_f\tout"));
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_CELLS(rig.get("contrib_f\tout"), Cells(std::vector<double>{1.0}));
}

struct ContribTypeCase {
  std::string name;
  spec::BinaryOpType type;
  Cells s0, s1;
  std::string error;
};

class BinaryContributionTypes : public ::testing::TestWithParam<ContribTypeCase> {};

// Every column a contribution reads must have the first source's type.
TEST_P(BinaryContributionTypes, AreCheckedBeforeAnythingIsAppended) {
  const ContribTypeCase& c = GetParam();
  StepRig rig({{"x", flex_type_enum::FLOAT32}, {"y", flex_type_enum::FLOAT32}, {"out", flex_type_enum::FLOAT32}}, 1);
  rig.add("contrib_f\tx", c.s0);
  rig.add("contrib_f\ty", c.s1);
  const auto transform =
      rig.build(binary_step(c.type, "x", "y", "out"), {{"contrib_f\tx", {1, 0}}, {"contrib_f\ty", {1, 0}}});
  EXPECT_EQ(rig.run(*transform, true, false), c.error);
  // The output contribution column exists exactly when no error was returned, so a type error
  // leaves nothing appended.
  EXPECT_EQ(rig.frame.contains("contrib_f\tout"), c.error.empty());
}

// ADD reads both sources and refuses a second source of another type. MULTIPLY also reads x, which
// must match the sources. DIVIDE reads only the first source, so a string second source passes.
// String sources are refused with the unknown-type message.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryContributionTypes,
    ::testing::Values(
        ContribTypeCase{"sources_of_two_types", spec::ADD, std::vector<float>{1.0f}, std::vector<double>{1.0},
                        "binary op: column contrib_f\ty is float64, not float32 like the contribution column "
                        "contrib_f\tx"},
        ContribTypeCase{"first_input_of_another_type_than_the_sources", spec::MULTIPLY, std::vector<double>{1.0},
                        std::vector<double>{1.0},
                        "binary op: column x is float32, not float64 like the contribution column contrib_f\tx"},
        ContribTypeCase{"a_quotient_reads_only_the_first_source", spec::DIVIDE, std::vector<double>{1.0},
                        std::vector<std::string>{"a"}, ""},
        ContribTypeCase{"string_sources", spec::ADD, std::vector<std::string>{"a"}, std::vector<std::string>{"b"},
                        "unknown binary op type"}),
    [](const auto& info) { return info.param.name; });

// A published name whose column was never added to the frame throws std::out_of_range during the
// run instead of returning a message.
TEST(BinaryContributions, ASourceMissingFromTheFrameFailsTheLookup) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT64}, {"out", flex_type_enum::FLOAT64}}, 1);
  const auto transform = rig.build(binary_step(spec::ADD, "x", "y", "out"), {{"contrib_f\tx", {1, 0}}});
  EXPECT_THROW(rig.run(*transform, true, false), std::out_of_range);
}

}  // namespace
}  // namespace ruvo
