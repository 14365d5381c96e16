// The fill-missing step: a column copied with every missing cell replaced by a constant.
#include <cstddef>
#include <string>
#include <utility>

#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// When in and out are the same column, only missing cells are written. Otherwise every row of the
// target is written: the replacement value where the source cell is missing, the source cell where
// it is present.
template <typename T>
TransformOp get_fillna_func(std::size_t in, std::size_t out, const T& value) {
  return [in, out, value](RuvoFrame& frame, bool, bool, bool) {
    // Both columns are read as vector<T>. fill_op only builds this operation when both column
    // types equal the replacement's type.
    std::vector<T>& source = frame.columns[in].get<T>();
    std::vector<T>& target = frame.columns[out].get<T>();
    // The loop runs to frame.nrow, so both columns must hold at least nrow cells.
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      if (is_missing_cell(source[row])) {
        target[row] = value;
      } else if (in != out) {
        target[row] = source[row];
      }
    }
  };
}

// The replacement's type must be the type of both columns, whose cells the
// operation reads and writes as that type.
template <flex_type_enum Type>
TransformOp fill_op(const std::pair<flex_type_enum, std::uint64_t>& input,
                    const std::pair<flex_type_enum, std::uint64_t>& output, const cell_type_t<Type>& value) {
  // A mismatch yields an unsupported operation naming all three types. For example, an INT32
  // replacement on a FLOAT64 input produces that message instead of a fill.
  if (input.first != Type || output.first != Type) {
    return unsupported_op(std::string("fill na value of type ") + flex_type_enum_to_string(Type) +
                          " cannot fill a " + flex_type_enum_to_string(input.first) + " column into a " +
                          flex_type_enum_to_string(output.first) + " column");
  }
  return get_fillna_func<cell_type_t<Type>>(input.second, output.second, value);
}

}  // namespace

// Fill-missing needs one input and one output. The replacement's set field picks the cell type the
// fill uses.
template <>
Transform<21>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(21) {
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const auto& input = column_map.at(step.inputs(0));
  const auto& output = column_map.at(step.outputs(0));
  const spec::FillNaOp& fill = step.fill_na_op();
  switch (fill.Replacement_case()) {
    case spec::FillNaOp::kInt32Replacement:
      op = fill_op<flex_type_enum::INT32>(input, output, fill.int32_replacement());
      break;
    case spec::FillNaOp::kInt64Replacement:
      op = fill_op<flex_type_enum::INT64>(input, output, fill.int64_replacement());
      break;
    case spec::FillNaOp::kFloat32Replacement:
      op = fill_op<flex_type_enum::FLOAT32>(input, output, fill.float32_replacement());
      break;
    case spec::FillNaOp::kFloat64Replacement:
      op = fill_op<flex_type_enum::FLOAT64>(input, output, fill.float64_replacement());
      break;
    case spec::FillNaOp::kStringReplacement:
      op = fill_op<flex_type_enum::STRING>(input, output, fill.string_replacement());
      break;
    case spec::FillNaOp::kBoolReplacement:
      // The bool replacement is passed on as 1 or 0.
      op = fill_op<flex_type_enum::BOOL>(input, output, fill.bool_replacement() ? 1 : 0);
      break;
    // This is also reached when no replacement is set. The step then logs and installs a failing
    // operation.
    default:
      RUVO_LOG_ERROR << "unknown fill na value type: " << flex_type_enum_to_string(input.first)
                     << static_cast<int>(fill.Replacement_case());
      op = failing_op("unknown fill na value typ");
  }
}

}  // namespace ruvo
