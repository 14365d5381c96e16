// The moment step: the central moment of a given order of each row across the input columns.
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "transform/transform_kinds.hpp"

namespace ruvo {

template <typename T>
TransformOp get_moment_op_func(const std::vector<std::size_t>& inputs, std::size_t output, int order) {
  // The zeroth central moment is always 1 and the first is always 0, so these orders write a
  // constant and never read an input.
  if (order == 0 || order == 1) {
    const T constant = order == 0 ? T(1) : T(0);
    return [output, constant](RuvoFrame& frame, bool, bool, bool) {
      std::vector<T>& out = frame.columns[output].get<T>();
      for (std::size_t row = 0; row < frame.nrow; ++row) out[row] = constant;
    };
  }
  // Other orders take the population moment: (x - mean)^order averaged over the row's cells,
  // divided by the count, not count minus one. For example, inputs 1, 2 and 3 at order 2 give mean
  // 2, squared differences 1, 0 and 1, and a result of 2/3.
  return [inputs, output, order](RuvoFrame& frame, bool, bool, bool) {
    std::vector<const T*> columns;
    for (std::size_t input : inputs) columns.push_back(frame.columns[input].get<T>().data());
    std::vector<T>& out = frame.columns[output].get<T>();
    const T count = static_cast<T>(columns.size());
    const double power = order;
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      T sum = 0;
      for (const T* column : columns) sum += column[row];
      const T mean = sum / count;
      T moment = 0;
      for (const T* column : columns) {
        const T difference = column[row] - mean;
        // Each power is taken in double and narrowed to T before it is added, so float32 sums
        // still accumulate in float.
        moment += static_cast<T>(std::pow(static_cast<double>(difference), power));
      }
      out[row] = moment / count;
    }
  };
}

template <>
Transform<18>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(18) {
  if (!has_enough_columns(step, 0, 1, *this)) return;
  std::vector<std::size_t> inputs;
  for (const std::string& name : step.inputs()) inputs.push_back(column_map.at(name).second);
  const auto& output = column_map.at(step.outputs(0));
  // The order reaches std::pow unchanged for every order other than 0 or 1.
  const int order = step.moment_op().order();
  // Only float32 and float64 outputs are served. Any other type falls through to the unsupported
  // op below.
  const bool served = dispatch_type(FloatTypes{}, output.first, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Orders 0 and 1 read no input.
    for (int i = 0; order != 0 && order != 1 && i < step.inputs_size(); ++i) {
      const flex_type_enum type = column_map.at(step.inputs(i)).first;
      if (type != output.first) {
        op = unsupported_op("moment reads every input as its output type " +
                            std::string(flex_type_enum_to_string(output.first)) + ", input " + step.inputs(i) +
                            " is " + flex_type_enum_to_string(type));
        return;
      }
    }
    op = get_moment_op_func<T>(inputs, output.second, order);
  });
  if (!served) {
    op = unsupported_op(std::string("moment is only for float32/float64 types. not ") +
                        flex_type_enum_to_string(output.first));
  }
}

}  // namespace ruvo
