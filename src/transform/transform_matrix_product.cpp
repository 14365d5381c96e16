// The matrix-product step: the row vector of the input columns times a stored
// matrix, one output column per matrix row.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "transform/block_dot.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// Outputs taken together by the blocked kernel, and rows kept in cache while they are.
constexpr std::size_t block_outputs = block_weights;
// Each tile of tile_rows rows is run through every output group in turn, so the same input rows
// are read again while they are still cached.
constexpr std::size_t tile_rows = 128;

// The type products and sums are formed in: the wider of the input and weight types.
template <typename In, typename W>
using wide_t = std::conditional_t<std::is_same_v<In, double> || std::is_same_v<W, double>, double, float>;

// acc + x * w formed in the wider type and stored back as W.
template <typename In, typename W>
W multiply_add(W acc, In x, W w) {
  using Wide = wide_t<In, W>;
  // The sum is rounded back to W at each step. With double inputs and float weights, each product
  // and sum is formed in double, but the running total is narrowed to float after every addition.
  return static_cast<W>(static_cast<Wide>(acc) + static_cast<Wide>(x) * static_cast<Wide>(w));
}

// Output by output over whole columns, as the row rule reads; a later output sees
// what an earlier one wrote when it is also an input.
template <typename In, typename W>
TransformOp get_columnwise_product(const std::vector<std::size_t>& inputs, const std::vector<std::size_t>& outputs,
                                   const std::vector<W>& matrix) {
  return [inputs, outputs, matrix](RuvoFrame& frame, bool, bool, bool) {
    const std::size_t n = inputs.size();
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      // Each output gets a fresh zeroed accumulator nrow long, and the output column is assigned
      // only after all n inputs are summed.
      std::vector<W> acc(frame.nrow, W(0));
      for (std::size_t i = 0; i < n; ++i) {
        const In* x = frame.columns[inputs[i]].get<In>().data();
        // The matrix is stored output by output, so the weight for output j and input i is at
        // j*n+i. With 3 inputs, output 1 and input 2 read matrix[5].
        const W w = matrix[j * n + i];
        for (std::size_t row = 0; row < frame.nrow; ++row) acc[row] = multiply_add(acc[row], x[row], w);
      }
      frame.columns[outputs[j]].get<W>() = std::move(acc);
    }
  };
}

// Inputs and weights of one type, no output among the inputs: four outputs and a
// block of rows at a time, with the same sums.
template <typename T>
TransformOp get_blocked_product(const std::vector<std::size_t>& inputs, const std::vector<std::size_t>& outputs,
                                const std::vector<T>& matrix) {
  constexpr std::size_t block_rows = Lanes<T>::block_rows;
  const std::size_t n = inputs.size();
  // Only whole groups are counted. With 10 outputs and block_outputs 4, groups is 2, covering
  // outputs 0 to 7, and outputs 8 and 9 are summed by the scalar loop below over every row.
  const std::size_t groups = outputs.size() / block_outputs;
  std::vector<T> packed(groups * n * block_outputs);  // group by group, input by input
  // The loop transposes each group so the block_outputs weights for one input sit side by side.
  // With n 3 and block_outputs 4, packed[6] is (0*3+1)*4+2 and takes matrix[7], which is
  // (0*4+2)*3+1: output 2's weight for input 1.
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < block_outputs; ++k) {
        packed[(g * n + i) * block_outputs + k] = matrix[(g * block_outputs + k) * n + i];
      }
    }
  }
  return [inputs, outputs, matrix, packed = std::move(packed), groups](RuvoFrame& frame, bool, bool, bool) {
    constexpr std::size_t block_rows = Lanes<T>::block_rows;
    const std::size_t n = inputs.size();
    const std::size_t nrow = frame.nrow;
    std::vector<const T*> columns;
    for (std::size_t input : inputs) columns.push_back(frame.columns[input].get<T>().data());
    std::vector<std::vector<T>> results(outputs.size(), std::vector<T>(nrow));
    // This counts the rows that fill whole blocks. With nrow 1000 and block_rows 16, blocked_rows
    // is 992 and rows 992 to 999 go to the tail loop.
    const std::size_t blocked_rows = nrow - nrow % block_rows;
    // Each multiply_block call leaves block_rows results per output of the group here, one output
    // after another, as the copy below reads them.
    T block[block_outputs * block_rows];
    for (std::size_t tile = 0; tile < blocked_rows; tile += tile_rows) {
      const std::size_t tile_end = std::min(tile + tile_rows, blocked_rows);
      for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t row = tile; row < tile_end; row += block_rows) {
          multiply_block<T>(columns, packed.data() + g * n * block_outputs, row, block);
          for (std::size_t k = 0; k < block_outputs; ++k) {
            std::memcpy(results[g * block_outputs + k].data() + row, block + k * block_rows, sizeof(T) * block_rows);
          }
        }
      }
    }
    // Outputs outside the groups, and the rows after the last whole block.
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      // Grouped outputs already hold the rows below blocked_rows, so they resume there. Ungrouped
      // outputs start at row 0 from their zeroed results.
      const std::size_t first_row = j < groups * block_outputs ? blocked_rows : 0;
      std::vector<T>& acc = results[j];
      for (std::size_t i = 0; i < n; ++i) {
        const T* x = columns[i];
        const T w = matrix[j * n + i];
        for (std::size_t row = first_row; row < nrow; ++row) acc[row] = acc[row] + x[row] * w;
      }
    }
    for (std::size_t j = 0; j < outputs.size(); ++j) frame.columns[outputs[j]].get<T>() = std::move(results[j]);
  };
}

// The blocked kernel reads every input before any output is written. If an output were also an
// input, a later output would miss the new values that the columnwise order gives it, so blocking
// is limited to the case with no overlap.
template <typename In, typename W>
TransformOp get_matrix_product_fun(const std::vector<std::size_t>& inputs, const std::vector<std::size_t>& outputs,
                                   const std::vector<W>& matrix) {
  bool output_is_input = false;
  for (std::size_t output : outputs) {
    for (std::size_t input : inputs) output_is_input = output_is_input || output == input;
  }
  if constexpr (std::is_same_v<In, W>) {
    if (!output_is_input) return get_blocked_product<W>(inputs, outputs, matrix);
  }
  return get_columnwise_product<In, W>(inputs, outputs, matrix);
}

template <typename W>
void build_matrix_product(Transformbase& transform, const spec::Transformation& step, const ArchiveFiles& files,
                          const ColumnMap& column_map, const std::vector<std::size_t>& inputs,
                          const std::vector<std::size_t>& outputs, flex_type_enum weight_type) {
  using Array = std::conditional_t<std::is_same_v<W, float>, spec::Float32Array, spec::Float64Array>;
  const std::string& entry = step.matrix_product_op().matrix_data().file_name();
  const Array array = util::parse_entry<Array>(files, entry);
  const std::size_t needed = outputs.size() * inputs.size();
  // Having fewer values than outputs times inputs is a load error. Extra values are copied, but
  // they are never read, since every index used is below needed.
  if (static_cast<std::size_t>(array.values_size()) < needed) {
    load_error("matrix_product_op: matrix_data " + entry + " holds " + std::to_string(array.values_size()) +
               " values, " + std::to_string(outputs.size()) + " outputs times " + std::to_string(inputs.size()) +
               " inputs need " + std::to_string(needed));
  }
  const std::vector<W> matrix(array.values().begin(), array.values().end());
  // The first input's type decides In. With no inputs, FLOAT64 only serves to pick a type.
  const flex_type_enum in_type = inputs.empty() ? flex_type_enum::FLOAT64 : column_map.at(step.inputs(0)).first;
  const bool served = dispatch_type(NumericTypes{}, in_type, [&](auto tag) {
    using In = typename decltype(tag)::type;
    // Every input must share the first input's type and every output must have the weight type. A
    // mismatch installs an unsupported op and returns before any product is built.
    for (const std::string& name : step.inputs()) {
      if (column_map.at(name).first != in_type) {
        transform.op = unsupported_op("matrix product reads every input as " +
                                      std::string(flex_type_enum_to_string(in_type)) + ", input " + name + " is " +
                                      flex_type_enum_to_string(column_map.at(name).first));
        return;
      }
    }
    for (const std::string& name : step.outputs()) {
      if (column_map.at(name).first != weight_type) {
        transform.op = unsupported_op("matrix product writes " + std::string(flex_type_enum_to_string(weight_type)) +
                                      " outputs, output " + name + " is " +
                                      flex_type_enum_to_string(column_map.at(name).first));
        return;
      }
    }
    transform.op = get_matrix_product_fun<In, W>(inputs, outputs, matrix);
  });
  if (!served) {
    transform.op = unsupported_op(std::string("matrix product is only for numerical types. not ") +
                                  flex_type_enum_to_string(in_type));
  }
}

}  // namespace

// Names are resolved to column indices, then float or double weights are chosen from the stored
// matrix's data type. Any other type leaves an unsupported op.
template <>
Transform<25>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(25) {
  std::vector<std::size_t> inputs;
  std::vector<std::size_t> outputs;
  for (const std::string& name : step.inputs()) inputs.push_back(column_map.at(name).second);
  for (const std::string& name : step.outputs()) outputs.push_back(column_map.at(name).second);
  switch (step.matrix_product_op().matrix_data().data_type()) {
    case spec::FLOAT32:
      build_matrix_product<float>(*this, step, files, column_map, inputs, outputs, flex_type_enum::FLOAT32);
      break;
    case spec::FLOAT64:
      build_matrix_product<double>(*this, step, files, column_map, inputs, outputs, flex_type_enum::FLOAT64);
      break;
    default:
      op = unsupported_op("unknown matrix type");
  }
}

}  // namespace ruvo
