// The built-in custom transformers: Yeo-Johnson against the formulas' worked values,
// the joining of strings, and the configurations refused at load or at run.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Names as the step matches them; the refusal cases show that a change of case alone makes a name
// unknown.
const std::string yeo_johnson = "tevra.yeoJohnsonTransformer";
const std::string string_concat = "tevra.stringConcatTransformer";

// Lists inputs and outputs as given, without checking them against any frame, so tests can name
// absent, repeated or no columns; params, when set, runs after the name is set.
spec::Transformation custom_step(const std::string& name, std::vector<std::string> inputs,
                                 std::vector<std::string> outputs,
                                 const std::function<void(spec::CustomOp&)>& params = {}) {
  spec::Transformation step;
  for (const auto& input : inputs) step.add_inputs(input);
  for (const auto& output : outputs) step.add_outputs(output);
  step.mutable_custom_op()->set_transformer_name(name);
  if (params) params(*step.mutable_custom_op());
  return step;
}

std::function<void(spec::CustomOp&)> lambda64(double lambda) {
  return [lambda](spec::CustomOp& op) {
    spec::CustomParam* param = op.add_params();
    param->set_name("lambda");
    param->set_float64_param(lambda);
  };
}

// Adds an unnamed float32 parameter; cases built with it load, so the step takes lambda from the
// first parameter's value, not its name.
std::function<void(spec::CustomOp&)> lambda32(float lambda) {
  return [lambda](spec::CustomOp& op) { op.add_params()->set_float32_param(lambda); };
}

struct YeoJohnsonCase {
  std::string label;
  std::function<void(spec::CustomOp&)> params;
  Cells input;
  Cells expected;
};

void PrintTo(const YeoJohnsonCase& c, std::ostream* out) { *out << c.label; }

class YeoJohnsonTest : public ::testing::TestWithParam<YeoJohnsonCase> {};

TEST_P(YeoJohnsonTest, FollowsTheFormulaOfEachBranch) {
  const YeoJohnsonCase& c = GetParam();
  // The output column takes the input's type, and the row count comes from whichever vector the
  // input Cells holds.
  const flex_type_enum type = cells_type(c.input);
  const size_t rows = std::visit([](const auto& v) { return v.size(); }, c.input);
  StepRig rig({{"x", type}, {"y", type}}, rows);
  rig.set("x", c.input);
  const auto transform = rig.build(custom_step(yeo_johnson, {"x"}, {"y"}, c.params));
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(transform->type_case, 39u);
  EXPECT_FALSE(transform->has_contrib);
  EXPECT_FALSE(transform->contrib_op);
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_CELLS(rig.get("y"), c.expected);
}

const double nan64 = std::numeric_limits<double>::quiet_NaN();

// The platform's pow at run time, as the step calls it (never folded by the compiler).
double runtime_pow(double base, double exponent) {
  volatile double kept = base;
  return std::pow(kept, exponent);
}

// With λ = 0, x >= 0 gives ln(x + 1), so 1 gives ln 2. With λ = 2, x < 0 gives -ln(1 - x), so -1
// gives -ln 2. Otherwise x >= 0 gives ((x + 1)^λ - 1) / λ, so 3 with λ = 0.5 gives (2 - 1) / 0.5 =
// 2. Likewise x < 0 gives -((1 - x)^(2 - λ) - 1) / (2 - λ), so -1 with λ = 0 gives -(4 - 1) / 2 =
// -1.5.
INSTANTIATE_TEST_SUITE_P(
    Branches, YeoJohnsonTest,
    ::testing::Values(
        YeoJohnsonCase{"LambdaZero", lambda64(0.0), std::vector<double>{1.0, -1.0, -0.0, 0.0},
                       std::vector<double>{0.6931471805599453, -1.5, 0.0, 0.0}},
        YeoJohnsonCase{"LambdaNegativeZeroIsZero", lambda64(-0.0), std::vector<double>{1.0},
                       std::vector<double>{0.6931471805599453}},
        YeoJohnsonCase{"LambdaTwo", lambda64(2.0), std::vector<double>{-1.0, 1.0},
                       std::vector<double>{-0.6931471805599453, 1.5}},
        YeoJohnsonCase{"LambdaHalf", lambda64(0.5), std::vector<double>{3.0}, std::vector<double>{2.0}},
        YeoJohnsonCase{"LambdaOneIsIdentityOnExactValues", lambda64(1.0),
                       std::vector<double>{2.5, -3.0, 0.0, double_inf, -double_inf},
                       std::vector<double>{2.5, -3.0, 0.0, double_inf, -double_inf}},
        YeoJohnsonCase{"NaNCellsGiveThePositiveQuietNaN", lambda64(0.5),
                       std::vector<double>{double_of_bits(0xfff0000000000001ull), nan64},
                       std::vector<double>{nan64, nan64}},
        // The mirror branch negates its NaN.
        YeoJohnsonCase{"NaNLambdaGivesNaN", lambda64(nan64), std::vector<double>{1.0, -1.0},
                       std::vector<double>{nan64, -nan64}},
        // Float cells widened, computed in double, narrowed once.
        YeoJohnsonCase{"FloatCellsDoubleLambda", lambda64(0.1), std::vector<float>{0.3f, -2.0f},
                       std::vector<float>{static_cast<float>((runtime_pow(0.3f + 1.0, 0.1) - 1) / 0.1),
                                          static_cast<float>(-(runtime_pow(1 + 2.0, 2 - 0.1) - 1) / (2 - 0.1))}},
        YeoJohnsonCase{"DoubleCellsFloatLambda", lambda32(0.1f), std::vector<double>{0.3},
                       std::vector<double>{(runtime_pow(1.3, static_cast<double>(0.1f)) - 1) / static_cast<double>(0.1f)}},
        YeoJohnsonCase{"OnlyTheFirstParameterCounts",
                       [](spec::CustomOp& op) {
                         // Only this first value is used: with λ = 2, x = 1 gives (2² - 1) / 2 =
                         // 1.5, where λ = 0 would give ln 2.
                         op.add_params()->set_float64_param(2.0);
                         op.add_params()->set_float64_param(0.0);
                       },
                       std::vector<double>{1.0}, std::vector<double>{1.5}}),
    [](const auto& info) { return info.param.label; });

TEST(YeoJohnsonStep, InputAndOutputMayBeOneColumn) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}}, 2);
  rig.set("x", std::vector<double>{3.0, 1.0});
  const auto transform = rig.build(custom_step(yeo_johnson, {"x"}, {"x"}, lambda64(0.5)));
  EXPECT_EQ(rig.run(*transform), "");
  // Reading and writing x in one step: 3 gives (2 - 1) / 0.5 = 2 and 1 gives (√2 - 1) / 0.5, about
  // 0.828.
  EXPECT_CELLS(rig.get("x"), Cells(std::vector<double>{2.0, (runtime_pow(2.0, 0.5) - 1) / 0.5}));
}

// A step that loads with an ERROR line and fails when it first runs.
struct RefusedCase {
  std::string label;
  flex_type_enum input_type, output_type;
  spec::Transformation step;
  // For the type refusals the run message drops the "not ..." part of the logged line; the other
  // cases repeat the logged line.
  std::string load_message, run_message;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.label; }

class RefusedCustomStep : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCustomStep, LogsAtLoadAndFailsWhenRun) {
  const RefusedCase& c = GetParam();
  StepRig rig({{"x", c.input_type}, {"y", c.output_type}}, 1);
  // The load must succeed with exactly one ERROR line; the refusal shows only when the transform
  // first runs.
  const auto transform = rig.build(c.step);
  EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{c.load_message});
  EXPECT_EQ(rig.run(*transform), c.run_message);
}

const flex_type_enum f32 = flex_type_enum::FLOAT32;
const flex_type_enum f64 = flex_type_enum::FLOAT64;

// Int32Lambda and LambdaWithoutValue load because a parameter exists, though it holds no float.
// NoOutput fails the general one-in, one-out count. An unknown or differently cased name is
// refused the same way at load and at run.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCustomStep,
    ::testing::Values(
        RefusedCase{"Int64Input", flex_type_enum::INT64, f64, custom_step(yeo_johnson, {"x"}, {"y"}, lambda64(1)),
                    yeo_johnson + " is only for float32/64 types. not int64",
                    yeo_johnson + " is only for float32/64 types."},
        RefusedCase{"Int32Lambda", f64, f64,
                    custom_step(yeo_johnson, {"x"}, {"y"}, [](spec::CustomOp& op) { op.add_params()->set_int32_param(1); }),
                    yeo_johnson + " is only for lambda float32/64 types. not 3",
                    yeo_johnson + " is only for lambda float32/64 types."},
        RefusedCase{"LambdaWithoutValue", f64, f64,
                    custom_step(yeo_johnson, {"x"}, {"y"}, [](spec::CustomOp& op) { op.add_params()->set_name("l"); }),
                    yeo_johnson + " is only for lambda float32/64 types. not 0",
                    yeo_johnson + " is only for lambda float32/64 types."},
        RefusedCase{"OutputOfAnotherType", f64, f32, custom_step(yeo_johnson, {"x"}, {"y"}, lambda64(1)),
                    yeo_johnson + " output column y must be float64 like its input, it is float32",
                    yeo_johnson + " output column y must be float64 like its input, it is float32"},
        RefusedCase{"NoOutput", f64, f64, custom_step(yeo_johnson, {"x"}, {}, lambda64(1)),
                    "custom_op transform needs 1 input(s) and 1 output(s), the step names 1 and 0",
                    "custom_op transform needs 1 input(s) and 1 output(s), the step names 1 and 0"},
        RefusedCase{"UnknownName", f64, f64, custom_step("tevra.other", {"x"}, {"y"}),
                    "Custom transform not implemented tevra.other", "Custom transform not implemented tevra.other"},
        RefusedCase{"NamesAreCaseSensitive", f64, f64, custom_step("tevra.YeoJohnsonTransformer", {"x"}, {"y"}, lambda64(1)),
                    "Custom transform not implemented tevra.YeoJohnsonTransformer",
                    "Custom transform not implemented tevra.YeoJohnsonTransformer"}),
    [](const auto& info) { return info.param.label; });

TEST(YeoJohnsonStep, WithoutParametersFailsTheLoad) {
  StepRig rig({{"x", f64}, {"y", f64}}, 1);
  // Without any parameter the load throws invalid_argument after logging, unlike the refused
  // cases, which load and fail at run.
  EXPECT_THROW(rig.build(custom_step(yeo_johnson, {"x"}, {"y"})), std::invalid_argument);
  EXPECT_EQ(error_messages(rig.log),
            std::vector<std::string>{yeo_johnson + " needs its lambda as first parameter, it has none"});
  // Still without parameters, an absent input throws out_of_range instead, so the column lookup
  // happens before the parameter check.
  EXPECT_THROW(rig.build(custom_step(yeo_johnson, {"absent"}, {"y"})), std::out_of_range);
}

TEST(YeoJohnsonStep, AColumnRetypedInTheFrameFailsTheCall) {
  StepRig rig({{"x", f64}, {"y", f64}}, 1);
  const auto transform = rig.build(custom_step(yeo_johnson, {"x"}, {"y"}, lambda64(1)));
  // The column is swapped after the load, so the run finds float32 where the load found float64
  // and fails with this message.
  rig.frame.at("x") = flexible_col(f32);
  EXPECT_EQ(rig.run(*transform), yeo_johnson + " column x is float32, not float64");
}

struct JoinCase {
  std::string label;
  std::vector<std::vector<std::string>> inputs;
  std::vector<std::string> expected;
  std::function<void(spec::CustomOp&)> params;
};

void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.label; }

class StringConcatTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(StringConcatTest, JoinsCellsWithColons) {
  const JoinCase& c = GetParam();
  // The output comes first, then one string column per input vector, named in0, in1 and so on;
  // rows come from expected, so a case without inputs still has rows.
  std::vector<std::pair<std::string, flex_type_enum>> columns = {{"out", flex_type_enum::STRING}};
  std::vector<std::string> names;
  for (std::size_t j = 0; j < c.inputs.size(); ++j) {
    names.push_back("in" + std::to_string(j));
    columns.emplace_back(names.back(), flex_type_enum::STRING);
  }
  StepRig rig(columns, c.expected.size());
  for (std::size_t j = 0; j < c.inputs.size(); ++j) rig.set(names[j], c.inputs[j]);
  const auto transform = rig.build(custom_step(string_concat, names, {"out"}, c.params));
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_CELLS(rig.get("out"), Cells(c.expected));
}

// Cells are joined with one colon between neighbours, empty ones included, so three inputs always
// give two colons: "a", "", "c" gives "a::c" and three empty cells give "::". With no input each
// row is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringConcatTest,
    ::testing::Values(
        JoinCase{"MissingCellsAddOnlyTheirSeparator", {{"a", "", ""}, {"", "b", ""}, {"c", "", ""}}, {"a::c", ":b:", "::"}, {}},
        JoinCase{"OneInput", {{"x", ""}}, {"x", ""}, {}},
        JoinCase{"NoInputGivesEmptyText", {}, {"", ""}, {}},
        // The null representation names nothing that the join writes.
        JoinCase{"NullRepresentationChangesNothing", {{"a", ""}, {"", ""}}, {"a:", ":"},
                 [](spec::CustomOp& op) {
                   // A nullRepresentation of "NULL" is not written for empty cells: ("", "") still
                   // gives ":".
                   spec::CustomParam* param = op.add_params();
                   param->set_name("nullRepresentation");
                   param->set_string_param("NULL");
                 }}),
    [](const auto& info) { return info.param.label; });

TEST(StringConcatStep, OutputMayBeOneOfTheInputs) {
  StepRig rig({{"a", flex_type_enum::STRING}, {"b", flex_type_enum::STRING}}, 1);
  rig.set("a", std::vector<std::string>{"x"});
  rig.set("b", std::vector<std::string>{"y"});
  // "a" is the first and third input and also the output, and "x:y:x" shows both reads of it saw
  // the value from before the write.
  const auto transform = rig.build(custom_step(string_concat, {"a", "b", "a"}, {"a"}));
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("a"), Cells(std::vector<std::string>{"x:y:x"}));
}

TEST(StringConcatStep, ColumnsThatDoNotFitFailTheLoad) {
  const flex_type_enum str = flex_type_enum::STRING;
  // Each tuple holds the step, the line expected in the log and the text of the thrown
  // runtime_error; for the non-string output only the logged line names the column.
  const std::vector<std::tuple<spec::Transformation, std::string, std::string>> cases = {
      {custom_step(string_concat, {"s"}, {"s", "t"}), string_concat + " must have only one output column",
       string_concat + " must have only one output column"},
      {custom_step(string_concat, {"s"}, {}), string_concat + " must have only one output column",
       string_concat + " must have only one output column"},
      {custom_step(string_concat, {"s"}, {"n"}), string_concat + " n output column must be of String type",
       string_concat + " output column must be of String type"},
      {custom_step(string_concat, {"s", "n"}, {"t"}), string_concat + " input column n must be of String type, it is int32",
       string_concat + " input column n must be of String type, it is int32"},
  };
  for (const auto& [step, logged, thrown] : cases) {
    // A fresh rig per case, so each log holds only that case's line; its n column is the int32
    // input the fourth case refuses.
    StepRig rig({{"s", str}, {"t", str}, {"n", flex_type_enum::INT32}}, 1);
    try {
      rig.build(step);
      ADD_FAILURE() << "loaded: " << thrown;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), thrown);
    }
    EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{logged});
  }
  StepRig rig({{"s", str}}, 1);
  // An absent input column throws out_of_range rather than runtime_error.
  EXPECT_THROW(rig.build(custom_step(string_concat, {"absent"}, {"s"})), std::out_of_range);
}

TEST(CustomStep, EmptyNameLoadsSilentlyAndChangesNothing) {
  StepRig rig({{"x", f64}}, 1);
  rig.set("x", std::vector<double>{1.5});
  // With an empty transformer name, columns absent from the frame raise nothing: the load logs
  // nothing, and the run adds no column and leaves x as it was.
  const auto transform = rig.build(custom_step("", {"absent"}, {"also absent"}));
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_CELLS(rig.get("x"), Cells(std::vector<double>{1.5}));
  EXPECT_EQ(rig.frame.columns.size(), 1u);
}

}  // namespace
}  // namespace ruvo
