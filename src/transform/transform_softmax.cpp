// The softmax step: e^x_j / sum of e^x over the cells of one row, for N float
// columns into N float columns; contributions pass on unchanged, pair by pair.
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

inline float exp_of(float x) { return ::expf(x); }
inline double exp_of(double x) { return ::exp(x); }

// Output j of a row is written before input j + 1 is read, and the division
// happens in place, so an output may name an input.
template <typename T>
TransformOp get_softmax_func(std::vector<std::size_t> inputs, std::vector<std::size_t> outputs) {
  outputs.resize(inputs.size());
  return [inputs = std::move(inputs), outputs = std::move(outputs)](RuvoFrame& frame, bool, bool, bool) {
    const std::size_t count = inputs.size();
    std::vector<T*> in;
    std::vector<T*> out;
    paired_cells(frame, inputs, outputs, in, out);
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      // A NaN never replaces the maximum; a NaN first cell stays it.
      T maximum = in[0][row];
      for (std::size_t j = 1; j < count; ++j) {
        if (in[j][row] > maximum) maximum = in[j][row];
      }
      T sum = 0;
      for (std::size_t j = 0; j < count; ++j) {
        const T e = exp_of(static_cast<T>(in[j][row] - maximum));
        sum = sum + e;
        out[j][row] = e;
      }
      for (std::size_t j = 0; j < count; ++j) out[j][row] = out[j][row] / sum;
    }
  };
}

}  // namespace

template <>
Transform<14>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(14) {
  has_contrib = true;
  RowColumns columns;
  if (!resolve_row_columns(step, column_map, *this, columns)) return;
  ContribMapping mapping;
  for (int i = 0; i < step.inputs_size(); ++i) {
    // A later pair giving the same name and flags takes the entry over.
    for (auto& [entry, source] : get_contrib_mapping(contrib_names, step.inputs(i), step.outputs(i), contrib_entries)) {
      mapping[entry] = std::move(source);
    }
  }
  contrib_op = copy_contrib_op(std::move(mapping));
  build_row_op(step, column_map, columns, *this, FloatTypes{}, "softmax op is only for float32/float64 types",
               [&](auto tag) {
                 return get_softmax_func<typename decltype(tag)::type>(columns.inputs, columns.outputs);
               });
}

}  // namespace ruvo
