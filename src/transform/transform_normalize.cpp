// The normalize step: the cells of one row over N float columns divided by the
// row's L1, L2 or largest absolute value.
#include <math.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "transform/row_columns.hpp"
#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo {

namespace {

struct L1Norm {
  template <typename T>
  static T add(T sum, T x) { return ::fabs(x) + sum; }
  template <typename T>
  static T finish(T sum) { return sum; }
};

// float32 squares and sums are taken in double and narrowed after every addition.
struct L2Norm {
  static float add(float sum, float x) {
    return static_cast<float>(static_cast<double>(x) * static_cast<double>(x) + static_cast<double>(sum));
  }
  static double add(double sum, double x) { return sum + x * x; }
  static float finish(float sum) { return ::sqrtf(sum); }
  static double finish(double sum) { return ::sqrt(sum); }
};

// A NaN never becomes the maximum.
struct MaxNorm {
  template <typename T>
  static T add(T maximum, T x) { return ::fabs(x) > maximum ? static_cast<T>(::fabs(x)) : maximum; }
  template <typename T>
  static T finish(T maximum) { return maximum; }
};

// The norm is complete before the row's first output is written, and each
// division reads its input just before writing its output, so an output may
// name an input.
template <typename T, typename Norm>
TransformOp get_norm_func(std::vector<std::size_t> inputs, std::vector<std::size_t> outputs) {
  outputs.resize(inputs.size());
  return [inputs = std::move(inputs), outputs = std::move(outputs)](RuvoFrame& frame, bool, bool, bool) {
    const std::size_t count = inputs.size();
    std::vector<T*> in;
    std::vector<T*> out;
    paired_cells(frame, inputs, outputs, in, out);
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      T sum = 0;
      for (std::size_t j = 0; j < count; ++j) sum = Norm::add(sum, in[j][row]);
      const T norm = Norm::finish(sum);
      if (norm == 0) {
        for (std::size_t j = 0; j < count; ++j) out[j][row] = 0;
      } else {
        for (std::size_t j = 0; j < count; ++j) out[j][row] = in[j][row] / norm;
      }
    }
  };
}

template <typename T>
TransformOp get_norm_func(std::vector<std::size_t> inputs, std::vector<std::size_t> outputs, spec::NormType type) {
  switch (type) {
    case spec::L1_NORM: return get_norm_func<T, L1Norm>(std::move(inputs), std::move(outputs));
    case spec::L2_NORM: return get_norm_func<T, L2Norm>(std::move(inputs), std::move(outputs));
    case spec::MAX_NORM: return get_norm_func<T, MaxNorm>(std::move(inputs), std::move(outputs));
    default: return unsupported_op("unknown norm types");
  }
}

}  // namespace

template <>
Transform<19>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(19) {
  RowColumns columns;
  if (!resolve_row_columns(step, column_map, *this, columns)) return;
  build_row_op(step, column_map, columns, *this, FloatTypes{},
               std::string("normalize is only for float32/float64 types. not ") +
                   flex_type_enum_to_string(columns.type),
               [&](auto tag) {
                 return get_norm_func<typename decltype(tag)::type>(columns.inputs, columns.outputs,
                                                                    step.normalize_op().type());
               });
}

}  // namespace ruvo
