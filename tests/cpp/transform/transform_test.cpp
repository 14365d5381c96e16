// Element casts of carried contribution columns, missing cells and the missing datetime.
#include "transform/transform.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;


// One table row: the source column's cells, the element type to cast to, and the cells the new
// column must hold; label becomes the instantiated test's name.
struct CastCase {
  std::string label;
  Cells source;
  flex_type_enum target;
  Cells expected;
};

class CastContribTest : public ::testing::TestWithParam<CastCase> {};

TEST_P(CastContribTest, AppendsTheCastOfEverySourceCell) {
  const CastCase& c = GetParam();
  // The rig gets as many rows as the source has cells; std::visit reads the size from whichever
  // vector type Cells holds.
  StepRig rig({}, std::visit([](const auto& v) { return v.size(); }, c.source));
  rig.add("contrib_f\tx", c.source);
  // The single entry writes "contrib_f\ty" from "contrib_f\tx"; with flags {0, 0} it is written on
  // a call whose first flag is true, as the call below makes.
  const TransformOp op = cast_contrib_op({{{"contrib_f\ty", {0, 0}}, "contrib_f\tx"}}, c.target);
  op(rig.frame, true, false, false);
  EXPECT_CELLS(rig.get("contrib_f\ty"), c.expected);
  // The source column must come out unchanged: the cast adds a column beside its input.
  EXPECT_CELLS(rig.get("contrib_f\tx"), c.source);
}

// Missing inputs map to the target's missing value or NaN. Worked cases: 16777217 needs 25
// significant bits, so float32 rounds it to 16777216 while float64 keeps it; 4294967301 is 2^32 +
// 5, so keeping the low 32 bits gives 5; float-to-int truncates toward zero (2.9 to 2, -2.7 to -2,
// -0.5 to 0), and out-of-range or infinite values become missing; 9223372036854774784 is the
// largest double below 2^63, so it survives while 9.3e18 does not; 1e18f is stored as
// 999999984306749440; UNDEFINED keeps the source type.
INSTANTIATE_TEST_SUITE_P(
    Table, CastContribTest,
    ::testing::Values(
        CastCase{"Int32ToInt32", std::vector<int>{int32_missing, -7, 9}, flex_type_enum::INT32,
                 std::vector<int>{int32_missing, -7, 9}},
        CastCase{"Int32ToInt64", std::vector<int>{int32_missing, -5, 2147483647}, flex_type_enum::INT64,
                 std::vector<long>{int64_missing, -5, 2147483647}},
        CastCase{"Int32ToFloat32", std::vector<int>{int32_missing, 16777217, -3}, flex_type_enum::FLOAT32,
                 std::vector<float>{float_nan, 16777216.0f, -3.0f}},
        CastCase{"Int32ToFloat64", std::vector<int>{int32_missing, 16777217}, flex_type_enum::FLOAT64,
                 std::vector<double>{double_nan, 16777217.0}},
        CastCase{"Int64ToInt32KeepsLowBits", std::vector<long>{int64_missing, -2147483648L, 4294967301L, 2147483648L, -9},
                 flex_type_enum::INT32, std::vector<int>{int32_missing, int32_missing, 5, int32_missing, -9}},
        CastCase{"Int64ToFloat32", std::vector<long>{int64_missing, 16777217}, flex_type_enum::FLOAT32,
                 std::vector<float>{float_nan, 16777216.0f}},
        CastCase{"Int64ToFloat64", std::vector<long>{(1L << 53) + 1, -4}, flex_type_enum::FLOAT64,
                 std::vector<double>{9007199254740992.0, -4.0}},
        CastCase{"Float32ToInt32", std::vector<float>{float_nan, 2.9f, -2.9f, 3e9f, INFINITY, 2147483520.0f, -2147483648.0f},
                 flex_type_enum::INT32,
                 std::vector<int>{int32_missing, 2, -2, int32_missing, int32_missing, 2147483520, int32_missing}},
        CastCase{"Float32ToInt64", std::vector<float>{float_nan, 1e19f, -1e19f, 1e18f, -0.5f}, flex_type_enum::INT64,
                 std::vector<long>{int64_missing, int64_missing, int64_missing, 999999984306749440L, 0}},
        CastCase{"Float32ToFloat32MakesNaNQuiet", std::vector<float>{float_of_bits(0xffc00123u), -0.0f, 1e-45f},
                 flex_type_enum::FLOAT32, std::vector<float>{float_nan, -0.0f, 1e-45f}},
        CastCase{"Float32ToFloat64", std::vector<float>{0.1f, -float_nan}, flex_type_enum::FLOAT64,
                 std::vector<double>{0.100000001490116119384765625, double_nan}},
        CastCase{"Float64ToFloat32", std::vector<double>{1e-50, 1e40, -double_nan, 0.1}, flex_type_enum::FLOAT32,
                 std::vector<float>{0.0f, INFINITY, float_nan, 0.1f}},
        CastCase{"Float64ToInt32", std::vector<double>{3e9, -2.7, 2147483647.9, -2147483648.9, -INFINITY},
                 flex_type_enum::INT32, std::vector<int>{int32_missing, -2, 2147483647, int32_missing, int32_missing}},
        CastCase{"Float64ToInt64", std::vector<double>{9.3e18, 9223372036854774784.0, double_nan}, flex_type_enum::INT64,
                 std::vector<long>{int64_missing, 9223372036854774784L, int64_missing}},
        CastCase{"Float64ToFloat64MakesNaNQuiet", std::vector<double>{double_of_bits(0xfff0000000000001ull), 5e-324},
                 flex_type_enum::FLOAT64, std::vector<double>{double_nan, 5e-324}},
        CastCase{"UndefinedTargetKeepsTheSourceType", std::vector<float>{1.5f, -float_nan},
                 flex_type_enum::UNDEFINED, std::vector<float>{1.5f, float_nan}},
        CastCase{"UndefinedTargetKeepsInt64", std::vector<long>{int64_missing, 3}, flex_type_enum::UNDEFINED,
                 std::vector<long>{int64_missing, 3}}),
    [](const auto& info) { return info.param.label; });

// Each case holds the message the op logs to stderr; the thrown text is only "invalid cast", so
// only the log tells the types apart. An UNDEFINED target is reported as the source type, and a
// signed char column as bool.
TEST(CastContribOp, NonNumericTypesFailWithoutAppending) {
  struct Case {
    Cells source;
    flex_type_enum target;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>{"a"}, flex_type_enum::FLOAT64, "invalid cast from string to float64"},
      {std::vector<std::string>{"a"}, flex_type_enum::UNDEFINED, "invalid cast from string to string"},
      {std::vector<float>{1.0f}, flex_type_enum::STRING, "invalid cast from f to string"},
      {std::vector<long>{1}, flex_type_enum::BOOL, "invalid cast from l to bool"},
      {std::vector<signed char>{1}, flex_type_enum::INT32, "invalid cast from bool to int32"}};
  // A fresh one-row rig per case, so a column left by one case cannot satisfy the next case's
  // checks.
  for (const Case& c : cases) {
    StepRig rig({}, 1);
    rig.add("contrib_f\tx", c.source);
    const TransformOp op = cast_contrib_op({{{"contrib_f\ty", {0, 0}}, "contrib_f\tx"}}, c.target);
    ::testing::internal::CaptureStderr();
    try {
      op(rig.frame, true, false, false);
      // Reached only when the op returns instead of throwing.
      ADD_FAILURE() << "no error for " << c.logged;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "invalid cast");
    }
    // Exactly one ERROR message per case, and the failed cast leaves no target column behind.
    EXPECT_EQ(testing::error_messages(::testing::internal::GetCapturedStderr()), std::vector<std::string>{c.logged});
    EXPECT_FALSE(rig.frame.contains("contrib_f\ty"));
  }
}

TEST(CastContribOp, SkipsEntriesOnOriginalFeaturesUnlessAsked) {
  StepRig rig({}, 1);
  rig.add("contrib_a\tx", std::vector<double>{1.0});
  rig.add("contrib_b\tx", std::vector<double>{2.0});
  // Entry b carries flags {0, 1}: the call with (true, false, false) writes only a, and b's column
  // appears only once the second argument is true.
  const TransformOp op = cast_contrib_op(
      {{{"contrib_a\ty", {0, 0}}, "contrib_a\tx"}, {{"contrib_b\ty", {0, 1}}, "contrib_b\tx"}}, flex_type_enum::FLOAT32);
  op(rig.frame, true, false, false);
  EXPECT_CELLS(rig.get("contrib_a\ty"), Cells(std::vector<float>{1.0f}));
  EXPECT_FALSE(rig.frame.contains("contrib_b\ty"));
  op(rig.frame, false, true, false);
  EXPECT_CELLS(rig.get("contrib_b\ty"), Cells(std::vector<float>{2.0f}));
}

TEST(CastContribOp, ANameThatIsItsOwnSourceKeepsItsValues) {
  // A step writing its input column in place carries contributions onto the same names.
  StepRig rig({}, 2);
  rig.add("contrib_a\tx", std::vector<double>{0.25, -1.0});
  // Source and target share a name; the column is rewritten as float32 with the same values, since
  // 0.25 and -1.0 are exact in float32.
  cast_contrib_op({{{"contrib_a\tx", {0, 0}}, "contrib_a\tx"}}, flex_type_enum::FLOAT32)(rig.frame, true, false, false);
  EXPECT_CELLS(rig.get("contrib_a\tx"), Cells(std::vector<float>{0.25f, -1.0f}));
}

TEST(CastContribOp, AnAbsentSourceFailsWithoutAddingNames) {
  StepRig rig({}, 1);
  const TransformOp op = cast_contrib_op({{{"contrib_a\ty", {0, 0}}, "contrib_a\tx"}}, flex_type_enum::FLOAT32);
  // The lookup of the absent source throws std::out_of_range, and column_map stays empty, so no
  // target name was registered before the failure.
  EXPECT_THROW(op(rig.frame, true, false, false), std::out_of_range);
  EXPECT_TRUE(rig.frame.column_map.empty());
}

TEST(MissingDatetime, IsTheLastSecondBefore1970AndCountsAsMissing) {
  // Besides date and time, the expected tm sets tm_zone to "GMT", so the returned value must carry
  // that zone for same_cell to match.
  EXPECT_TRUE(testing::same_cell(missing_datetime(), [] {
    tm expected = testing::make_tm(1969, 12, 31, 23, 59, 59, 3, 364);
    expected.tm_zone = "GMT";
    return expected;
  }()));
  EXPECT_TRUE(is_missing_cell(missing_datetime()));
  // The epoch is not missing while a 1900 date is, so is_missing_cell marks more than the single
  // missing_datetime value.
  EXPECT_FALSE(is_missing_cell(testing::make_tm(1970, 1, 1, 0, 0, 0, 4, 0)));
  EXPECT_TRUE(is_missing_cell(testing::make_tm(1900, 1, 1, 0, 0, 0, 1, 0)));
}

}  // namespace
}  // namespace ruvo
