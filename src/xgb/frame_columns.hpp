// Resolving a call's frame column indices into typed cell pointers, checked once per call.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "flexible_type/ruvo_frame.hpp"
#include "xgb/booster.hpp"

namespace ruvo {

// Picks by size alone: any 4-byte T maps to FLOAT32, every other T to FLOAT64.
template <typename T>
constexpr flex_type_enum column_type_of() {
  return sizeof(T) == sizeof(float) ? flex_type_enum::FLOAT32 : flex_type_enum::FLOAT64;
}

// Checks index, then cell type, then length, throwing invalid_argument with the failing value; the
// pointer is into the column's vector and stays valid only while that vector is not reallocated.
template <typename T>
T* column_cells(const RuvoFrame& frame, std::size_t index) {
  if (index >= frame.columns.size())
    throw std::invalid_argument("column index " + std::to_string(index) +
                                " is outside the frame's " + std::to_string(frame.columns.size()) +
                                " columns");
  const flexible_col& column = frame.columns[index];
  if (column.type != column_type_of<T>())
    throw std::invalid_argument("column " + std::to_string(index) + " holds " +
                                flex_type_enum_to_string(column.type) + " cells, not " +
                                flex_type_enum_to_string(column_type_of<T>()));
  std::vector<T>& cells = column.get<T>();
  // Columns longer than nrow pass.
  if (cells.size() < frame.nrow)
    throw std::invalid_argument("column " + std::to_string(index) + " holds fewer cells than the " +
                                std::to_string(frame.nrow) + " rows of the frame");
  return cells.data();
}

// Cell pointers of the frame columns that one call reads and writes.
template <typename T>
struct FrameColumns {
  // Inputs, then outputs, are resolved in the order given, so pointer i belongs to the i-th listed
  // index; the first failing column throws and no object is built.
  FrameColumns(RuvoFrame& frame, const std::vector<std::size_t>& input_cols,
               const std::vector<std::size_t>& output_cols)
      : nrow(frame.nrow) {
    inputs.reserve(input_cols.size());
    for (std::size_t index : input_cols) inputs.push_back(column_cells<T>(frame, index));
    outputs.reserve(output_cols.size());
    for (std::size_t index : output_cols) outputs.push_back(column_cells<T>(frame, index));
  }

  // Both views point into this object's vectors and must not outlive it.
  FeatureColumns<T> input() const { return {inputs.data(), inputs.size(), nrow}; }
  OutputColumns<T> output() const { return {outputs.data(), outputs.size()}; }

  std::vector<const T*> inputs;
  std::vector<T*> outputs;
  std::size_t nrow;
};

}  // namespace ruvo
