// Cell arithmetic of the arithmetic steps: numeric conversions, wrapping integer
// operations and divisions that never trap.
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

#include "flexible_type/flex_type_enum.hpp"

namespace ruvo {

// The column tag of a numeric cell type.
template <typename T>
constexpr flex_type_enum numeric_tag() {
  static_assert(std::is_same_v<T, int> || std::is_same_v<T, long> || std::is_same_v<T, float> ||
                    std::is_same_v<T, double>,
                "numeric cell types only");
  if constexpr (std::is_same_v<T, int>) {
    return flex_type_enum::INT32;
  } else if constexpr (std::is_same_v<T, long>) {
    return flex_type_enum::INT64;
  } else if constexpr (std::is_same_v<T, float>) {
    return flex_type_enum::FLOAT32;
  } else {
    return flex_type_enum::FLOAT64;
  }
}

// The missing value a kernel writes: the integer's smallest value, the quiet NaN.
template <typename T>
constexpr T missing_number() {
  if constexpr (std::is_floating_point_v<T>) {
    return std::numeric_limits<T>::quiet_NaN();
  } else {
    return std::numeric_limits<T>::min();
  }
}

// isunordered rather than value != value: GCC turns only the former into a
// vector select while floating-point exceptions are honoured (-ftrapping-math).
template <typename T>
bool is_missing_number(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isunordered(value, value);
  } else {
    return value == std::numeric_limits<T>::min();
  }
}

// Either operand missing, tested without a branch.
template <typename T>
bool either_missing(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isunordered(a, b);
  } else {
    return (a == std::numeric_limits<T>::min()) | (b == std::numeric_limits<T>::min());
  }
}

// a < b; for floats the quiet comparison, false when either is NaN (as <), which
// GCC can turn into a vector select.
template <typename T>
bool less_than(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isless(a, b);
  } else {
    return a < b;
  }
}

// A float truncated toward zero into an integer type; NaN, the infinities and
// values outside the target's range give its missing value.
template <typename To, typename From>
To truncate_to_integer(From value) {
  static_assert(std::is_floating_point_v<From> && std::is_integral_v<To>, "float to integer only");
  // The bounds are powers of two, exact in every float type.
  constexpr From lowest = static_cast<From>(std::numeric_limits<To>::min());
  const From whole = std::trunc(value);
  const bool fits = std::isgreaterequal(whole, lowest) && std::isless(whole, -lowest);
  // Converted only when it fits (no undefined behaviour), selected without a branch.
  const To converted = static_cast<To>(fits ? whole : From(0));
  return fits ? converted : missing_number<To>();
}

// One number as another numeric type: integers keep their low bits (two's
// complement), integers and wider floats round to nearest, floats to integers
// truncate (truncate_to_integer); a float NaN stays the same NaN. Missing
// integers are not treated apart.
template <typename To, typename From>
To convert_number(From value) {
  if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    return truncate_to_integer<To>(value);
  } else if constexpr (std::is_integral_v<From> && std::is_integral_v<To>) {
    return static_cast<To>(static_cast<std::make_unsigned_t<To>>(value));
  } else {
    return static_cast<To>(value);
  }
}

// Two's-complement sums, differences and products at the type's width.
template <typename T>
T wrapping_add(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

template <typename T>
T wrapping_subtract(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}

template <typename T>
T wrapping_multiply(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}

// The quotient truncated toward zero; a zero divisor, and the one quotient the
// type cannot hold (smallest value by -1), give the missing value.
template <typename T>
T integer_divide(T a, T b) {
  if (b == 0 || (b == -1 && a == std::numeric_limits<T>::min())) return missing_number<T>();
  return a / b;
}

// The three operations as types, wrapping for integers, so that row loops inline them.
struct Plus {
  template <typename T>
  T operator()(T a, T b) const {
    if constexpr (std::is_integral_v<T>) {
      return wrapping_add(a, b);
    } else {
      return a + b;
    }
  }
};

struct Minus {
  template <typename T>
  T operator()(T a, T b) const {
    if constexpr (std::is_integral_v<T>) {
      return wrapping_subtract(a, b);
    } else {
      return a - b;
    }
  }
};

struct Times {
  template <typename T>
  T operator()(T a, T b) const {
    if constexpr (std::is_integral_v<T>) {
      return wrapping_multiply(a, b);
    } else {
      return a * b;
    }
  }
};

}  // namespace ruvo
