// The value replacement step: cells found among the keys of a table read from
// the archive are written as their values, every other cell is copied.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"
#include "util/archive.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

using ReplaceTypes = flex_types<flex_type_enum::INT32, flex_type_enum::INT64, flex_type_enum::FLOAT32,
                                flex_type_enum::FLOAT64, flex_type_enum::STRING>;

// There is no primary definition, so a cell type without a specialisation below fails to compile.
template <typename T> struct array_of;
template <> struct array_of<int> { using type = spec::Int32Array; };
template <> struct array_of<long> { using type = spec::Int64Array; };
template <> struct array_of<float> { using type = spec::Float32Array; };
template <> struct array_of<double> { using type = spec::Float64Array; };
template <> struct array_of<std::string> { using type = spec::StrArray; };

// NaN has no place in an ordered table: one NaN entry, kept apart, matches every NaN.
template <typename T>
struct ReplaceTable {
  // Ordered by operator<. For floats this means 0.0 and -0.0 are one key: a table entry for 0.0
  // also matches a -0.0 cell.
  std::map<T, T> values;
  // Set only by a NaN key. Empty means NaN cells are copied unchanged.
  std::optional<T> nan_value;

  // For a given key, the last call wins, both in the map and in the NaN slot.
  void set(const T& key, const T& value) {
    if constexpr (std::is_floating_point_v<T>) {
      // key != key holds only for NaN.
      if (key != key) {
        nan_value = value;
        return;
      }
    }
    values[key] = value;
  }

  // Returns a pointer into the table, or null when there is no match. The pointer stays valid as
  // long as the table does.
  const T* find(const T& key) const {
    if constexpr (std::is_floating_point_v<T>) {
      if (key != key) return nan_value ? &*nan_value : nullptr;
    }
    const auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
  }
};

// The table is moved into the op, so each op owns its table and the lookup borrows from it.
template <typename T>
TransformOp get_replace_op_func(std::size_t in, std::size_t out, ReplaceTable<T> table) {
  return [in, out, table = std::move(table)](RuvoFrame& frame, bool, bool, bool) {
    // The inner lambda refers to the table inside the outer op, not to a copy made per run.
    transform_cells<T, T>(frame.columns[in], frame.columns[out], frame.nrow, [&table](const T& value) {
      const T* replacement = table.find(value);
      // Cells without a match are copied to the output as they are.
      return replacement != nullptr ? *replacement : value;
    });
  };
}

// Key i pairs with value i; a key given twice keeps its last value.
template <typename T>
ReplaceTable<T> build_table(const std::string& key_bytes, const std::string& key_name,
                            const std::string& value_bytes, const std::string& value_name) {
  using Array = typename array_of<T>::type;
  // Both tables are parsed from the archive bytes as the spec array type for T.
  const Array keys = util::parse_entry_bytes<Array>(key_bytes, key_name);
  const Array values = util::parse_entry_bytes<Array>(value_bytes, value_name);
  // A length mismatch is logged, not fatal. For example, 5 keys and 3 values build a table of the
  // first 3 pairs.
  if (keys.values_size() != values.values_size()) {
    RUVO_LOG_ERROR << "replace op pairs " << key_name << " (" << keys.values_size() << " keys) with " << value_name
                   << " (" << values.values_size() << " values): only the first "
                   << std::min(keys.values_size(), values.values_size()) << " are used";
  }
  ReplaceTable<T> table;
  // Pairs are inserted in order, so a repeated key ends up with its last value.
  for (int i = 0; i < keys.values_size() && i < values.values_size(); ++i) table.set(keys.values(i), values.values(i));
  return table;
}

}  // namespace

template <>
Transform<27>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(27) {
  // With too few columns, the step keeps whatever op has_enough_columns set.
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const auto& [input_type, input_index] = column_map.at(step.inputs(0));
  const auto& [output_type, output_index] = column_map.at(step.outputs(0));
  const std::string& key_name = step.replace_op().key().file_name();
  const std::string& value_name = step.replace_op().value().file_name();
  // files.at throws std::out_of_range when either entry is missing. This happens before the input
  // type is examined.
  const std::string& key_bytes = files.at(key_name);
  const std::string& value_bytes = files.at(value_name);
  const std::size_t in = input_index;
  const std::size_t out = output_index;
  // The table is built and the op set inside the dispatch. served is false for any type outside
  // ReplaceTypes.
  const bool served = dispatch_type(ReplaceTypes{}, input_type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    op = get_replace_op_func<T>(in, out, build_table<T>(key_bytes, key_name, value_bytes, value_name));
  });
  // A served op whose output type differs from the input type is replaced by an error op.
  if (!served) {
    op = unsupported_op(std::string("invalid map type: ") + flex_type_enum_to_string(input_type));
  } else if (output_type != input_type) {
    // The op writes the input's cell type.
    op = unsupported_op(std::string("replace op writes the input's type ") + flex_type_enum_to_string(input_type) +
                        ", the output column is " + flex_type_enum_to_string(output_type));
  }
}

}  // namespace ruvo
