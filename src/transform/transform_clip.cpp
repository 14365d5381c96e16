// The clipping step: one numeric column held between a lower and an upper bound;
// contributions pass through unchanged.
#include <cstddef>
#include <string>

#include "transform/arithmetic.hpp"
#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

template <typename T>
TransformOp get_clip_func(std::size_t in, std::size_t out, T upper, T lower) {
  return [in, out, upper, lower](RuvoFrame& frame, bool, bool, bool) {
    const T* source = frame.columns[in].get<T>().data();
    T* target = frame.columns[out].get<T>().data();
    const std::size_t nrow = frame.nrow;
    // Lower bound first: with lower > upper everything not below lower becomes upper;
    // NaN fails both tests and stays.
    for (std::size_t row = 0; row < nrow; ++row) {
      const T x = source[row];
      target[row] = less_than(x, lower) ? lower : (less_than(upper, x) ? upper : x);
    }
  };
}

// The op for element type Type, whose cells both columns must hold.
template <flex_type_enum Type>
TransformOp clip_op(const std::pair<flex_type_enum, std::uint64_t>& input,
                    const std::pair<flex_type_enum, std::uint64_t>& output, cell_type_t<Type> upper,
                    cell_type_t<Type> lower) {
  if (input.first != Type || output.first != Type) {
    return unsupported_op(std::string("clip op with ") + flex_type_enum_to_string(Type) + " bounds cannot clip a " +
                          flex_type_enum_to_string(input.first) + " column into a " +
                          flex_type_enum_to_string(output.first) + " column");
  }
  return get_clip_func<cell_type_t<Type>>(input.second, output.second, upper, lower);
}

}  // namespace

template <>
Transform<23>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(23) {
  has_contrib = true;
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const auto& input = column_map.at(step.inputs(0));
  const auto& output = column_map.at(step.outputs(0));
  const spec::ClipOp& clip = step.clip_op();
  // The upper bound's kind chooses the type; a lower bound of another kind counts as 0.
  switch (clip.max_val_case()) {
    case spec::ClipOp::kInt32Max:
      op = clip_op<flex_type_enum::INT32>(input, output, clip.int32_max(),
                                          clip.min_val_case() == spec::ClipOp::kInt32Min ? clip.int32_min() : 0);
      break;
    case spec::ClipOp::kInt64Max:
      op = clip_op<flex_type_enum::INT64>(input, output, clip.int64_max(),
                                          clip.min_val_case() == spec::ClipOp::kInt64Min ? clip.int64_min() : 0);
      break;
    case spec::ClipOp::kFloat32Max:
      op = clip_op<flex_type_enum::FLOAT32>(
          input, output, clip.float32_max(),
          clip.min_val_case() == spec::ClipOp::kFloat32Min ? clip.float32_min() : 0.0f);
      break;
    case spec::ClipOp::kFloat64Max:
      op = clip_op<flex_type_enum::FLOAT64>(
          input, output, clip.float64_max(),
          clip.min_val_case() == spec::ClipOp::kFloat64Min ? clip.float64_min() : 0.0);
      break;
    default:
      RUVO_LOG_ERROR << "unknown min/max types: " << flex_type_enum_to_string(input.first);
      op = failing_op("unknown min/max");
  }
  contrib_op = copy_contrib_op(get_contrib_mapping(contrib_names, step.inputs(0), step.outputs(0), contrib_entries));
}

}  // namespace ruvo
