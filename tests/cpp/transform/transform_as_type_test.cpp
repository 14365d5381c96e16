// The type conversion step: every supported pair of the conversion table, the
// refused pairs, text parsing errors, dates and carried contributions.
#include <gtest/gtest.h>

#include <limits>

#include "step_rig.hpp"
#include "transform/transform.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Byte used as the missing bool cell. The table expects it to become the missing value of each
// integer type and NaN for floats, yet to print as "false".
constexpr signed char bool_missing = -128;
constexpr int int32_max = std::numeric_limits<int>::max();
// Largest long. The table expects it to pass unchanged through int64 and through text parsing,
// while the text one larger throws out_of_range.
constexpr long int64_max = std::numeric_limits<long>::max();

// Builds an as-type step from input to output. Conversions into datetime use the format: with an
// empty format, int64 is read as epoch milliseconds instead of being parsed as digits.
spec::Transformation as_type_step(const std::string& input, const std::string& output, const std::string& format) {
  spec::Transformation step = testing::one_to_one(input, output);
  step.mutable_as_type_op()->set_format_string(format);
  return step;
}

// gmtime's record of a UTC time: it names the zone.
tm utc(int year, int month, int day, int hour, int minute, int second, int weekday, int yearday) {
  tm time = make_tm(year, month, day, hour, minute, second, weekday, yearday);
  time.tm_zone = "GMT";
  return time;
}

// Expected record of a parsed or copied time, with the zone left as make_tm sets it. The epoch
// conversions instead produce utc records, which name the zone.
tm parsed(int year, int month, int day, int hour, int minute, int second, int weekday, int yearday) {
  return make_tm(year, month, day, hour, minute, second, weekday, yearday);
}

// One row of the conversion table: the input cells, the cells expected in the output column, and
// the format given to the step, which stays empty unless the case deals with dates.
struct ConversionCase {
  std::string label;
  Cells input;
  Cells expected;
  std::string format = "";
};

// Prints only the label, so gtest reports a failing case by name rather than dumping its cell
// vectors.
void PrintTo(const ConversionCase& c, std::ostream* out) { *out << c.label; }

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// The output column takes the type of the expected cells, so each case selects its conversion pair
// purely by the two vector types it holds.
TEST_P(ConversionTest, WritesEveryRowByTheElementRule) {
  const ConversionCase& c = GetParam();
  const flex_type_enum out = testing::cells_type(c.expected);
  // The frame gets as many rows as the input vector holds; std::visit reads the size from
  // whichever alternative Cells holds.
  StepRig rig({{"in", testing::cells_type(c.input)}, {"out", out}},
              std::visit([](const auto& v) { return v.size(); }, c.input));
  rig.set("in", c.input);
  const auto transform = rig.build(as_type_step("in", "out", c.format));
  // The log is read right after loading and so covers load problems only. Date rows that fail to
  // parse during the run are not checked for log lines here.
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("out"), c.expected);
}

// Expected cell for a missing datetime. In the table it comes from a missing int, an empty text,
// text that does not fit the format, digits outside the calendar (20201301 with %Y%m%d has month
// 13) and negative epoch milliseconds (-1500). A text such as 2021-02-30 is not refused: it is
// kept as parsed, with weekday 2 and year-day 60.
const tm missing = missing_datetime();

// Floats truncate toward zero (2.9 → 2, -2.9 → -2), while NaN, infinities and out-of-range values
// become the missing int. Int64 to int32 keeps the low 32 bits, so 4294967297 gives 1 and
// 2147483648 gives the smallest int, which is the missing value. 16777217 becomes 16777216.0f.
// Missing numbers print as empty text and whole floats get ".0". Only True, true and TRUE parse as
// true. A leading number is read and the rest ignored (" 42abc" → 42), ints in base ten ("0x10" →
// 0), floats also in hex.
INSTANTIATE_TEST_SUITE_P(
    Table, ConversionTest,
    ::testing::Values(
        ConversionCase{"BoolToBool", std::vector<signed char>{1, 0, bool_missing},
                       std::vector<signed char>{1, 0, bool_missing}},
        ConversionCase{"BoolToInt32", std::vector<signed char>{1, 0, bool_missing}, std::vector<int>{1, 0, int32_missing}},
        ConversionCase{"BoolToInt64", std::vector<signed char>{1, 0, bool_missing}, std::vector<long>{1, 0, int64_missing}},
        ConversionCase{"BoolToFloat32", std::vector<signed char>{1, 0, bool_missing},
                       std::vector<float>{1.0f, 0.0f, float_nan}},
        ConversionCase{"BoolToFloat64", std::vector<signed char>{1, 0, bool_missing},
                       std::vector<double>{1.0, 0.0, double_nan}},
        ConversionCase{"BoolToString", std::vector<signed char>{1, 0, bool_missing, 2},
                       std::vector<std::string>{"true", "false", "false", "false"}},
        ConversionCase{"Int32ToInt32", std::vector<int>{int32_missing, 5}, std::vector<int>{int32_missing, 5}},
        ConversionCase{"Int32ToInt64", std::vector<int>{int32_missing, -5, int32_max},
                       std::vector<long>{int64_missing, -5, int32_max}},
        ConversionCase{"Int32ToFloat32", std::vector<int>{int32_missing, 16777217}, std::vector<float>{float_nan, 16777216.0f}},
        ConversionCase{"Int32ToFloat64", std::vector<int>{int32_missing, 16777217}, std::vector<double>{double_nan, 16777217.0}},
        ConversionCase{"Int32ToString", std::vector<int>{int32_missing, -2147483647, -42, 0},
                       std::vector<std::string>{"", "-2147483647", "-42", "0"}},
        ConversionCase{"Int32ToDatetime", std::vector<int>{20200131, int32_missing, 20201301},
                       std::vector<tm>{parsed(2020, 1, 31, 0, 0, 0, 5, 30), missing, missing}, "%Y%m%d"},
        ConversionCase{"Int32ToDatetimeKeepsDayZero", std::vector<int>{1430},
                       std::vector<tm>{parsed(1900, 1, 0, 14, 30, 0, 0, 0)}, "%H%M"},
        ConversionCase{"Int64ToInt32", std::vector<long>{int64_missing, 4294967297L, 2147483648L, -3},
                       std::vector<int>{int32_missing, 1, int32_missing, -3}},
        ConversionCase{"Int64ToInt64", std::vector<long>{int64_missing, int64_max}, std::vector<long>{int64_missing, int64_max}},
        ConversionCase{"Int64ToFloat32", std::vector<long>{int64_missing, 16777217}, std::vector<float>{float_nan, 16777216.0f}},
        ConversionCase{"Int64ToFloat64", std::vector<long>{int64_missing, (1L << 53) + 1},
                       std::vector<double>{double_nan, 9007199254740992.0}},
        ConversionCase{"Int64ToString", std::vector<long>{int64_missing, int64_max},
                       std::vector<std::string>{"", "9223372036854775807"}},
        ConversionCase{"Int64ToDatetimeByEpochMilliseconds", std::vector<long>{1500, 1577836800000L, -1500, int64_missing, 0},
                       std::vector<tm>{utc(1970, 1, 1, 0, 0, 1, 4, 0), utc(2020, 1, 1, 0, 0, 0, 3, 0), missing, missing,
                                       utc(1970, 1, 1, 0, 0, 0, 4, 0)}},
        ConversionCase{"Int64ToDatetimeByFormat", std::vector<long>{20200131L, int64_missing},
                       std::vector<tm>{parsed(2020, 1, 31, 0, 0, 0, 5, 30), missing}, "%Y%m%d"},
        ConversionCase{"Float32ToInt32", std::vector<float>{2.9f, -2.9f, float_nan, float_inf, 3e9f},
                       std::vector<int>{2, -2, int32_missing, int32_missing, int32_missing}},
        ConversionCase{"Float32ToInt64", std::vector<float>{-2.9f, float_nan, 1e19f}, std::vector<long>{-2, int64_missing, int64_missing}},
        ConversionCase{"Float32ToFloat32KeepsEveryBit", std::vector<float>{float_of_bits(0xffc00123u), -0.0f},
                       std::vector<float>{float_of_bits(0xffc00123u), -0.0f}},
        ConversionCase{"Float32ToFloat64", std::vector<float>{0.1f, float_nan},
                       std::vector<double>{0.100000001490116119384765625, double_nan}},
        ConversionCase{"Float32ToString", std::vector<float>{16777216.0f, 0.1f, -0.0f, float_nan, 1.0f / 3.0f, -3.0f},
                       std::vector<std::string>{"16777216.0", "0.1", "0.0", "", "0.33333334", "-3.0"}},
        ConversionCase{"Float64ToInt32", std::vector<double>{2.9, -2.9, 3e9, double_nan, double_inf, -double_inf},
                       std::vector<int>{2, -2, int32_missing, int32_missing, int32_missing, int32_missing}},
        ConversionCase{"Float64ToInt64", std::vector<double>{-2.9, 1e19, double_nan},
                       std::vector<long>{-2, int64_missing, int64_missing}},
        ConversionCase{"Float64ToFloat32", std::vector<double>{1e40, 0.1, double_nan},
                       std::vector<float>{float_inf, 0.1f, float_nan}},
        ConversionCase{"Float64ToFloat64", std::vector<double>{-0.0, double_nan}, std::vector<double>{-0.0, double_nan}},
        ConversionCase{"Float64ToString",
                       std::vector<double>{1e16, 1.0 / 3.0, 1e-7, 2.5e-5, 123.456, 1e20, 0.100000001490116119384765625},
                       std::vector<std::string>{"10000000000000000.0", "0.3333333333333333", "0.0000001", "0.000025",
                                                "123.456", "100000000000000000000.0", "0.10000000149011612"}},
        ConversionCase{"StringToBool", std::vector<std::string>{"True", "true", "TRUE", "tRue", "1", "yes", ""},
                       std::vector<signed char>{1, 1, 1, 0, 0, 0, 0}},
        ConversionCase{"StringToInt32", std::vector<std::string>{" 42abc", "", "-2147483648", "0x10", "+7"},
                       std::vector<int>{42, int32_missing, int32_missing, 0, 7}},
        ConversionCase{"StringToInt64", std::vector<std::string>{"9223372036854775807", "-12 apples", ""},
                       std::vector<long>{int64_max, -12, int64_missing}},
        ConversionCase{"StringToFloat32", std::vector<std::string>{"nan", "inf", "  -0.5", "", "0x1p-2"},
                       std::vector<float>{float_nan, float_inf, -0.5f, float_nan, 0.25f}},
        ConversionCase{"StringToFloat64", std::vector<std::string>{"0x10", "1e-300", "-INFINITY", "1.5e3x", "0.1"},
                       std::vector<double>{16.0, 1e-300, -double_inf, 1500.0, 0.1}},
        ConversionCase{"StringToString", std::vector<std::string>{"", " a "}, std::vector<std::string>{"", " a "}},
        ConversionCase{"StringToDatetime", std::vector<std::string>{"2020-01-31", "", "2021-02-30"},
                       std::vector<tm>{parsed(2020, 1, 31, 0, 0, 0, 5, 30), missing, parsed(2021, 2, 30, 0, 0, 0, 2, 60)},
                       "%Y-%m-%d"},
        ConversionCase{"StringWithoutDayIsTheFirstOfTheMonth", std::vector<std::string>{"14:30", "03"},
                       std::vector<tm>{parsed(1900, 1, 1, 14, 30, 0, 1, 0), missing}, "%H:%M"},
        ConversionCase{"StringWithMonthOnly", std::vector<std::string>{"03", "12"},
                       std::vector<tm>{parsed(1900, 3, 1, 0, 0, 0, 4, 59), parsed(1900, 12, 1, 0, 0, 0, 6, 334)}, "%m"},
        ConversionCase{"DatetimeToInt64",
                       std::vector<tm>{utc(1970, 1, 1, 0, 0, 0, 4, 0), missing, utc(2020, 1, 1, 0, 0, 0, 3, 0),
                                       parsed(1969, 12, 31, 23, 59, 59, 3, 364), parsed(1900, 1, 1, 0, 0, 0, 1, 0)},
                       std::vector<long>{0, int64_missing, 1577836800000L, int64_missing, int64_missing}},
        ConversionCase{"DatetimeToDatetime", std::vector<tm>{parsed(2020, 13, 40, 1, 2, 3, 9, 400)},
                       std::vector<tm>{parsed(2020, 13, 40, 1, 2, 3, 9, 400)}}),
    [](const auto& info) { return info.param.label; });

// Converting a datetime to int64 with an empty format gives epoch milliseconds and rewrites the
// input cell in normalised UTC form. 2021-02-30 becomes 2021-03-02, which is 1614643200000 ms, and
// its zone is named. A time before 1970 gives int64_missing, and its input cell stays exactly as
// it was set.
TEST(AsTypeStep, DatetimeToEpochMillisecondsNormalisesTheInputCell) {
  StepRig rig({{"in", flex_type_enum::DATETIME}, {"out", flex_type_enum::INT64}}, 2);
  const tm before_1970 = parsed(1969, 12, 31, 23, 59, 59, 1, 1);
  rig.set("in", std::vector<tm>{parsed(2021, 2, 30, 0, 0, 0, 2, 60), before_1970});
  const auto transform = rig.build(as_type_step("in", "out", ""));
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("out"), Cells(std::vector<long>{1614643200000L, int64_missing}));
  EXPECT_CELLS(rig.get("in"), Cells(std::vector<tm>{utc(2021, 3, 2, 0, 0, 0, 2, 60), before_1970}));
}

// A text that does not match the format becomes a missing datetime and adds one error line naming
// the text and the format. The run still returns no message, and the next row is parsed normally.
TEST(AsTypeStep, ADateThatDoesNotParseIsMissingAndLogged) {
  StepRig rig({{"in", flex_type_enum::STRING}, {"out", flex_type_enum::DATETIME}}, 2);
  rig.set("in", std::vector<std::string>{"31/01/2020", "2020-02-01"});
  const auto transform = rig.build(as_type_step("in", "out", "%Y-%m-%d"));
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_EQ(testing::error_messages(rig.log),
            std::vector<std::string>{"Cannot parse date `31/01/2020` using format `%Y-%m-%d`!"});
  EXPECT_CELLS(rig.get("out"), Cells(std::vector<tm>{missing, parsed(2020, 2, 1, 0, 0, 0, 6, 31)}));
}

// One text that makes the numeric parse throw. The case gives the output type and whether the
// exception is std::out_of_range rather than std::invalid_argument. It also gives the expected
// what() text, which names the standard function used.
struct ParseErrorCase {
  std::string text;
  flex_type_enum out;
  bool out_of_range;
  std::string message;
};

class ParseErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

// The failing text sits in the middle row, so the test can see how far the step got before the
// exception left run.
TEST_P(ParseErrorTest, ThrowsTheLibraryErrorAfterWritingTheRowsBefore) {
  const ParseErrorCase& c = GetParam();
  StepRig rig({{"in", flex_type_enum::STRING}, {"out", c.out}}, 3);
  rig.set("in", std::vector<std::string>{"1", c.text, "3"});
  const auto transform = rig.build(as_type_step("in", "out", ""));
  // A parse failure is thrown rather than returned as a message. Either exception kind is caught,
  // and the case's flag decides which one was correct.
  try {
    rig.run(*transform);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& error) {
    EXPECT_TRUE(c.out_of_range);
    EXPECT_STREQ(error.what(), c.message.c_str());
  } catch (const std::invalid_argument& error) {
    EXPECT_FALSE(c.out_of_range);
    EXPECT_STREQ(error.what(), c.message.c_str());
  }
  // After the exception the first row holds 1 and the third holds 0 rather than 3, so rows are
  // written in order and stop at the failing one. The check is limited to arithmetic vectors so
  // the lambda compiles for every alternative of Cells.
  const Cells written = rig.get("out");
  std::visit(
      [](const auto& cells) {
        if constexpr (std::is_arithmetic_v<typename std::decay_t<decltype(cells)>::value_type>) {
          EXPECT_EQ(cells[0], 1);
          EXPECT_EQ(cells[2], 0);
        }
      },
      written);
}

// 2147483648 is one past the largest int32 and 9223372036854775808 one past the largest int64, so
// both throw out_of_range, as do 1e40 for float and 1e400 for double. A single space, "abc", "x1"
// and "." hold no number and throw invalid_argument; per the table, only the empty text becomes
// missing.
INSTANTIATE_TEST_SUITE_P(Cases, ParseErrorTest,
                         ::testing::Values(ParseErrorCase{"abc", flex_type_enum::INT32, false, "stoi"},
                                           ParseErrorCase{"2147483648", flex_type_enum::INT32, true, "stoi"},
                                           ParseErrorCase{" ", flex_type_enum::INT64, false, "stol"},
                                           ParseErrorCase{"9223372036854775808", flex_type_enum::INT64, true, "stol"},
                                           ParseErrorCase{"1e40", flex_type_enum::FLOAT32, true, "stof"},
                                           ParseErrorCase{"x1", flex_type_enum::FLOAT32, false, "stof"},
                                           ParseErrorCase{"1e400", flex_type_enum::FLOAT64, true, "stod"},
                                           ParseErrorCase{".", flex_type_enum::FLOAT64, false, "stod"}));

// A conversion the step refuses, with the single error line it must log at load time.
struct RefusedCase {
  flex_type_enum in;
  flex_type_enum out;
  std::string logged;
};

class RefusedPairTest : public ::testing::TestWithParam<RefusedCase> {};

// A refused pair still loads. It logs one line and maps the contribution entries onto the output
// name, keeping both flags. It fails only when run, returning "invalid conversion".
TEST_P(RefusedPairTest, LoadsWithOneErrorLineAndFailsWhenRun) {
  const RefusedCase& c = GetParam();
  StepRig rig({{"in", c.in}, {"out", c.out}}, 1);
  const auto transform = rig.build(as_type_step("in", "out", ""), {{"contrib_f\tin", {1, 0}}});
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{c.logged});
  EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_f\tout", {1, 0}}}));
  EXPECT_EQ(rig.run(*transform), "invalid conversion");
}

// There are two kinds of refusal. The listed input and output pairs have no conversion and log
// "invalid conversion from A to B". An output type the step cannot produce at all logs the
// output-type message, whatever the input is.
std::vector<RefusedCase> refused_pairs() {
  using T = flex_type_enum;
  const std::vector<std::pair<T, T>> pairs = {
      {T::BOOL, T::DATETIME},     {T::INT32, T::BOOL},      {T::INT64, T::BOOL},       {T::FLOAT32, T::BOOL},
      {T::FLOAT32, T::DATETIME},  {T::FLOAT64, T::BOOL},    {T::FLOAT64, T::DATETIME}, {T::DATETIME, T::BOOL},
      {T::DATETIME, T::INT32},    {T::DATETIME, T::FLOAT32}, {T::DATETIME, T::FLOAT64}, {T::DATETIME, T::STRING},
      {T::LIST, T::INT32},        {T::UNDEFINED, T::STRING}, {T::IMAGE, T::FLOAT64}};
  std::vector<RefusedCase> cases;
  for (const auto& [in, out] : pairs) {
    cases.push_back({in, out,
                     std::string("invalid conversion from ") + flex_type_enum_to_string(in) + " to " +
                         flex_type_enum_to_string(out)});
  }
  for (T out : {T::UNDEFINED, T::LIST, T::IMAGE}) {
    cases.push_back({T::FLOAT64, out, std::string("invalid output type for as type op: ") + flex_type_enum_to_string(out)});
  }
  // With both types unsupported, the output type decides the message, so the output type is
  // checked before the pair.
  cases.push_back({T::IMAGE, T::LIST, "invalid output type for as type op: list"});
  return cases;
}

// Cases are named input_output after the type names.
INSTANTIATE_TEST_SUITE_P(Table, RefusedPairTest, ::testing::ValuesIn(refused_pairs()), [](const auto& info) {
  return std::string(flex_type_enum_to_string(info.param.in)) + "_" + flex_type_enum_to_string(info.param.out);
});

// Each contribution column is converted by the same rule as the value column, so 0.1f widens to
// its exact double. Only names whose text after the tab is exactly the input name are published,
// so contrib_h\tint is left out. The first run's flags make contrib_f but skip contrib_g, whose
// second flag is set; the second run's flags make contrib_g.
TEST(AsTypeStep, CarriesContributionsThroughTheSameConversionWithBothFlags) {
  StepRig rig({{"in", flex_type_enum::FLOAT32}, {"out", flex_type_enum::FLOAT64}}, 2);
  rig.add("contrib_f\tin", std::vector<float>{0.1f, float_nan});
  rig.add("contrib_g\tin", std::vector<float>{1.0f, 2.0f});
  const auto transform = rig.build(as_type_step("in", "out", ""),
                                   {{"contrib_f\tin", {1, 0}}, {"contrib_g\tin", {1, 1}}, {"contrib_h\tint", {1, 0}}});
  EXPECT_EQ(transform->type_case, 6u);
  EXPECT_TRUE(transform->has_contrib);
  EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_f\tout", {1, 0}}, {"contrib_g\tout", {1, 1}}}));
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_f\tout"), Cells(std::vector<double>{0.100000001490116119384765625, double_nan}));
  EXPECT_FALSE(rig.frame.contains("contrib_g\tout"));
  EXPECT_EQ(rig.run(*transform, false, true), "");
  EXPECT_CELLS(rig.get("contrib_g\tout"), Cells(std::vector<double>{1.0, 2.0}));
}

// Contributions follow the output type, so into a string step they are formatted like the values:
// 0.5f becomes "0.5".
TEST(AsTypeStep, ContributionsOfATextStepBecomeTexts) {
  StepRig rig({{"in", flex_type_enum::FLOAT32}, {"out", flex_type_enum::STRING}}, 1);
  rig.add("contrib_f\tin", std::vector<float>{0.5f});
  const auto transform = rig.build(as_type_step("in", "out", ""), {{"contrib_f\tin", {1, 0}}});
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_f\tout"), Cells(std::vector<std::string>{"0.5"}));
}

// A contribution column must have the input column's type. A float64 contribution for a float32
// input makes the call return the message and leaves no output contribution column.
TEST(AsTypeStep, AContributionColumnOfAnotherTypeFailsTheCall) {
  StepRig rig({{"in", flex_type_enum::FLOAT32}, {"out", flex_type_enum::FLOAT64}}, 1);
  rig.add("contrib_f\tin", std::vector<double>{0.5});
  const auto transform = rig.build(as_type_step("in", "out", ""), {{"contrib_f\tin", {1, 0}}});
  EXPECT_EQ(rig.run(*transform, true, false),
            "as type op: contribution column contrib_f\tout comes from a float64 column, not float32");
  EXPECT_FALSE(rig.frame.contains("contrib_f\tout"));
}

// When input and output are the same column, the contribution keeps its name and its values.
TEST(AsTypeStep, AStepInPlaceCarriesItsContributions) {
  StepRig rig({{"x", flex_type_enum::FLOAT64}}, 1);
  rig.add("contrib_f\tx", std::vector<double>{0.25});
  const auto transform = rig.build(as_type_step("x", "x", ""), {{"contrib_f\tx", {1, 0}}});
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_CELLS(rig.get("contrib_f\tx"), Cells(std::vector<double>{0.25}));
}

// Naming a column that is absent from the frame, as input or as output, throws std::out_of_range
// while building instead of logging an error.
TEST(AsTypeStep, AbsentColumnsFailTheLoad) {
  StepRig rig({{"in", flex_type_enum::FLOAT64}}, 1);
  EXPECT_THROW(rig.build(as_type_step("in", "nowhere", "")), std::out_of_range);
  EXPECT_THROW(rig.build(as_type_step("nowhere", "in", "")), std::out_of_range);
}

}  // namespace
}  // namespace ruvo
