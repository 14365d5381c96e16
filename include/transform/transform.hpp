// Missing cells, element casts between cell types, row loops over typed columns,
// and the contribution columns that one-input steps carry through casts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "transform/transform_base.hpp"

namespace ruvo {

// The cell types a step can copy unchanged (every tag with cells but image).
using CopyableTypes = flex_types<flex_type_enum::BOOL, flex_type_enum::INT32, flex_type_enum::INT64,
                                 flex_type_enum::FLOAT32, flex_type_enum::FLOAT64, flex_type_enum::STRING,
                                 flex_type_enum::DATETIME>;

// The missing value of a cell type: bool -128, integers their smallest value,
// floats the quiet NaN, strings the empty string.
template <typename T>
T missing_cell() {
  if constexpr (std::is_floating_point_v<T>) {
    return std::numeric_limits<T>::quiet_NaN();
  } else if constexpr (std::is_integral_v<T>) {
    return std::numeric_limits<T>::min();
  } else {
    static_assert(std::is_same_v<T, std::string>, "no missing value for this cell type");
    return T();
  }
}

// A datetime has no missing value of its own: a time before 1970-01-01 00:00:00
// UTC counts as missing, and the one written is the UTC time of the instant -1.
const tm& missing_datetime();

// True for a cell holding its type's missing value; floats test every NaN.
template <typename T>
bool is_missing_cell(const T& value) {
  if constexpr (std::is_floating_point_v<T>) {
    return value != value;
  } else if constexpr (std::is_integral_v<T>) {
    return value == std::numeric_limits<T>::min();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.empty();
  } else {
    static_assert(std::is_same_v<T, tm>, "no missing value for this cell type");
    tm copy = value;
    return timegm(&copy) < 0;
  }
}

// One cell of a bool or numeric type as another numeric type. Missing stays
// missing (any NaN becomes the quiet NaN); integers narrow to their low bits;
// floats truncate toward zero, and one whose truncation does not fit the
// integer target becomes the target's missing value.
template <typename From, typename To>
To cast_cell(From value) {
  static_assert(std::is_arithmetic_v<From> && std::is_arithmetic_v<To>, "numeric cells only");
  if (is_missing_cell(value)) return missing_cell<To>();
  if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    const From whole = std::trunc(value);
    // Both bounds are powers of two, exact in every float type.
    const From lowest = static_cast<From>(std::numeric_limits<To>::min());
    if (!(whole >= lowest && whole < -lowest)) return missing_cell<To>();
    return static_cast<To>(whole);
  } else {
    return static_cast<To>(value);
  }
}

// Writes fn(in[r]) into out[r] for every row r below nrow; In and Out are the
// cell types of the two columns' tags.
template <typename In, typename Out, typename Fn>
void transform_cells(const flexible_col& in, const flexible_col& out, std::size_t nrow, Fn&& fn) {
  std::vector<In>& source = in.get<In>();
  std::vector<Out>& target = out.get<Out>();
  for (std::size_t row = 0; row < nrow; ++row) target[row] = fn(source[row]);
}

// Copies the first nrow cells of `in` into `out`, both of cell type T.
template <typename T>
void copy_cells(const flexible_col& in, const flexible_col& out, std::size_t nrow) {
  if (in.storage == out.storage) return;
  std::copy_n(in.get<T>().begin(), nrow, out.get<T>().begin());
}

// The op copying the column at index `in` into the column at index `out`.
template <typename T>
TransformOp get_copy_func(std::size_t in, std::size_t out) {
  return [in, out](RuvoFrame& frame, bool, bool, bool) {
    copy_cells<T>(frame.columns[in], frame.columns[out], frame.nrow);
  };
}

// Runs every op in order with the same frame and flags.
TransformOp get_multi_copy_func(const std::vector<TransformOp>& ops);

// The contribution op of a one-input step that converts what it carries: for
// each entry, a new column of type `target` (undefined: the source column's own
// type) holding the cast_cell of every source cell. Every source is read before
// any column is appended. Entries mapped onto original features are skipped
// unless contribs_original is set. A source or target type that is not numeric
// writes an ERROR line and throws std::runtime_error("invalid cast").
TransformOp cast_contrib_op(ContribMapping mapping, flex_type_enum target);

}  // namespace ruvo
