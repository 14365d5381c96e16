// Tagged values: equality matrix, printing, missing values, sharing.
#include "flexible_type/flexible_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace ruvo {
namespace {

template <typename Bits, typename Float>
Float from_bits(Bits bits) {
  Float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Renders a value through operator<<, the same path as any stream output.
std::string printed(const flexible_type& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

flexible_type list_of(std::initializer_list<flexible_type> elements) { return flexible_type(flex_list(elements)); }

struct EqualityCase {
  const char* name;
  flexible_type left;
  flexible_type right;
  bool equal;
};

class Equality : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(Equality, FollowsTheValueRules) {
  const auto& c = GetParam();
  // Both operand orders are checked, so each row also tests that == is symmetric.
  EXPECT_EQ(c.left == c.right, c.equal);
  EXPECT_EQ(c.right == c.left, c.equal);
}

const double nan64 = std::numeric_limits<double>::quiet_NaN();
// memcpy-built NaNs with bit patterns that differ from the default quiet NaN of each width.
const double negative_nan64 = from_bits<std::uint64_t, double>(0xFFF8000000000001ull);
const float nan32 = from_bits<std::uint32_t, float>(0x7FC00000u);
const float payload_nan32 = from_bits<std::uint32_t, float>(0xFFC00123u);

// Expected rules: NaNs of one width are equal whatever their bits, and signed zeros are equal.
// Tags must match exactly, so float32 never equals float64 and int32 never equals int64. A missing
// value equals its stored sentinel, such as the INT64 minimum, the bool byte -128 or the empty
// string. The count constructor with 0 equals an empty list, and UNDEFINED and DATETIME values are
// never equal.
INSTANTIATE_TEST_SUITE_P(
    Matrix, Equality,
    ::testing::Values(
        EqualityCase{"float64_nan_bit_variants", flexible_type(nan64), flexible_type(negative_nan64), true},
        EqualityCase{"float32_nan_bit_variants", flexible_type(nan32), flexible_type(payload_nan32), true},
        EqualityCase{"nan_vs_number", flexible_type(1.0), flexible_type(nan64), false},
        EqualityCase{"float64_signed_zeros", flexible_type(0.0), flexible_type(-0.0), true},
        EqualityCase{"float32_signed_zeros", flexible_type(0.0f), flexible_type(-0.0f), true},
        EqualityCase{"float32_vs_float64", flexible_type(1.0f), flexible_type(1.0), false},
        EqualityCase{"bool_bytes_differ", flexible_type::from_bool_byte(1), flexible_type::from_bool_byte(2), false},
        EqualityCase{"bool_missing", NA(flex_type_enum::BOOL), flexible_type::from_bool_byte(-128), true},
        EqualityCase{"bool_vs_int32", flexible_type::from_bool_byte(1), flexible_type(std::int32_t{1}), false},
        EqualityCase{"int64_missing", NA(flex_type_enum::INT64),
                     flexible_type(std::numeric_limits<std::int64_t>::min()), true},
        EqualityCase{"int32_vs_int64", flexible_type(std::int32_t{3}), flexible_type(std::int64_t{3}), false},
        EqualityCase{"strings", flexible_type(std::string("ab")), flexible_type(std::string("ab")), true},
        EqualityCase{"string_prefix", flexible_type(std::string("ab")), flexible_type(std::string("abc")), false},
        EqualityCase{"empty_strings", flexible_type(std::string()), NA(flex_type_enum::STRING), true},
        EqualityCase{"lists_with_nan", list_of({flexible_type(nan64)}), list_of({flexible_type(nan64)}), true},
        EqualityCase{"nested_lists", list_of({list_of({flexible_type(std::int64_t{1})})}),
                     list_of({list_of({flexible_type(std::int64_t{1})})}), true},
        EqualityCase{"lists_of_different_length", list_of({flexible_type(1.0)}),
                     list_of({flexible_type(1.0), flexible_type(1.0)}), false},
        EqualityCase{"empty_lists", flexible_type(0, flex_type_enum::INT32), list_of({}), true},
        EqualityCase{"undefined", flexible_type(), flexible_type(), false},
        EqualityCase{"datetimes", flexible_type(tm{}), flexible_type(tm{}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlexibleType, NeverEqualKindsAreNotEqualToThemselves) {
  flexible_type undefined;
  // Even a value compared with itself is unequal, so == cannot take a shortcut on identity for
  // these kinds.
  EXPECT_FALSE(undefined == undefined);
  flexible_type datetime(tm{});
  flexible_type copy = datetime;
  EXPECT_FALSE(datetime == datetime);
  EXPECT_FALSE(datetime == copy);
}

struct PrintCase {
  const char* name;
  flexible_type value;
  const char* text;
};

class Printing : public ::testing::TestWithParam<PrintCase> {};

TEST_P(Printing, PrintsByTag) { EXPECT_EQ(printed(GetParam().value), GetParam().text); }

// reset to DATETIME leaves a zeroed tm.
flexible_type fresh_datetime() {
  flexible_type value;
  value.reset(flex_type_enum::DATETIME);
  return value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Printing,
    ::testing::Values(PrintCase{"undefined", flexible_type(), "undefined"},
                      PrintCase{"bool_true", flexible_type::from_bool_byte(1), "True"},
                      PrintCase{"bool_false", flexible_type::from_bool_byte(0), "False"},
                      PrintCase{"bool_missing", NA(flex_type_enum::BOOL), "True"},
                      PrintCase{"int32", flexible_type(std::int32_t{-42}), "-42"},
                      PrintCase{"int64", flexible_type(std::int64_t{1234567890123}), "1234567890123"},
                      PrintCase{"float32_via_float64", flexible_type(0.1f), "0.1"},
                      PrintCase{"float64_six_digits", flexible_type(3.14159265), "3.14159"},
                      PrintCase{"float64_nan", flexible_type(nan64), "nan"},
                      PrintCase{"string_unquoted", flexible_type(std::string("a b")), "a b"},
                      PrintCase{"list", list_of({flexible_type(std::int64_t{1}), flexible_type(std::int64_t{2}),
                                                 flexible_type(std::int64_t{3})}),
                                "[ 1 2 3 ]"},
                      PrintCase{"empty_list", list_of({}), "[ ]"},
                      PrintCase{"nested_list", list_of({list_of({flexible_type(std::int64_t{1})}),
                                                        list_of({flexible_type(std::int64_t{2})})}),
                                "[ [ 1 ] [ 2 ] ]"},
                      PrintCase{"fresh_datetime", fresh_datetime(), "1900-01-00 00:00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlexibleType, ImagePrintsUndefinedOp) {
  flexible_type image;
  image.reset(flex_type_enum::IMAGE);
  // IMAGE values print a fixed message instead of data.
  EXPECT_EQ(printed(image), "undefined op for image data");
}

TEST(FlexibleType, MissingValueBitPatterns) {
  // get_float32 and get_float64 return the stored NaN, and memcpy exposes its exact bits for
  // comparison.
  float f = NA(flex_type_enum::FLOAT32).get_float32();
  double d = NA(flex_type_enum::FLOAT64).get_float64();
  std::uint32_t f_bits;
  std::uint64_t d_bits;
  std::memcpy(&f_bits, &f, sizeof f);
  std::memcpy(&d_bits, &d, sizeof d);
  EXPECT_EQ(f_bits, 0x7FC00000u);
  EXPECT_EQ(d_bits, 0x7FF8000000000000ull);
  // Integer missing values are the type's minimum, and the bool missing value is the byte -128.
  EXPECT_EQ(NA(flex_type_enum::INT32).get_int32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(NA(flex_type_enum::BOOL).get_bool(), -128);
  EXPECT_EQ(NA(flex_type_enum::STRING).get_string(), "");
}

class MissingValueUnavailable : public ::testing::TestWithParam<flex_type_enum> {};

TEST_P(MissingValueUnavailable, LogsOneErrorAndGivesTheResetValue) {
  ::testing::internal::CaptureStderr();
  // For tags with no missing value, NA logs instead of throwing and returns a value of the
  // requested tag.
  flexible_type value = NA(GetParam());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(value.get_type(), GetParam());
  EXPECT_NE(err.find(std::string("NA is not available for ") + flex_type_enum_to_string(GetParam()) + " type\n"),
            std::string::npos);
  // find equal to rfind allows at most one [ERROR] tag in the captured output.
  EXPECT_EQ(err.find("[ERROR]"), err.rfind("[ERROR]"));
  if (GetParam() == flex_type_enum::LIST) {
    // For LIST, the returned value is an empty list.
    EXPECT_TRUE(value.get_list().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Types, MissingValueUnavailable,
                         ::testing::Values(flex_type_enum::LIST, flex_type_enum::DATETIME, flex_type_enum::IMAGE,
                                           flex_type_enum::UNDEFINED));

TEST(FlexibleType, TypeNames) {
  EXPECT_STREQ(flex_type_enum_to_string(flex_type_enum::FLOAT64), "float64");
  EXPECT_STREQ(flex_type_enum_to_string(flex_type_enum::IMAGE), "image");
  // The raw value 200, cast to the enum, is expected to map to "undefined".
  EXPECT_STREQ(flex_type_enum_to_string(static_cast<flex_type_enum>(200)), "undefined");
}

TEST(FlexibleType, ListConstructorGivesSeparateBoxes) {
  // The count constructor builds a list of three STRING elements, each with its own string box.
  // Writing to element 0 leaves element 1 empty, and the pointer check confirms the boxes are
  // distinct.
  flexible_type strings(3, flex_type_enum::STRING);
  ASSERT_EQ(strings.get_list().size(), 3u);
  strings.get_list()[0].get_string() = "changed";
  EXPECT_EQ(strings.get_list()[1].get_string(), "");
  EXPECT_NE(strings.get_list()[0].val.string, strings.get_list()[1].val.string);
  // A count of 0 gives an empty list whatever element tag is passed.
  EXPECT_TRUE(flexible_type(0, flex_type_enum::INT32).get_list().empty());
}

TEST(FlexibleType, CopiesShareTheBox) {
  flexible_type a(2, flex_type_enum::INT64);
  flexible_type b;
  // Assignment shares the list box, so the push through a shows in b and the size becomes 2 + 1 =
  // 3.
  b = a;
  EXPECT_EQ(a.val.list->refcount.load(), 2u);
  a.get_list().push_back(flexible_type(std::int64_t{7}));
  EXPECT_EQ(b.get_list().size(), 3u);
  a = a;
  EXPECT_EQ(a.val.list->refcount.load(), 2u);
  // Moving transfers a's reference without adding one. The count stays 2, held by moved and b, and
  // a becomes UNDEFINED.
  flexible_type moved(std::move(a));
  EXPECT_EQ(a.get_type(), flex_type_enum::UNDEFINED);
  EXPECT_EQ(moved.val.list->refcount.load(), 2u);
}

TEST(FlexibleType, AssigningAnElementOfItsOwnListIsSafe) {
  flexible_type outer(flex_list{flexible_type(flex_list{flexible_type(std::string("inner"))})});
  // The only reference to the outer box is `outer`; the element dies with it
  // unless the new reference is taken first.
  outer = outer.get_list()[0];
  // After the assignment, outer holds the inner list, whose single element is the string.
  ASSERT_EQ(outer.get_type(), flex_type_enum::LIST);
  EXPECT_EQ(outer.get_list()[0].get_string(), "inner");
}

}  // namespace
}  // namespace ruvo
