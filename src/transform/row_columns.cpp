// Paired columns of the steps that work across one row.
#include "transform/row_columns.hpp"

namespace ruvo {

// After has_enough_columns accepts the step, this appends the column of each input, then of each
// output, from column_map in step order. It takes the cell type from the first input.
// column_map.at throws on an unknown name.
bool resolve_row_columns(const spec::Transformation& step, const ColumnMap& column_map, Transformbase& transform,
                         RowColumns& columns, const char* file, int line) {
  if (!has_enough_columns(step, 1, step.inputs_size(), transform, file, line)) return false;
  for (const std::string& name : step.inputs()) columns.inputs.push_back(column_map.at(name).second);
  for (const std::string& name : step.outputs()) columns.outputs.push_back(column_map.at(name).second);
  columns.type = column_map.at(step.inputs(0)).first;
  return true;
}

// For each input index i, it checks inputs(i) and outputs(i) against columns.type. The step
// therefore needs at least as many outputs as inputs. It returns an op reporting the first
// mismatching column, or an empty TransformOp when all match.
TransformOp refuse_mixed_types(const spec::Transformation& step, const ColumnMap& column_map,
                               const RowColumns& columns, const char* file, int line) {
  for (int i = 0; i < step.inputs_size(); ++i) {
    for (const std::string* name : {&step.inputs(i), &step.outputs(i)}) {
      const flex_type_enum type = column_map.at(*name).first;
      if (type == columns.type) continue;
      const char* kind = transform_kind_name(static_cast<std::uint32_t>(step.Type_case()));
      return unsupported_op(std::string(kind) + " needs every column of type " +
                                flex_type_enum_to_string(columns.type) + ", column " + *name + " is " +
                                flex_type_enum_to_string(type),
                            file, line);
    }
  }
  return TransformOp();
}

}  // namespace ruvo
