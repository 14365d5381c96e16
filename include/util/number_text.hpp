// Texts of bool, integer and floating-point cells as the string conversion writes them.
#pragma once

#include <string>

namespace ruvo::util {

// The text of one cell of element type T: signed char (bool), int, long, float or
// double; no other instance exists.
//   bool: "true" for exactly 1, "false" for anything else, the missing value included;
//   int, long: decimal digits, and the empty string for the type's missing value;
//   float, double: the shortest digits that read back to the same value of T, written
//     positionally with a point and a digit on each side ("1.0", "0.0000001",
//     "100000000000000000000.0"); zero of either sign gives "0.0", NaN the empty
//     string, infinities "Infinity" and "-Infinity".
template <typename T>
std::string number_text(T value);

template <> std::string number_text<signed char>(signed char value);
template <> std::string number_text<int>(int value);
template <> std::string number_text<long>(long value);
template <> std::string number_text<float>(float value);
template <> std::string number_text<double>(double value);

}  // namespace ruvo::util
