// Texts of bool, integer and floating-point cells: shortest digits, positional notation.
#include "util/number_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <double-conversion/double-to-string.h>
#include <double-conversion/fast-dtoa.h>
#include <double-conversion/utils.h>

namespace ruvo::util {
namespace {

constexpr int kDigitBufferSize = 100;

// Writes the magnitude 0.d1...dn x 10^point positionally, never with an exponent.
std::string place_point(const char* digits, int length, int point, bool negative) {
  std::string text;
  text.reserve(static_cast<std::size_t>(point > 0 ? std::max(length, point) + 3
                                                  : length - point + 3));
  if (negative) text.push_back('-');
  if (point <= 0) {
    text.append("0.");
    text.append(static_cast<std::size_t>(-point), '0');
    text.append(digits, static_cast<std::size_t>(length));
  } else if (length <= point) {
    text.append(digits, static_cast<std::size_t>(length));
    text.append(static_cast<std::size_t>(point - length), '0');
    text.append(".0");
  } else {
    text.append(digits, static_cast<std::size_t>(point));
    text.push_back('.');
    text.append(digits + point, static_cast<std::size_t>(length - point));
  }
  return text;
}

// The library's own text for a value the shortest digits cannot describe.
std::string library_text(double value) {
  char buffer[32];
  double_conversion::StringBuilder builder(buffer, sizeof buffer);
  double_conversion::DoubleToStringConverter::EcmaScriptConverter().ToShortest(value, &builder);
  return builder.Finalize();
}

// `single` selects the shortest digits that read back to the same float32.
std::string floating_text(double value, bool single) {
  if (std::isnan(value)) return std::string();
  if (value == 0) return "0.0";
  if (std::isinf(value)) return library_text(value);
  const double magnitude = std::fabs(value);
  char digits[kDigitBufferSize];
  int length = 0;
  int point = 0;
  const bool complete = double_conversion::FastDtoa(
      magnitude,
      single ? double_conversion::FAST_DTOA_SHORTEST_SINGLE : double_conversion::FAST_DTOA_SHORTEST,
      0, double_conversion::Vector<char>(digits, kDigitBufferSize), &length, &point);
  if (!complete) {
    // The fast algorithm gave up on this value; the library's exact shortest
    // conversion yields the digits the fast one would have, had it succeeded.
    bool sign = false;
    double_conversion::DoubleToStringConverter::DoubleToAscii(
        magnitude,
        single ? double_conversion::DoubleToStringConverter::SHORTEST_SINGLE
               : double_conversion::DoubleToStringConverter::SHORTEST,
        0, digits, kDigitBufferSize, &sign, &length, &point);
  }
  return place_point(digits, length, point, value < 0);
}

template <typename T>
std::string integer_text(T value) {
  if (value == std::numeric_limits<T>::min()) return std::string();
  return std::to_string(value);
}

}  // namespace

template <>
std::string number_text<signed char>(signed char value) {
  return value == 1 ? "true" : "false";
}

template <>
std::string number_text<int>(int value) {
  return integer_text(value);
}

template <>
std::string number_text<long>(long value) {
  return integer_text(value);
}

template <>
std::string number_text<float>(float value) {
  return floating_text(value, true);
}

template <>
std::string number_text<double>(double value) {
  return floating_text(value, false);
}

}  // namespace ruvo::util
