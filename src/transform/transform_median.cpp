// The median step: the middle value of each row across the input columns.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// Ascending, every NaN after every number: a strict weak order, which the
// plain less-than is not once a NaN takes part.
template <typename T>
bool nan_last_less(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
  }
  return a < b;
}

// (a + b) / 2; integers sum in a wider type, so the middle of two large values
// does not overflow, and the division truncates toward zero.
template <typename T>
T midpoint_of(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return (a + b) * T(0.5);
  } else if constexpr (std::is_same_v<T, int>) {
    return static_cast<T>((static_cast<long>(a) + static_cast<long>(b)) / 2);
  } else {
    return static_cast<T>((static_cast<__int128>(a) + static_cast<__int128>(b)) / 2);
  }
}

template <typename T, bool Odd>
TransformOp get_median_op_func(const std::vector<std::size_t>& inputs, std::size_t output) {
  return [inputs, output](RuvoFrame& frame, bool, bool, bool) {
    const std::size_t n = inputs.size();
    std::vector<const T*> columns;
    for (std::size_t input : inputs) columns.push_back(frame.columns[input].get<T>().data());
    std::vector<T>& out = frame.columns[output].get<T>();
    std::vector<T> row_values(n);
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      for (std::size_t i = 0; i < n; ++i) row_values[i] = columns[i][row];
      std::sort(row_values.begin(), row_values.end(), nan_last_less<T>);
      if constexpr (Odd) {
        out[row] = row_values[n / 2];
      } else {
        out[row] = midpoint_of(row_values[n / 2 - 1], row_values[n / 2]);
      }
    }
  };
}

}  // namespace

template <typename T>
TransformOp get_median_op_func_odd(const std::vector<std::size_t>& inputs, std::size_t output) {
  return get_median_op_func<T, true>(inputs, output);
}

template <typename T>
TransformOp get_median_op_func_even(const std::vector<std::size_t>& inputs, std::size_t output) {
  return get_median_op_func<T, false>(inputs, output);
}

template <>
Transform<16>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(16) {
  // With no input there is no middle value to take.
  if (!has_enough_columns(step, 1, 1, *this)) return;
  std::vector<std::size_t> inputs;
  for (const std::string& name : step.inputs()) inputs.push_back(column_map.at(name).second);
  const auto& output = column_map.at(step.outputs(0));
  const bool served = dispatch_type(NumericTypes{}, output.first, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (const std::string& name : step.inputs()) {
      const flex_type_enum type = column_map.at(name).first;
      if (type != output.first) {
        op = unsupported_op("median op reads every input as its output type " +
                            std::string(flex_type_enum_to_string(output.first)) + ", input " + name + " is " +
                            flex_type_enum_to_string(type));
        return;
      }
    }
    op = inputs.size() % 2 == 1 ? get_median_op_func_odd<T>(inputs, output.second)
                                : get_median_op_func_even<T>(inputs, output.second);
  });
  if (!served) {
    RUVO_LOG_ERROR << "median op is only for numerical types. not " << flex_type_enum_to_string(output.first);
    op = [](RuvoFrame&, bool, bool, bool) {};
  }
}

}  // namespace ruvo
