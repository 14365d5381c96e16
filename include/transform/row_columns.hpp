// The columns of a step that works across the cells of one row: input i paired
// with output i, all of the first input's type.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "transform/transform_base.hpp"

namespace ruvo {

struct RowColumns {
  std::vector<std::size_t> inputs;
  std::vector<std::size_t> outputs;  // every output name, also those past the inputs
  flex_type_enum type = flex_type_enum::UNDEFINED;  // the first input's
};

// Resolves every input, then every output name (absent names throw
// std::out_of_range("map::at")). False, with `transform.op` refusing the step,
// when there is no input or fewer outputs than inputs.
bool resolve_row_columns(const spec::Transformation& step, const ColumnMap& column_map, Transformbase& transform,
                         RowColumns& columns, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// The op refusing a step whose paired columns are not all of `columns.type`
// (the cells would be read as the wrong type), or an empty op when they are.
TransformOp refuse_mixed_types(const spec::Transformation& step, const ColumnMap& column_map,
                               const RowColumns& columns, const char* file = __builtin_FILE(),
                               int line = __builtin_LINE());

// Sets `transform.op` to `make(tag)` for the paired columns' type when Types
// holds it; otherwise, or when the columns mix types, to an op refusing the step
// (`unsupported` is the message for a type Types lacks).
template <typename Types, typename Make>
void build_row_op(const spec::Transformation& step, const ColumnMap& column_map, const RowColumns& columns,
                  Transformbase& transform, Types types, const std::string& unsupported, Make make,
                  const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  const bool served = dispatch_type(types, columns.type, [&](auto tag) { transform.op = make(tag); });
  if (!served) {
    transform.op = unsupported_op(unsupported, file, line);
  } else if (TransformOp refusal = refuse_mixed_types(step, column_map, columns, file, line)) {
    transform.op = std::move(refusal);
  }
}

// The cells of input j and of output j, as T, for each of the paired columns.
template <typename T>
void paired_cells(RuvoFrame& frame, const std::vector<std::size_t>& inputs, const std::vector<std::size_t>& outputs,
                  std::vector<T*>& in, std::vector<T*>& out) {
  in.resize(inputs.size());
  out.resize(inputs.size());
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    in[j] = frame.columns[inputs[j]].template get<T>().data();
    out[j] = frame.columns[outputs[j]].template get<T>().data();
  }
}

}  // namespace ruvo
