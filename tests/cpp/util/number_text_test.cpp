// Tests of the cell texts: tables checked against numpy, and a libc cross-check of shortest digits.
#include "util/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

namespace ruvo::util {
namespace {

// One table row: an input and the exact text number_text must give for it.
struct DoubleCase {
  double value;
  std::string text;
};

struct FloatCase {
  float value;
  std::string text;
};

// Builds the long zero runs of positional texts, e.g. zeros(323) places the 5 of 5e-324 at its
// 324th decimal place.
std::string zeros(std::size_t count) { return std::string(count, '0'); }

// Expected texts were produced by hand with numpy 2.4:
//   numpy.format_float_positional(numpy.float64(x), unique=True, trim='0')
// The hexadecimal values are ones on which the fast shortest algorithm gives up.
const DoubleCase kDoubleCases[] = {
    {1.0, "1.0"},
    {0.5, "0.5"},
    {-3.0, "-3.0"},
    {100.0, "100.0"},
    {123.456, "123.456"},
    {1e20, "100000000000000000000.0"},
    {1e-7, "0.0000001"},
    {2.5e-5, "0.000025"},
    {0.1, "0.1"},
    {1.0 / 3.0, "0.3333333333333333"},
    {-2.0 / 3.0, "-0.6666666666666666"},
    {1.5, "1.5"},
    {150.0, "150.0"},
    {0.001, "0.001"},
    {1e16, "10000000000000000.0"},
    {1e22, "10000000000000000000000.0"},
    {1e23, "100000000000000000000000.0"},
    {9007199254740993.0, "9007199254740992.0"},
    {3.141592653589793, "3.141592653589793"},
    {0.30000000000000004, "0.30000000000000004"},
    {static_cast<double>(0.1f), "0.10000000149011612"},
    {5e-324, "0." + zeros(323) + "5"},
    {2.2250738585072014e-308, "0." + zeros(307) + "22250738585072014"},
    {-1e-300, "-0." + zeros(299) + "1"},
    {1.7976931348623157e308, "17976931348623157" + zeros(292) + ".0"},
    {1.5e300, "15" + zeros(299) + ".0"},
    {0x1.79c2f2357a3bap+55, "53165205877497300.0"},
    {0x1.7379359e7af6bp+265, "86027379396816670" + zeros(63) + ".0"},
    {0x1.eafd72055ff1cp-944, "0." + zeros(283) + "12897834307594129"},
    {-0x1.ee28928d6a814p-417, "-0." + zeros(125) + "57031934212439045"},
};

// Same tool with numpy.float32(x). The hexadecimal values defeat the fast algorithm.
const FloatCase kFloatCases[] = {
    {1.0f, "1.0"},
    {0.1f, "0.1"},
    {0.2f, "0.2"},
    {1.0f / 3.0f, "0.33333334"},
    {16777216.0f, "16777216.0"},
    {16777217.0f, "16777216.0"},
    {3.4028234663852886e38f, "34028235" + zeros(31) + ".0"},
    {1.401298464324817e-45f, "0." + zeros(44) + "1"},
    {1.1754943508222875e-38f, "0." + zeros(37) + "11754944"},
    {1e-10f, "0.0000000001"},
    {123.456f, "123.456"},
    {-2.5e-5f, "-0.000025"},
    {1e20f, "100000000000000000000.0"},
    {0x1.fa7f08p+26f, "132774940.0"},
    {0x1.651a12p+28f, "374448420.0"},
    {0x1.99c7e4p+20f, "1678462.2"},
    {-0x1.d0fa8ap+21f, "-3809105.2"},
};

class DoubleText : public testing::TestWithParam<DoubleCase> {};

// Each value must render exactly: shortest round-trip digits, always positional with no exponent,
// and ".0" after whole numbers.
TEST_P(DoubleText, MatchesNumpyShortestPositional) {
  EXPECT_EQ(number_text<double>(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, DoubleText, testing::ValuesIn(kDoubleCases));

class FloatText : public testing::TestWithParam<FloatCase> {};

// 16777217.0f already rounds to 16777216 when the literal is read, so both rows of the table
// expect the same text.
TEST_P(FloatText, MatchesNumpyShortestPositional) {
  EXPECT_EQ(number_text<float>(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, FloatText, testing::ValuesIn(kFloatCases));

// Zero loses its sign, NaN of either sign gives an empty text, and infinities are spelled out with
// their sign.
TEST(FloatingText, ZeroNanAndInfinity) {
  EXPECT_EQ(number_text<double>(0.0), "0.0");
  EXPECT_EQ(number_text<double>(-0.0), "0.0");
  EXPECT_EQ(number_text<float>(-0.0f), "0.0");
  EXPECT_EQ(number_text<double>(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(number_text<double>(-std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(number_text<float>(std::numeric_limits<float>::quiet_NaN()), "");
  EXPECT_EQ(number_text<double>(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(number_text<double>(-std::numeric_limits<double>::infinity()), "-Infinity");
  EXPECT_EQ(number_text<float>(std::numeric_limits<float>::infinity()), "Infinity");
  EXPECT_EQ(number_text<float>(-std::numeric_limits<float>::infinity()), "-Infinity");
}

// The minimum of each integer type stands for a missing value and renders empty; one above it
// still prints as a number.
TEST(IntegerText, DecimalAndMissingValue) {
  EXPECT_EQ(number_text<int>(-42), "-42");
  EXPECT_EQ(number_text<int>(0), "0");
  EXPECT_EQ(number_text<int>(std::numeric_limits<int>::max()), "2147483647");
  EXPECT_EQ(number_text<int>(-2147483647), "-2147483647");
  EXPECT_EQ(number_text<int>(std::numeric_limits<int>::min()), "");
  EXPECT_EQ(number_text<long>(20200131L), "20200131");
  EXPECT_EQ(number_text<long>(-9223372036854775807L), "-9223372036854775807");
  EXPECT_EQ(number_text<long>(std::numeric_limits<long>::min()), "");
}

// A signed char is read as a boolean: only 1 is "true", and every other byte, 2 and -128 included,
// is "false".
TEST(BoolText, OnlyOneIsTrue) {
  EXPECT_EQ(number_text<signed char>(1), "true");
  EXPECT_EQ(number_text<signed char>(0), "false");
  EXPECT_EQ(number_text<signed char>(-128), "false");
  EXPECT_EQ(number_text<signed char>(2), "false");
}

// The significant digits of a text, without sign, point or padding zeros.
std::string significant_digits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Leading zeros go first, then trailing: "-0.000025" gives "0000025" and then "25", "100.0"
  // gives "1000" and then "1". An all-zero text ends empty, because npos + 1 wraps to 0.
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// libc's correctly rounded digits of x, at the fewest that read back to x.
template <typename T>
std::string libc_shortest_digits(T value) {
  char buffer[64];
  // Precision p prints p + 1 significant digits, so this tries 1 to 17; the loop stops at the
  // first that reads back, and otherwise the buffer keeps the 17-digit text, enough for any
  // double.
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*e", precision, static_cast<double>(value));
    // Floats are read back with strtof so the comparison happens at float precision; strtod
    // followed by narrowing could round twice.
    const T back = std::is_same_v<T, float> ? static_cast<T>(std::strtof(buffer, nullptr))
                                            : static_cast<T>(std::strtod(buffer, nullptr));
    if (back == value) break;
  }
  // Keeps the part before the exponent, e.g. "1.25e+02" gives "1.25" and then the digits "125".
  return significant_digits(std::string(buffer, std::strchr(buffer, 'e')));
}

template <typename T, typename Bits>
void cross_check_with_libc(std::uint64_t seed, int samples) {
  std::mt19937_64 generator(seed);
  int checked = 0;
  while (checked < samples) {
    // Random bit patterns spread samples over every exponent, where random values of one range
    // would not.
    const Bits bits = static_cast<Bits>(generator());
    T value;
    std::memcpy(&value, &bits, sizeof value);
    // digits is 53 for double and 24 for float, so the mask covers the 52 or 23 stored fraction
    // bits.
    const Bits mantissa_mask = (Bits{1} << (std::numeric_limits<T>::digits - 1)) - 1;
    // A zero mantissa has an uneven rounding interval, where the fewest digits of
    // libc's correctly rounded output are not always the shortest round trip.
    if (!std::isfinite(value) || value == 0 || (bits & mantissa_mask) == 0) continue;
    ++checked;
    const std::string text = number_text<T>(value);
    // The text must stay positional even at extreme magnitudes.
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    const T back = std::is_same_v<T, float> ? static_cast<T>(std::strtof(text.c_str(), nullptr))
                                            : static_cast<T>(std::strtod(text.c_str(), nullptr));
    // The round trip is checked before the digits, so a failure tells a wrong value apart from a
    // text that is merely too long.
    ASSERT_EQ(back, value) << text;
    const std::string ours = significant_digits(text);
    const std::string reference = libc_shortest_digits(value);
    // Matching libc's fewest correctly rounded digits shows the text is both shortest and
    // correctly rounded.
    ASSERT_EQ(ours, reference) << text;
  }
}

// The fixed seed replays the same 20,000 samples on every run.
TEST(FloatingText, ShortestDigitsAgreeWithLibcOverRandomDoubles) {
  cross_check_with_libc<double, std::uint64_t>(20240611, 20000);
}

TEST(FloatingText, ShortestDigitsAgreeWithLibcOverRandomFloats) {
  cross_check_with_libc<float, std::uint32_t>(20240612, 20000);
}

}  // namespace
}  // namespace ruvo::util
