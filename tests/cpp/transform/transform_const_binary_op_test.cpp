// The constant binary operation step: kernels by (input, output) type, operation
// and position, powers, refusal messages, and contributions scaled, shifted or copied.
#include <gtest/gtest.h>

#include <cmath>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Positions are plain ints so the cases can also pass values outside the enum, such as 0 and 7.
constexpr int RIGHT = spec::RIGHT;
constexpr int LEFT = spec::LEFT;

// The constant as one member of the oneof.
using Constant = std::variant<std::monostate, int, long, float, double, bool>;

// Casts type and position to the enums unchecked, so unknown values reach the step. A monostate
// constant (index 0) sets no member of the oneof.
spec::Transformation const_step(int type, int position, const Constant& constant, const std::string& input = "x",
                                const std::string& output = "y") {
  spec::Transformation step = one_to_one(input, output);
  spec::ConstBinaryOp* message = step.mutable_const_binary_op();
  message->set_type(static_cast<spec::BinaryOpType>(type));
  message->set_pos(static_cast<spec::BinaryOpPosition>(position));
  switch (constant.index()) {
    case 1: message->set_int32_val(std::get<int>(constant)); break;
    case 2: message->set_int64_val(std::get<long>(constant)); break;
    case 3: message->set_float32_val(std::get<float>(constant)); break;
    case 4: message->set_float64_val(std::get<double>(constant)); break;
    case 5: message->set_bool_val(std::get<bool>(constant)); break;
    default: break;
  }
  return step;
}

// A value the compiler cannot fold: the expected cell is what libm gives at run time (a
// folded NaN may carry another sign bit).
double libm_operand(double value) {
  volatile double held = value;
  return held;
}

// The input column takes the type of input, and the output column takes the type of expected.
struct ConstCase {
  std::string name;
  int type;
  int position;
  Constant constant;
  Cells input, expected;
};

class ConstRows : public ::testing::TestWithParam<ConstCase> {};

TEST_P(ConstRows, CombinesEveryRowWithTheConstant) {
  const ConstCase& c = GetParam();
  StepRig rig({{"x", cells_type(c.input)}, {"y", cells_type(c.expected)}},
              std::visit([](const auto& v) { return v.size(); }, c.input));
  rig.set("x", c.input);
  const auto transform = rig.build(const_step(c.type, c.position, c.constant));
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("y"), c.expected);
}

// Worked rows: a missing int32 plus 0.5 gives NaN in a float64 output. Subtracting 10 gives
// 1-10=-9 on the right and 10-1=9 on the left, and positions 0 and 7 give the same 9 as LEFT.
// -2147483647-1 and 2147483647+1 both come out as int32_missing. -7/2 truncates to -3. Dividing by
// an int zero gives the missing marker. A 2^24+1 long rounds to 2^24 in float. A constant of
// another type than the kernel takes, or a bool, acts as zero: 7+0 and 7*0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstRows,
    ::testing::Values(
        ConstCase{"int32_plus_half_into_float64", spec::ADD, RIGHT, 0.5, std::vector<int>{3, int32_missing},
                  std::vector<double>{3.5, double_nan}},
        ConstCase{"subtract_right", spec::SUBTRACT, RIGHT, 10.0, std::vector<double>{1.0}, std::vector<double>{-9.0}},
        ConstCase{"subtract_left", spec::SUBTRACT, LEFT, 10.0, std::vector<double>{1.0}, std::vector<double>{9.0}},
        ConstCase{"subtract_unknown_position", spec::SUBTRACT, 0, 10.0, std::vector<double>{1.0},
                  std::vector<double>{9.0}},
        ConstCase{"subtract_position_7", spec::SUBTRACT, 7, 10.0, std::vector<double>{1.0}, std::vector<double>{9.0}},
        ConstCase{"add_either_side", spec::ADD, LEFT, 2.0f, std::vector<float>{1.0f}, std::vector<float>{3.0f}},
        ConstCase{"multiply_either_side", spec::MULTIPLY, LEFT, 2L, std::vector<long>{-4}, std::vector<long>{-8}},
        ConstCase{"float64_divided_by_zero", spec::DIVIDE, RIGHT, 0.0, std::vector<double>{1.0, -1.0, 0.0},
                  std::vector<double>{double_inf, -double_inf, -double_nan}},
        ConstCase{"zero_divided_by_float64", spec::DIVIDE, LEFT, 0.0, std::vector<double>{2.0, -2.0, 0.0},
                  std::vector<double>{0.0, -0.0, -double_nan}},
        ConstCase{"int32_subtract_reaches_missing", spec::SUBTRACT, RIGHT, 1, std::vector<int>{-2147483647},
                  std::vector<int>{int32_missing}},
        ConstCase{"int32_add_wraps", spec::ADD, RIGHT, 1, std::vector<int>{2147483647}, std::vector<int>{int32_missing}},
        ConstCase{"int32_divide_truncates", spec::DIVIDE, RIGHT, 2, std::vector<int>{-7}, std::vector<int>{-3}},
        ConstCase{"int64_divided_by_zero", spec::DIVIDE, RIGHT, 0L, std::vector<long>{1, 0, -1},
                  std::vector<long>{int64_missing, int64_missing, int64_missing}},
        ConstCase{"int32_constant_divided_by_zero", spec::DIVIDE, LEFT, 6, std::vector<int>{0, 4},
                  std::vector<int>{int32_missing, 1}},
        ConstCase{"smallest_constant_divided_by_minus_one", spec::DIVIDE, LEFT, int32_missing, std::vector<int>{-1, 2},
                  std::vector<int>{int32_missing, -1073741824}},
        ConstCase{"int32_into_int64_sign_extends", spec::MULTIPLY, RIGHT, 1L << 32, std::vector<int>{-1, int32_missing},
                  std::vector<long>{-(1L << 32), int64_missing}},
        ConstCase{"long_into_float_rounds", spec::ADD, RIGHT, 0.0f, std::vector<long>{(1L << 24) + 1},
                  std::vector<float>{16777216.0f}},
        ConstCase{"constant_of_another_type_is_zero", spec::ADD, RIGHT, 2.5, std::vector<int>{7},
                  std::vector<int>{7}},
        ConstCase{"bool_constant_is_zero", spec::MULTIPLY, RIGHT, true, std::vector<int>{7, int32_missing},
                  std::vector<int>{0, int32_missing}},
        ConstCase{"no_rows", spec::ADD, RIGHT, 1.0, std::vector<double>{}, std::vector<double>{}}),
    [](const auto& info) { return info.param.name; });

// Powers: pow in double (rounded or truncated into the output), powf for float
// from float; the constant on either side.
INSTANTIATE_TEST_SUITE_P(
    Powers, ConstRows,
    ::testing::Values(
        ConstCase{"int32_two_to_40_is_missing", spec::POW, RIGHT, 40, std::vector<int>{2}, std::vector<int>{int32_missing}},
        ConstCase{"int32_two_to_10", spec::POW, RIGHT, 10, std::vector<int>{2}, std::vector<int>{1024}},
        ConstCase{"int32_two_to_minus_one_truncates", spec::POW, RIGHT, -1, std::vector<int>{2}, std::vector<int>{0}},
        ConstCase{"int32_constant_to_the_column", spec::POW, LEFT, 3, std::vector<int>{4, -1},
                  std::vector<int>{81, 0}},
        ConstCase{"int64_minus_two_to_the_63", spec::POW, RIGHT, 63L, std::vector<long>{-2, 2},
                  std::vector<long>{int64_missing, int64_missing}},
        ConstCase{"float32_from_int32_in_double", spec::POW, RIGHT, 0.5f, std::vector<int>{3},
                  std::vector<float>{static_cast<float>(std::pow(3.0, 0.5))}},
        ConstCase{"float32_from_float32_with_powf", spec::POW, RIGHT, 0.5f, std::vector<float>{3.0f},
                  std::vector<float>{::powf(3.0f, 0.5f)}},
        ConstCase{"float32_constant_to_a_float32", spec::POW, LEFT, 1.1f, std::vector<float>{7.3f},
                  std::vector<float>{::powf(1.1f, 7.3f)}},
        ConstCase{"float64_from_float32", spec::POW, LEFT, 2.0, std::vector<float>{0.1f},
                  std::vector<double>{std::pow(2.0, static_cast<double>(0.1f))}},
        ConstCase{"nan_to_the_zero_is_nan", spec::POW, RIGHT, 0.0, std::vector<double>{double_nan, 5.0},
                  std::vector<double>{double_nan, 1.0}},
        ConstCase{"negative_to_a_fraction_is_stored_as_produced", spec::POW, RIGHT, 0.5, std::vector<double>{-4.0},
                  std::vector<double>{std::pow(libm_operand(-4.0), 0.5)}}),
    [](const auto& info) { return info.param.name; });

// logged is the build-time log line and thrown is run's result. They differ only where the log
// adds a trailing period or the operation number.
struct ConstRefusal {
  std::string name;
  flex_type_enum in, out;
  int type;
  std::string logged, thrown;
};

class ConstRefusals : public ::testing::TestWithParam<ConstRefusal> {};

// No constant is set. Despite the refusal, build returns a transform of type_case 4 that keeps its
// one contribution entry, and the error surfaces again when it runs.
TEST_P(ConstRefusals, LoadWithOneErrorLineAndThrowWhenRun) {
  const ConstRefusal& c = GetParam();
  StepRig rig({{"x", c.in}, {"y", c.out}}, 1);
  const auto transform = rig.build(const_step(c.type, RIGHT, {}), {{"contrib_f\tx", {1, 0}}});
  EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{c.logged});
  EXPECT_EQ(transform->type_case, 4u);
  EXPECT_TRUE(transform->has_contrib);
  EXPECT_EQ(transform->contrib_entries.size(), 1u);
  EXPECT_EQ(rig.run(*transform), c.thrown);
}

// The test name is built as "<in>_into_<out>", the operation is ADD, and the same text is both
// logged and thrown.
ConstRefusal refusal(flex_type_enum in, flex_type_enum out, const std::string& message) {
  return {std::string(flex_type_enum_to_string(in)) + "_into_" + flex_type_enum_to_string(out), in, out, spec::ADD,
          message, message};
}

// The float64-to-float32 message spells the type as an enum name, unlike the others. With
// operation 0, mismatched columns report the column error, not the unknown operation. The
// operation number appears in the log but not in the thrown message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstRefusals,
    ::testing::Values(
        refusal(flex_type_enum::FLOAT64, flex_type_enum::FLOAT32,
                "flex_type_enum::FLOAT64 input found for float32 output type"),
        refusal(flex_type_enum::FLOAT32, flex_type_enum::INT64, "float32 input found for int64 output type"),
        refusal(flex_type_enum::FLOAT64, flex_type_enum::INT64, "float64 input found for int64 output type"),
        refusal(flex_type_enum::INT64, flex_type_enum::INT32, "int64 input found for int32 output type"),
        refusal(flex_type_enum::FLOAT32, flex_type_enum::INT32, "float32 input found for int32 output type"),
        refusal(flex_type_enum::FLOAT64, flex_type_enum::INT32, "float64 input found for int32 output type"),
        ConstRefusal{"bool_input", flex_type_enum::BOOL, flex_type_enum::FLOAT64, spec::ADD,
                     "non-numeric columns found.", "non-numeric columns found"},
        ConstRefusal{"string_output_before_the_operation", flex_type_enum::FLOAT64, flex_type_enum::STRING, 0,
                     "non-numeric columns found.", "non-numeric columns found"},
        ConstRefusal{"input_before_the_operation", flex_type_enum::INT64, flex_type_enum::INT32, 0,
                     "int64 input found for int32 output type", "int64 input found for int32 output type"},
        ConstRefusal{"operation_zero", flex_type_enum::INT32, flex_type_enum::INT32, 0,
                     "unknown const binary op type 0", "unknown const binary op type"},
        ConstRefusal{"operation_nine", flex_type_enum::FLOAT32, flex_type_enum::FLOAT64, 9,
                     "unknown const binary op type 9", "unknown const binary op type"}),
    [](const auto& info) { return info.param.name; });

// An input m with contributions of age and the bias, both with origin set.
class ConstContributions : public ::testing::Test {
 protected:
  // m is 1.75, which is the sum of the age contribution 0.25 and the bias contribution 1.5.
  ConstContributions() : rig({{"m", flex_type_enum::FLOAT64}, {"out", flex_type_enum::FLOAT64}}, 1) {
    rig.set("m", std::vector<double>{1.75});
    rig.add("contrib_age\tm", std::vector<double>{0.25});
    rig.add("contrib_bias\tm", std::vector<double>{1.5});
  }

  // out, age and bias after one call with contributions.
  std::vector<double> run(int type, int position, const std::string& output = "out") {
    // Returns [out, age, bias] read from row 0 of the output's columns. The rig persists across
    // calls within one test, so each call sees the frame the previous call left.
    const auto transform = rig.build(const_step(type, position, 2.0, "m", output), published);
    EXPECT_EQ(rig.run(*transform, true, false), "");
    std::vector<double> values = {std::get<std::vector<double>>(rig.get(output))[0]};
    for (const char* feature : {"age", "bias"}) {
      values.push_back(std::get<std::vector<double>>(rig.get(std::string("contrib_") + feature + "\t" + output))[0]);
    }
    return values;
  }

  StepRig rig;
  const ContribNames published = {{"contrib_age\tm", {1, 0}}, {"contrib_bias\tm", {1, 0}}};
};

// ×2 scales every part: 3.5 = 0.5 + 3.0. +2 shifts only the bias: 3.75 = 0.25 + 3.5. For 2-m, age
// stays 0.25 and bias becomes 2-1.5 = 0.5. /2 halves each part. For 2/m and m^2 the contributions
// are copied unchanged.
TEST_F(ConstContributions, FollowTheWorkedExample) {
  EXPECT_EQ(run(spec::MULTIPLY, RIGHT), (std::vector<double>{3.5, 0.5, 3.0}));
  EXPECT_EQ(run(spec::ADD, RIGHT), (std::vector<double>{3.75, 0.25, 3.5}));
  EXPECT_EQ(run(spec::SUBTRACT, LEFT), (std::vector<double>{0.25, 0.25, 0.5}));
  EXPECT_EQ(run(spec::DIVIDE, RIGHT), (std::vector<double>{0.875, 0.125, 0.75}));
  EXPECT_EQ(run(spec::DIVIDE, LEFT), (std::vector<double>{2.0 / 1.75, 0.25, 1.5}));
  EXPECT_EQ(run(spec::POW, RIGHT), (std::vector<double>{1.75 * 1.75, 0.25, 1.5}));
}

// Multiplying keeps the origin flag {1,0}. Dividing with the constant on the left clears it to
// {0,0}.
TEST_F(ConstContributions, PublishTheirOriginOnlyForLinearOperations) {
  EXPECT_EQ(rig.build(const_step(spec::MULTIPLY, RIGHT, 2.0, "m", "out"), published)->contrib_entries,
            (ContribEntries{{"contrib_age\tout", {1, 0}}, {"contrib_bias\tout", {1, 0}}}));
  EXPECT_EQ(rig.build(const_step(spec::DIVIDE, LEFT, 2.0, "m", "out"), published)->contrib_entries,
            (ContribEntries{{"contrib_age\tout", {0, 0}}, {"contrib_bias\tout", {0, 0}}}));
}

// The second call starts from the first call's frame: m is already 3.5, so 3.5+2 = 5.5. Age keeps
// 0.5, and bias shifts from 3.0 to 5.0.
TEST_F(ConstContributions, InPlaceStepsTransformTheirOwnContributions) {
  EXPECT_EQ(run(spec::MULTIPLY, RIGHT, "m"), (std::vector<double>{3.5, 0.5, 3.0}));
  EXPECT_EQ(run(spec::ADD, RIGHT, "m"), (std::vector<double>{5.5, 0.5, 5.0}));
}

// A source without origin clears the flag for itself and every later source:
// all contributions are then copied.
TEST(ConstBinaryContributions, ASourceWithoutOriginMakesEveryContributionACopy) {
  // b is published with flags {0,0}, so c's entry is {0,0} as well. Under ×2, a and c keep 1.0 and
  // 3.0.
  StepRig rig({{"m", flex_type_enum::FLOAT64}, {"out", flex_type_enum::FLOAT64}}, 1);
  rig.add("contrib_a\tm", std::vector<double>{1.0});
  rig.add("contrib_b\tm", std::vector<double>{2.0});
  rig.add("contrib_c\tm", std::vector<double>{3.0});
  const auto transform = rig.build(const_step(spec::MULTIPLY, RIGHT, 2.0, "m", "out"),
                                   {{"contrib_a\tm", {1, 0}}, {"contrib_b\tm", {0, 0}}, {"contrib_c\tm", {1, 0}}});
  EXPECT_EQ(transform->contrib_entries,
            (ContribEntries{{"contrib_a\tout", {1, 0}}, {"contrib_b\tout", {0, 0}}, {"contrib_c\tout", {0, 0}}}));
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_a\tout"), Cells(std::vector<double>{1.0}));
  EXPECT_CELLS(rig.get("contrib_c\tout"), Cells(std::vector<double>{3.0}));
}

// Subtracting 3 shifts the feature named biased, 4-3 = 1, the way the bias would be. contrib_x
// stays 4.
TEST(ConstBinaryContributions, ABiasLikeFeatureIsShiftedLikeTheBias) {
  StepRig rig({{"m", flex_type_enum::INT32}, {"out", flex_type_enum::INT32}}, 1);
  rig.add("contrib_biased\tm", std::vector<int>{4});
  rig.add("contrib_x\tm", std::vector<int>{4});
  const auto transform = rig.build(const_step(spec::SUBTRACT, RIGHT, 3, "m", "out"),
                                   {{"contrib_biased\tm", {1, 0}}, {"contrib_x\tm", {1, 0}}});
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_biased\tout"), Cells(std::vector<int>{1}));
  EXPECT_CELLS(rig.get("contrib_x\tout"), Cells(std::vector<int>{4}));
}

// A float64 contribution cannot go into a float32 output. Without contributions the run gives 2×3
// = 6. With them it returns the refusal, logs it, and writes no contribution column.
TEST(ConstBinaryContributions, ASourceTheOutputTypeCannotTakeFailsOnlyWithContributions) {
  StepRig rig({{"m", flex_type_enum::FLOAT32}, {"out", flex_type_enum::FLOAT32}}, 1);
  rig.set("m", std::vector<float>{2.0f});
  rig.add("contrib_f\tm", std::vector<double>{1.0});
  const auto transform = rig.build(const_step(spec::MULTIPLY, RIGHT, 3.0f, "m", "out"), {{"contrib_f\tm", {1, 0}}});
  EXPECT_EQ(rig.run(*transform, false, false), "");
  EXPECT_CELLS(rig.get("out"), Cells(std::vector<float>{6.0f}));
  const std::string message = "flex_type_enum::FLOAT64 input found for float32 output type";
  EXPECT_EQ(rig.run(*transform, true, false), message);
  EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{message});
  EXPECT_FALSE(rig.frame.contains("contrib_f\tout"));
}

// With zero rows, the {1,0} entry is written only when run's second argument is true. The {1,1}
// entry is written only when the third argument is true.
TEST(ConstBinaryContributions, OriginalFeatureKeysWithEitherFlagOnlyWhenAskedFor) {
  StepRig rig({{"m", flex_type_enum::FLOAT64}, {"out", flex_type_enum::FLOAT64}}, 0);
  rig.add("contrib_f\tm", std::vector<double>{});
  rig.add("contrib_g\tm", std::vector<double>{});
  const auto transform = rig.build(const_step(spec::MULTIPLY, RIGHT, 3.0, "m", "out"),
                                   {{"contrib_f\tm", {1, 0}}, {"contrib_g\tm", {1, 1}}});
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_TRUE(rig.frame.contains("contrib_f\tout"));
  EXPECT_FALSE(rig.frame.contains("contrib_g\tout"));
  EXPECT_EQ(rig.run(*transform, false, true), "");
  EXPECT_CELLS(rig.get("contrib_g\tout"), Cells(std::vector<double>{}));
}

// A copied contribution keeps its own type under its new name.
TEST(ConstBinaryContributions, ACopyKeepsTheSourceType) {
  // m^2 copies its contribution: the float32 column stays FLOAT32 although the output is float64.
  StepRig rig({{"m", flex_type_enum::INT32}, {"out", flex_type_enum::FLOAT64}}, 1);
  rig.add("contrib_f\tm", std::vector<float>{0.5f});
  const auto transform = rig.build(const_step(spec::POW, RIGHT, 2.0, "m", "out"), {{"contrib_f\tm", {1, 0}}});
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_f\tout"), Cells(std::vector<float>{0.5f}));
  EXPECT_EQ(rig.frame.column_map.at("contrib_f\tout").first, flex_type_enum::FLOAT32);
}

}  // namespace
}  // namespace ruvo
