// The new-column step: one column filled with a constant; for contributions it
// acts as a model whose whole prediction is its bias.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo {

namespace {

template <typename T>
TransformOp get_new_col_op_func(std::size_t column, T value) {
  // The value is written into every cell the column already holds, and the column's length stays
  // the same.
  return [column, value](RuvoFrame& frame, bool, bool, bool) {
    std::vector<T>& cells = frame.columns[column].get<T>();
    std::fill(cells.begin(), cells.end(), value);
  };
}

// Appends a zero column of `type` per name, bias name first, then fills the bias column.
template <typename T>
TransformOp new_col_contrib_op(std::vector<std::string> names, flex_type_enum type, T value) {
  // One column of the fill type is appended per name, and only the first, the bias column, is
  // filled. Every feature contribution stays zero, so the contributions add up to the fill value.
  return [names = std::move(names), type, value](RuvoFrame& frame, bool, bool, bool) {
    frame.append(names, type);
    // contribution_names always puts the bias name first, so front() is the bias column.
    std::vector<T>& bias = frame.at(names.front()).get<T>();
    std::fill(bias.begin(), bias.end(), value);
  };
}

// "contrib_bias\t<output>", then "contrib_<feature>\t<output>" for every
// transformed feature (the features when nothing is transformed).
std::vector<std::string> contribution_names(const std::string& output, const spec::Pipeline* pipeline) {
  std::vector<std::string> names{"contrib_bias\t" + output};
  // Without a pipeline, only the bias column is named.
  if (pipeline == nullptr) return names;
  // The transformed frame is used whenever it has at least one column; otherwise the features are
  // used.
  const spec::Frame& features =
      pipeline->transformed().columns_size() > 0 ? pipeline->transformed() : pipeline->features();
  for (const spec::Column& column : features.columns()) names.push_back("contrib_" + column.name() + "\t" + output);
  return names;
}

}  // namespace

template <>
Transform<33>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline* pipeline)
    : Transformbase(33) {
  // has_contrib is set before the column check, so the step reports contributions even when that
  // check fails and returns.
  has_contrib = true;
  if (!has_enough_columns(step, 0, 1, *this)) return;
  const flex_type_enum output_type = column_map.at(step.outputs(0)).first;
  const std::size_t out = column_map.at(step.outputs(0)).second;
  const spec::NewColumnOp& fill = step.new_col_op();
  std::vector<std::string> names = contribution_names(step.outputs(0), pipeline);
  for (const std::string& name : names) contrib_entries.emplace_back(name, ShapleyTransform{1, 0});
  // install moves names into contrib_op, so it can be called only once; the switch calls it in at
  // most one case.
  const auto install = [&](auto tag, auto value) {
    using T = typename decltype(tag)::type;
    constexpr flex_type_enum type = decltype(tag)::value;
    // The fill writes the output's cells as the fill value's type.
    op = output_type == type ? get_new_col_op_func<T>(out, static_cast<T>(value))
                             : unsupported_op(std::string("new column fill value of type ") +
                                              flex_type_enum_to_string(type) + " cannot fill a " +
                                              flex_type_enum_to_string(output_type) + " column");
    // The contribution op is installed even when the fill type does not match the output, since it
    // appends columns of its own type.
    contrib_op = new_col_contrib_op<T>(std::move(names), type, static_cast<T>(value));
  };
  // The fill value's case picks the type. When no fill value is set, it is a fatal error.
  switch (fill.fill_value_case()) {
    case spec::NewColumnOp::kInt32FillValue:
      install(type_tag<flex_type_enum::INT32>{}, fill.int32_fill_value());
      break;
    case spec::NewColumnOp::kInt64FillValue:
      install(type_tag<flex_type_enum::INT64>{}, fill.int64_fill_value());
      break;
    case spec::NewColumnOp::kFloat32FillValue:
      install(type_tag<flex_type_enum::FLOAT32>{}, fill.float32_fill_value());
      break;
    case spec::NewColumnOp::kFloat64FillValue:
      install(type_tag<flex_type_enum::FLOAT64>{}, fill.float64_fill_value());
      break;
    default:
      fatal_error("unknown fill value type");
  }
}

}  // namespace ruvo
