// The element-wise math steps (exp, expm1, log, sqrt, sigmoid) over every input and output
// type, against the C library's own functions bit for bit.
#include "transform/transform_macro.hpp"

#include <gtest/gtest.h>

#include <math.h>

#include <limits>
#include <tuple>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;


// kind_name indexes its array by this enum's value, so the two orders must stay in step.
enum class Kind { exp, expm1, log, sqrt, sigmoid };

const char* kind_name(Kind kind) {
  constexpr const char* names[] = {"exp", "expm1", "log", "sqrt", "sigmoid"};
  return names[static_cast<int>(kind)];
}

// Exactly one op field is touched per kind, and that choice selects the step.
spec::Transformation math_step(Kind kind, const std::string& input, const std::string& output) {
  spec::Transformation step = testing::one_to_one(input, output);
  if (kind == Kind::exp) step.mutable_exp_op();
  if (kind == Kind::expm1) step.mutable_expm1_op();
  if (kind == Kind::log) step.mutable_log_op();
  if (kind == Kind::sqrt) step.mutable_sqrt_op();
  if (kind == Kind::sigmoid) step.mutable_sigmoid_op();
  return step;
}

// The C library's function for the output precision.
// The sigmoid is 1 / (1 + e^-x) with every operation in the output's precision.
float libm(Kind kind, float x) {
  // Any kind not listed falls to the sigmoid branch. For x = 0 the sigmoid gives 1 / (1 + 1) =
  // 0.5, computed entirely in float here.
  switch (kind) {
    case Kind::exp: return ::expf(x);
    case Kind::expm1: return ::expm1f(x);
    case Kind::log: return ::logf(x);
    case Kind::sqrt: return ::sqrtf(x);
    default: return 1.0f / (::expf(-x) + 1.0f);
  }
}
// The double overload computes the expected values when the output column is float64.
double libm(Kind kind, double x) {
  switch (kind) {
    case Kind::exp: return ::exp(x);
    case Kind::expm1: return ::expm1(x);
    case Kind::log: return ::log(x);
    case Kind::sqrt: return ::sqrt(x);
    default: return 1.0 / (::exp(-x) + 1.0);
  }
}

// The values sit at the edges. 88 and 89 straddle float32 exp overflow near 88.72, and 700 and 710
// straddle the float64 limit near 709.78. 16777217 (2^24 + 1) is not exact in float32, and 2^53 +
// 1 is not exact in float64. The list also covers the type minima, subnormals, signed zeros, NaN
// and infinities.
Cells inputs_of(flex_type_enum type) {
  switch (type) {
    case flex_type_enum::INT32:
      return std::vector<int>{0, 1, -1, 2, 100, 88, 89, std::numeric_limits<int>::min(),
                              std::numeric_limits<int>::max(), 16777217};
    case flex_type_enum::INT64:
      return std::vector<long>{0, 1, -1, 16777217, 700, 710, std::numeric_limits<long>::min(), (1L << 53) + 1,
                               std::numeric_limits<long>::max()};
    case flex_type_enum::FLOAT32:
      return std::vector<float>{0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-10f, 88.5f, 89.0f, -104.0f, 1e-45f,
                                static_cast<float>(double_nan), -static_cast<float>(double_nan), static_cast<float>(double_inf),
                                -static_cast<float>(double_inf), 0.1f};
    default:
      return std::vector<double>{0.0, -0.0, 1.0, -1.0, 1e-10, 700.0, 710.0, -745.0, 1e-50, 1e40,
                                 double_nan, double_inf, -double_inf, 0.1, 5e-324, 2.718281828459045};
  }
}

// Each input is converted to Out before the function is applied, which matches the step's
// precision. Non-arithmetic input vectors give an empty expectation.
template <typename Out>
Cells expected_of(Kind kind, const Cells& inputs) {
  return std::visit(
      [&](const auto& values) {
        std::vector<Out> expected;
        if constexpr (std::is_arithmetic_v<typename std::decay_t<decltype(values)>::value_type>) {
          for (const auto value : values) expected.push_back(libm(kind, static_cast<Out>(value)));
        }
        return Cells(expected);
      },
      inputs);
}

class MathStepTest : public ::testing::TestWithParam<std::tuple<Kind, flex_type_enum, flex_type_enum>> {};

TEST_P(MathStepTest, EveryRowIsTheLibraryFunctionOfTheInputConvertedToTheOutputType) {
  const auto [kind, in_type, out_type] = GetParam();
  const Cells inputs = inputs_of(in_type);
  // The row count equals the number of input values, so every row is checked.
  StepRig rig({{"x", in_type}, {"y", out_type}}, std::visit([](const auto& v) { return v.size(); }, inputs));
  rig.set("x", inputs);
  const auto transform = rig.build(math_step(kind, "x", "y"));
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform), "");
  // The output type alone picks the precision. For example, an int64 16777217 becomes 16777216 in
  // float32 before the function runs.
  const Cells expected = out_type == flex_type_enum::FLOAT32 ? expected_of<float>(kind, inputs)
                                                             : expected_of<double>(kind, inputs);
  // EXPECT_CELLS compares the cells exactly, so every row must match the library result bit for
  // bit.
  EXPECT_CELLS(rig.get("y"), expected);
}

// This makes 5 kinds × 4 input types × 2 output types = 40 instances, each named by joining the
// kind and both type names with underscores.
INSTANTIATE_TEST_SUITE_P(
    AllTypePairs, MathStepTest,
    ::testing::Combine(::testing::Values(Kind::exp, Kind::expm1, Kind::log, Kind::sqrt, Kind::sigmoid),
                       ::testing::Values(flex_type_enum::INT32, flex_type_enum::INT64, flex_type_enum::FLOAT32,
                                         flex_type_enum::FLOAT64),
                       ::testing::Values(flex_type_enum::FLOAT32, flex_type_enum::FLOAT64)),
    [](const auto& info) {
      return std::string(kind_name(std::get<0>(info.param))) + "_" +
             flex_type_enum_to_string(std::get<1>(info.param)) + "_" +
             flex_type_enum_to_string(std::get<2>(info.param));
    });

// Values stated outright rather than computed by the library.
struct LiteralCase {
  std::string label;
  Kind kind;
  Cells input;
  Cells expected;
};

class MathLiteralTest : public ::testing::TestWithParam<LiteralCase> {};

// Both column types come from the cell vectors themselves through cells_type, so each case fixes
// its precision by the element type it lists.
TEST_P(MathLiteralTest, GivesTheStatedValue) {
  const LiteralCase& c = GetParam();
  StepRig rig({{"x", testing::cells_type(c.input)}, {"y", testing::cells_type(c.expected)}},
              std::visit([](const auto& v) { return v.size(); }, c.input));
  rig.set("x", c.input);
  const auto transform = rig.build(math_step(c.kind, "x", "y"));
  ASSERT_EQ(rig.run(*transform), "");
  EXPECT_VALUES(rig.get("y"), c.expected);
}


// Traced cases: 700 becomes float32 before exp and overflows to infinity. 1e-50 underflows to 0 in
// float32, so log gives minus infinity. 16777217 rounds to 2^24 first, so log gives 24·ln 2 ≈
// 16.635532 and sqrt gives 4096. -1e300 becomes minus infinity in float32, so the sigmoid gives 1
// / (inf + 1) = 0. For missing integers, exp gives 0, expm1 -1, log and sqrt NaN, and sigmoid 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MathLiteralTest,
    ::testing::Values(
        LiteralCase{"ExpOfMissingInt32IsZero", Kind::exp, std::vector<int>{int32_missing}, std::vector<float>{0.0f}},
        LiteralCase{"ExpOfMissingInt64IsZero", Kind::exp, std::vector<long>{int64_missing}, std::vector<double>{0.0}},
        LiteralCase{"Exp32Of700Overflows", Kind::exp, std::vector<double>{700.0}, std::vector<float>{INFINITY}},
        LiteralCase{"Exp64Of700IsFinite", Kind::exp, std::vector<double>{700.0},
                    std::vector<double>{1.0142320547350045e304}},
        LiteralCase{"Expm1OfMissingInt32IsMinusOne", Kind::expm1, std::vector<int>{int32_missing},
                    std::vector<double>{-1.0}},
        LiteralCase{"Expm1KeepsTinyValues", Kind::expm1, std::vector<double>{1e-10},
                    std::vector<double>{1.00000000005e-10}},
        LiteralCase{"LogOfOneIsZero32", Kind::log, std::vector<int>{1}, std::vector<float>{0.0f}},
        LiteralCase{"LogOfOneIsZero64", Kind::log, std::vector<long>{1}, std::vector<double>{0.0}},
        LiteralCase{"LogOfZeroIsMinusInfinity", Kind::log, std::vector<float>{0.0f}, std::vector<double>{-INFINITY}},
        LiteralCase{"LogOfNegativeIsNaN", Kind::log, std::vector<int>{-1}, std::vector<double>{double_nan}},
        LiteralCase{"LogOfInfinity", Kind::log, std::vector<double>{double_inf}, std::vector<float>{INFINITY}},
        LiteralCase{"LogOfMissingInt32IsNaN", Kind::log, std::vector<int>{int32_missing}, std::vector<float>{NAN}},
        LiteralCase{"LogOfMissingInt64IsNaN", Kind::log, std::vector<long>{int64_missing}, std::vector<double>{double_nan}},
        LiteralCase{"LogOfTinyInFloat32IsMinusInfinity", Kind::log, std::vector<double>{1e-50},
                    std::vector<float>{-INFINITY}},
        LiteralCase{"LogOfTinyInFloat64", Kind::log, std::vector<double>{1e-50},
                    std::vector<double>{-115.12925464970229}},
        LiteralCase{"Int64RoundedToFloat32First", Kind::log, std::vector<long>{16777217},
                    std::vector<float>{16.635532f}},
        LiteralCase{"SqrtOfFloat64Specials", Kind::sqrt,
                    std::vector<double>{4.0, 2.0, 0.0, -0.0, -1.0, double_nan, double_inf},
                    std::vector<double>{2.0, 1.4142135623730951, 0.0, -0.0, double_nan, double_nan, double_inf}},
        LiteralCase{"SqrtOfTwoInFloat32", Kind::sqrt, std::vector<int>{2}, std::vector<float>{1.41421354f}},
        LiteralCase{"SqrtOfHugeFloat64InFloat32", Kind::sqrt, std::vector<double>{1e40, -1e40},
                    std::vector<float>{INFINITY, NAN}},
        LiteralCase{"SqrtOfMissingIntegersIsNaN", Kind::sqrt, std::vector<int>{int32_missing}, std::vector<float>{NAN}},
        LiteralCase{"SqrtOfMissingInt64IsNaN", Kind::sqrt, std::vector<long>{int64_missing},
                    std::vector<double>{double_nan}},
        LiteralCase{"SqrtOfInt64RoundedToFloat32First", Kind::sqrt, std::vector<long>{16777217},
                    std::vector<float>{4096.0f}},
        LiteralCase{"SigmoidOfZeroIsHalf", Kind::sigmoid, std::vector<float>{0.0f, -0.0f},
                    std::vector<float>{0.5f, 0.5f}},
        LiteralCase{"SigmoidOfZeroIsHalf64", Kind::sigmoid, std::vector<int>{0}, std::vector<double>{0.5}},
        LiteralCase{"SigmoidOfMissingInt32IsZero", Kind::sigmoid, std::vector<int>{int32_missing},
                    std::vector<float>{0.0f}},
        LiteralCase{"SigmoidOfMissingInt64IsZero", Kind::sigmoid, std::vector<long>{int64_missing},
                    std::vector<double>{0.0}},
        LiteralCase{"SigmoidOfHugeFloat64InFloat32IsOne", Kind::sigmoid, std::vector<double>{1e300, -1e300},
                    std::vector<float>{1.0f, 0.0f}},
        LiteralCase{"SigmoidOfNaN", Kind::sigmoid, std::vector<double>{double_nan}, std::vector<double>{double_nan}}),
    [](const auto& info) { return info.param.label; });

// With nrow 0 no row is processed, so y keeps 7 and 8 although x holds data.
TEST(MathStep, AFrameWithoutRowsLeavesTheOutputUntouched) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT64}}, 2);
  rig.set("x", std::vector<double>{1.0, 2.0});
  rig.set("y", std::vector<double>{7.0, 8.0});
  const auto transform = rig.build(math_step(Kind::exp, "x", "y"));
  rig.frame.nrow = 0;
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("y"), Cells(std::vector<double>{7.0, 8.0}));
}

// logged holds the error lines expected at load, and thrown is the message the run returns. Both
// are matched character for character.
struct RefusalCase {
  std::string label;
  Kind kind;
  flex_type_enum in;
  flex_type_enum out;
  std::vector<std::string> logged;
  std::string thrown;
};

class MathRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Even a refused step is expected to report has_contrib and to carry a contribution op.
TEST_P(MathRefusalTest, LoadsWithOneErrorLineAndFailsWhenRun) {
  const RefusalCase& c = GetParam();
  StepRig rig({{"x", c.in}, {"y", c.out}}, 1);
  const auto transform = rig.build(math_step(c.kind, "x", "y"));
  EXPECT_EQ(testing::error_messages(rig.log), c.logged);
  EXPECT_EQ(rig.run(*transform), c.thrown);
  EXPECT_TRUE(transform->has_contrib);
  EXPECT_TRUE(transform->contrib_op);
}

// An input-type refusal uses the generic "numerical types" text. An output refusal names the op:
// log accepts only numerical outputs, while the other four accept only float32 or float64. When
// the output is refused, that is the only line, even when the input is a string too.
INSTANTIATE_TEST_SUITE_P(
    Cases, MathRefusalTest,
    ::testing::Values(
        RefusalCase{"BoolInput", Kind::exp, flex_type_enum::BOOL, flex_type_enum::FLOAT32,
                    {"__FUN__ is only for numerical types. not bool"},
                    "__FUN__ is only for numerical types. not  bool"},
        RefusalCase{"StringInputToLog", Kind::log, flex_type_enum::STRING, flex_type_enum::FLOAT64,
                    {"__FUN__ is only for numerical types. not string"},
                    "__FUN__ is only for numerical types. not  string"},
        RefusalCase{"DatetimeInputToExpm1", Kind::expm1, flex_type_enum::DATETIME, flex_type_enum::FLOAT64,
                    {"__FUN__ is only for numerical types. not datetime"},
                    "__FUN__ is only for numerical types. not  datetime"},
        RefusalCase{"ExpToInt32", Kind::exp, flex_type_enum::FLOAT64, flex_type_enum::INT32,
                    {"exp is only for float32/float64 types. not int32"},
                    "exp is only for float32/float64 types. not int32"},
        RefusalCase{"Expm1ToString", Kind::expm1, flex_type_enum::FLOAT64, flex_type_enum::STRING,
                    {"expm1 is only for float32/float64 types. not string"},
                    "expm1 is only for float32/float64 types. not string"},
        RefusalCase{"LogToInt32", Kind::log, flex_type_enum::INT32, flex_type_enum::INT32,
                    {"log is only for numerical types. not int32"}, "log is only for numerical types. not int32"},
        RefusalCase{"LogOfStringToInt32ExaminesOnlyTheOutput", Kind::log, flex_type_enum::STRING,
                    flex_type_enum::INT32, {"log is only for numerical types. not int32"},
                    "log is only for numerical types. not int32"},
        RefusalCase{"LogToList", Kind::log, flex_type_enum::FLOAT32, flex_type_enum::LIST,
                    {"log is only for numerical types. not list"}, "log is only for numerical types. not list"},
        RefusalCase{"SqrtToInt64", Kind::sqrt, flex_type_enum::FLOAT64, flex_type_enum::INT64,
                    {"sqrt is only for float32/float64 types. not int64"},
                    "sqrt is only for float32/float64 types. not int64"},
        RefusalCase{"SqrtOfStringToBoolExaminesOnlyTheOutput", Kind::sqrt, flex_type_enum::STRING,
                    flex_type_enum::BOOL, {"sqrt is only for float32/float64 types. not bool"},
                    "sqrt is only for float32/float64 types. not bool"},
        RefusalCase{"SqrtOfString", Kind::sqrt, flex_type_enum::STRING, flex_type_enum::FLOAT32,
                    {"__FUN__ is only for numerical types. not string"},
                    "__FUN__ is only for numerical types. not  string"},
        RefusalCase{"SigmoidToInt32", Kind::sigmoid, flex_type_enum::FLOAT64, flex_type_enum::INT32,
                    {"sigmoid is only for float32/float64 types. not int32"},
                    "sigmoid is only for float32/float64 types. not int32"}),
    [](const auto& info) { return info.param.label; });

// The sigmoid step loads a non-numeric input silently and reports it on every run.
TEST(MathStep, SigmoidReportsANonNumericInputWhenRun) {
  StepRig rig({{"x", flex_type_enum::BOOL}, {"y", flex_type_enum::FLOAT64}}, 1);
  const auto transform = rig.build(math_step(Kind::sigmoid, "x", "y"));
  EXPECT_EQ(rig.log, "");
  // Each of two runs returns the message, and after each the log holds exactly one error line.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(rig.run(*transform), "__FUN__ is only for numerical types. not  bool");
    EXPECT_EQ(testing::error_messages(rig.log),
              std::vector<std::string>{"__FUN__ is only for numerical types. not bool"});
  }
}

// A name missing from the frame throws out_of_range at build, whether it is the input or the
// output, for every kind.
TEST(MathStep, AbsentColumnFailsTheLoad) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}}, 1);
  for (Kind kind : {Kind::exp, Kind::expm1, Kind::log, Kind::sqrt, Kind::sigmoid}) {
    EXPECT_THROW(rig.build(math_step(kind, "x", "nowhere")), std::out_of_range);
    EXPECT_THROW(rig.build(math_step(kind, "nowhere", "x")), std::out_of_range);
  }
}

}  // namespace
}  // namespace ruvo
