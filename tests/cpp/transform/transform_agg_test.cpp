// The aggregation step: the worked edge values of sums, products, minima and
// maxima across typed columns, refusals, and contributions added up.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// type is an int so that tests can pass codes outside spec::AggOpType, such as 7 in the refusals.
spec::Transformation agg_step(const std::vector<std::string>& inputs, const std::string& output, int type) {
  spec::Transformation step;
  for (const std::string& input : inputs) step.add_inputs(input);
  step.add_outputs(output);
  step.mutable_agg_op()->set_type(static_cast<spec::AggOpType>(type));
  return step;
}

// The row count, whichever alternative holds.
size_t rows_of(const Cells& cells) {
  return std::visit([](const auto& values) { return values.size(); }, cells);
}

struct AggCase {
  std::string name;
  spec::AggOpType type;
  std::vector<Cells> inputs;
  Cells expected;
};

class AggRows : public ::testing::TestWithParam<AggCase> {};

TEST_P(AggRows, CombinesEveryRow) {
  const AggCase& c = GetParam();
  // The inputs are named in0, in1 and so on, and the output out, so in StepRig's name order every
  // input precedes the output.
  std::vector<std::pair<std::string, flex_type_enum>> columns = {{"out", cells_type(c.expected)}};
  std::vector<std::string> names;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    names.push_back("in" + std::to_string(i));
    columns.emplace_back(names.back(), cells_type(c.inputs[i]));
  }
  StepRig rig(columns, rows_of(c.expected));
  for (size_t i = 0; i < c.inputs.size(); ++i) rig.set(names[i], c.inputs[i]);
  const auto transform = rig.build(agg_step(names, "out", c.type));
  // A valid step writes nothing to stderr while building.
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("out"), c.expected);
}

// These NaNs have bits unlike quiet_NaN. A single float32 input keeps them exactly, even when
// widened to double, but a NaN met as a later input comes out as the plain quiet NaN.
const float float_payload_nan = float_of_bits(0xffc01234u);
const double double_payload_nan = double_of_bits(0xfff8000000001234ull);

// 2.7f and -2.7f truncate to 2 and -2, while NaN and 3.0e9f, which is above 2147483647, become
// int32_missing. 2^32 + 1 keeps its low bits, 1. 2147483647 + 1 wraps to int32_missing. In
// float32, 16777216 + 1 rounds back to 16777216. SUM of 5 and 2^31 is 2147483653 in int64, and its
// low 32 bits read −2147483643, yet MIN gives missing rather than 5. −2·65536·65536 = −2^33 has
// zero low bits. Between equal zeros the later one wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, AggRows,
    ::testing::Values(
        AggCase{"one_float32_input_truncates_into_int32", spec::SUM,
                {std::vector<float>{2.7f, -2.7f, float_nan, 3.0e9f}},
                std::vector<int>{2, -2, int32_missing, int32_missing}},
        AggCase{"int64_into_int32_keeps_the_low_bits", spec::MAX, {std::vector<long>{(1L << 32) + 1, int64_missing}},
                std::vector<int>{1, int32_missing}},
        AggCase{"one_float32_input_keeps_its_nan_payload", spec::MIN, {std::vector<float>{float_payload_nan}},
                std::vector<double>{static_cast<double>(float_payload_nan)}},
        AggCase{"missing_in_either_input_is_missing", spec::SUM,
                {std::vector<int>{int32_missing, 5}, std::vector<int>{5, int32_missing}},
                std::vector<long>{int64_missing, int64_missing}},
        AggCase{"int32_sum_wraps", spec::SUM, {std::vector<int>{2147483647}, std::vector<int>{1}},
                std::vector<int>{int32_missing}},
        AggCase{"float32_inputs_add_in_float32", spec::SUM, {std::vector<float>{16777216.0f}, std::vector<float>{1.0f}},
                std::vector<long>{16777216}},
        AggCase{"min_of_a_value_that_wraps_to_missing", spec::MIN, {std::vector<long>{5}, std::vector<long>{1L << 31}},
                std::vector<int>{int32_missing}},
        AggCase{"sum_in_int64_then_low_bits", spec::SUM, {std::vector<long>{5}, std::vector<long>{1L << 31}},
                std::vector<int>{-2147483643}},
        AggCase{"max_of_equal_zeros_is_the_later", spec::MAX, {std::vector<float>{0.0f}, std::vector<float>{-0.0f}},
                std::vector<float>{-0.0f}},
        AggCase{"min_of_equal_zeros_is_the_later", spec::MIN, {std::vector<float>{0.0f}, std::vector<float>{-0.0f}},
                std::vector<float>{-0.0f}},
        AggCase{"a_later_nan_is_the_quiet_nan_float32", spec::SUM,
                {std::vector<float>{1.0f}, std::vector<float>{float_payload_nan}}, std::vector<float>{float_nan}},
        AggCase{"a_later_nan_is_the_quiet_nan_float64", spec::PROD,
                {std::vector<double>{1.0}, std::vector<double>{double_payload_nan}}, std::vector<double>{double_nan}},
        AggCase{"product_of_three", spec::PROD,
                {std::vector<int>{3, -2}, std::vector<int>{4, 65536}, std::vector<int>{5, 65536}},
                std::vector<int>{60, 0}},
        AggCase{"max_of_three_with_a_float_output", spec::MAX,
                {std::vector<long>{1, 9}, std::vector<long>{7, 2}, std::vector<long>{3, 4}},
                std::vector<double>{7.0, 9.0}},
        AggCase{"no_rows", spec::SUM, {std::vector<double>{}, std::vector<double>{}}, std::vector<double>{}}),
    [](const auto& info) { return info.param.name; });

// b is the output and also the second input, and its old value is read before it is overwritten: 1
// + 2 + 1 = 4 and 10 + 20 + 10 = 40, with a read twice.
TEST(AggStep, TheOutputMayBeALaterInput) {
  StepRig rig({{"a", flex_type_enum::INT32}, {"b", flex_type_enum::INT32}}, 2);
  rig.set("a", std::vector<int>{1, 10});
  rig.set("b", std::vector<int>{2, 20});
  const auto transform = rig.build(agg_step({"a", "b", "a"}, "b", spec::SUM));
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("b"), Cells(std::vector<int>{4, 40}));
}

struct AggRefusal {
  std::string name;
  flex_type_enum first, second, output;
  // logged is the single message expected at build, and thrown is the message expected when run.
  int type;
  std::string logged, thrown;
};

class AggRefusals : public ::testing::TestWithParam<AggRefusal> {};

TEST_P(AggRefusals, LoadWithOneErrorLineAndThrowWhenRun) {
  const AggRefusal& c = GetParam();
  StepRig rig({{"a", c.first}, {"b", c.second}, {"out", c.output}}, 1);
  // The only contribution named is for input a.
  const auto transform = rig.build(agg_step({"a", "b"}, "out", c.type), {{"contrib_f\ta", {0, 0}}});
  EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{c.logged});
  EXPECT_TRUE(transform->has_contrib);
  // Even a refused step maps a's contribution onto one for out.
  EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_f\tout", {1, 0}}}));
  EXPECT_EQ(rig.run(*transform), c.thrown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AggRefusals,
    ::testing::Values(
        AggRefusal{"string_input", flex_type_enum::STRING, flex_type_enum::STRING, flex_type_enum::FLOAT64, 1,
                   "agg op is only for numerical types. not string", "agg op is only for numerical types"},
        AggRefusal{"bool_output", flex_type_enum::INT32, flex_type_enum::INT32, flex_type_enum::BOOL, 7,
                   "agg op is only for numerical types. not bool", "agg op is only for numerical types"},
        AggRefusal{"unknown_operation", flex_type_enum::INT32, flex_type_enum::INT32, flex_type_enum::INT32, 7,
                   "unknown agg op type", "unknown agg op type"},
        AggRefusal{"inputs_of_two_types", flex_type_enum::INT32, flex_type_enum::FLOAT64, flex_type_enum::INT32, 1,
                   "agg op input b is float64, not int32 like the first input",
                   "agg op input b is float64, not int32 like the first input"}),
    [](const auto& info) { return info.param.name; });

TEST(AggStep, AStepWithoutColumnsIsRefused) {
  StepRig rig({}, 1);
  const auto transform = rig.build(agg_step({}, "out", spec::SUM));
  // 0 and 1 are the step's input and output counts.
  EXPECT_EQ(error_messages(rig.log),
            std::vector<std::string>{"agg_op transform needs 1 input(s) and 1 output(s), the step names 0 and 1"});
  // Only the fact that some error is thrown is checked.
  EXPECT_NE(rig.run(*transform), "");
}

class AggContributions : public ::testing::Test {
 protected:
  // Three rows, with contributions for features f, g and h on inputs a and b.
  AggContributions() : rig({{"a", flex_type_enum::FLOAT64}, {"b", flex_type_enum::FLOAT64}, {"out", flex_type_enum::FLOAT64}}, 3) {
    rig.add("contrib_f\ta", std::vector<double>{1.0, double_nan, 0.5});
    // A NaN whose bits differ from double_nan; a sum that meets it still comes out as double_nan.
    rig.add("contrib_f\tb", std::vector<double>{2.0, 1.0, double_of_bits(0x7ff0000000000001ull)});
    rig.add("contrib_g\ta", std::vector<double>{-4.0, 0.0, 8.0});
    rig.add("contrib_h\tb", std::vector<double>{7.0, 7.0, 7.0});
  }

  StepRig rig;
  // contrib_x\tab names a column ab that is not an input, and x\ta lacks the contrib_ prefix, so
  // neither yields an entry. contrib_h\tb carries 1 as its second flag.
  const ContribNames published = {{"contrib_f\ta", {0, 0}}, {"contrib_f\tb", {1, 0}}, {"contrib_g\ta", {0, 0}},
                                  {"contrib_h\tb", {0, 1}}, {"contrib_x\tab", {1, 0}}, {"x\ta", {1, 0}}};
};

// Contributions are added up whatever the operation.
TEST_F(AggContributions, AreSummedForEveryOperation) {
  // Operation codes 1 through 4 all give the same contribution sums.
  for (int type : {1, 2, 3, 4}) {
    const auto transform = rig.build(agg_step({"a", "b"}, "out", type), published);
    // The entries are listed input by input, a's first, so contrib_f\tout appears once for a and
    // once for b.
    EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_f\tout", {1, 0}},
                                                          {"contrib_g\tout", {1, 0}},
                                                          {"contrib_f\tout", {1, 0}},
                                                          {"contrib_h\tout", {1, 1}}}));
    EXPECT_EQ(rig.run(*transform, true, false), "");
    // f gives 1 + 2 = 3, then NaN + 1 and 0.5 plus a NaN, both quiet NaN. g comes from a alone and
    // keeps its values, and h is skipped because its flag needs contribs_original.
    EXPECT_CELLS(rig.get("contrib_f\tout"), Cells(std::vector<double>{3.0, double_nan, double_nan}));
    EXPECT_CELLS(rig.get("contrib_g\tout"), Cells(std::vector<double>{-4.0, 0.0, 8.0}));
    EXPECT_FALSE(rig.frame.contains("contrib_h\tout"));
    EXPECT_CELLS(rig.get("contrib_f\ta"), Cells(std::vector<double>{1.0, double_nan, 0.5}));
  }
}

// With only the original-feature flag set, h's key is produced, copied from its single source b.
TEST_F(AggContributions, OriginalFeatureKeysOnlyWithTheirFlag) {
  const auto transform = rig.build(agg_step({"a", "b"}, "out", spec::SUM), published);
  EXPECT_EQ(rig.run(*transform, false, true), "");
  EXPECT_CELLS(rig.get("contrib_h\tout"), Cells(std::vector<double>{7.0, 7.0, 7.0}));
}

TEST_F(AggContributions, AnOutputThatIsAnInputKeepsTheSourcesItAdds) {
  const auto transform = rig.build(agg_step({"a", "b"}, "a", spec::SUM), published);
  EXPECT_EQ(rig.run(*transform, true, false), "");
  // Writing to a replaces contrib_f\ta with the sum, while contrib_g\ta, which has no second
  // source, keeps its values.
  EXPECT_CELLS(rig.get("contrib_f\ta"), Cells(std::vector<double>{3.0, double_nan, double_nan}));
  EXPECT_CELLS(rig.get("contrib_g\ta"), Cells(std::vector<double>{-4.0, 0.0, 8.0}));
}

TEST(AggStep, IntegerContributionsKeepTheFirstSourceWithAnErrorLine) {
  StepRig rig({{"a", flex_type_enum::INT32}, {"b", flex_type_enum::INT32}, {"out", flex_type_enum::INT32}}, 2);
  rig.add("contrib_f\ta", std::vector<int>{1, 2});
  rig.add("contrib_f\tb", std::vector<int>{10, 20});
  const auto transform = rig.build(agg_step({"a", "b"}, "out", spec::SUM),
                                   {{"contrib_f\ta", {1, 0}}, {"contrib_f\tb", {1, 0}}});
  // Integer contributions are not summed: the run logs one ERROR line and out gets a's values 1
  // and 2, not 11 and 22.
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_EQ(error_messages(rig.log),
            std::vector<std::string>{"contrib agg is only for float32 and float64 types. not int32"});
  EXPECT_CELLS(rig.get("contrib_f\tout"), Cells(std::vector<int>{1, 2}));
}

TEST(AggStep, AContributionSourceOfAnotherTypeThrows) {
  StepRig rig({{"a", flex_type_enum::FLOAT32}, {"b", flex_type_enum::FLOAT32}, {"out", flex_type_enum::FLOAT32}}, 1);
  rig.add("contrib_f\ta", std::vector<float>{1.0f});
  rig.add("contrib_f\tb", std::vector<double>{2.0});
  const auto transform = rig.build(agg_step({"a", "b"}, "out", spec::SUM),
                                   {{"contrib_f\ta", {1, 0}}, {"contrib_f\tb", {1, 0}}});
  // The mismatch is reported when run, and no output contribution column is appended.
  EXPECT_EQ(rig.run(*transform, true, false),
            "contrib agg: contribution column contrib_f\tb is float64, not float32 like contrib_f\ta");
  EXPECT_FALSE(rig.frame.contains("contrib_f\tout"));
}

// Two sources of one feature with different original_feature flags give two keys
// of one name; the one processed last (flag 1) decides what the name holds.
TEST(AggStep, KeysOfOneNameAreComputedOnTheirOwn) {
  StepRig rig({{"a", flex_type_enum::FLOAT64}, {"b", flex_type_enum::FLOAT64}, {"out", flex_type_enum::FLOAT64}}, 1);
  rig.add("contrib_f\ta", std::vector<double>{1.0});
  rig.add("contrib_f\tb", std::vector<double>{2.0});
  const auto transform = rig.build(agg_step({"a", "b"}, "out", spec::SUM),
                                   {{"contrib_f\ta", {1, 0}}, {"contrib_f\tb", {1, 1}}});
  // Running with only contribs yields a's 1.0; running with both flags yields b's 2.0, never their
  // sum of 3.0.
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_f\tout"), Cells(std::vector<double>{1.0}));
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_CELLS(rig.get("contrib_f\tout"), Cells(std::vector<double>{2.0}));
}

}  // namespace
}  // namespace ruvo
