// The lookup-map step: each input value, or tuple of input values, replaced by the
// value or tuple a stored key table assigns to it, or by a missing value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pipeline/side_array.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// Key equality and hash on cells, as on values: both zeros are one key, and so are all NaNs.
template <typename K>
struct KeyEqual {
  // For floating keys, 0.0 and -0.0 compare equal through ==. The a != a test makes any two NaNs
  // equal as well.
  bool operator()(const K& a, const K& b) const {
    if constexpr (std::is_floating_point_v<K>) {
      return a == b || (a != a && b != b);
    } else {
      return a == b;
    }
  }
};

template <typename K>
struct KeyHash {
  // Equal keys under KeyEqual must hash alike, so every zero hashes to 0 and every NaN to 1,
  // whatever its bits.
  std::size_t operator()(const K& key) const {
    if constexpr (std::is_floating_point_v<K>) {
      if (key == 0) return 0;
      if (key != key) return 1;
    }
    return std::hash<K>()(key);
  }
};

template <typename K, typename V>
using CellTable = std::unordered_map<K, V, KeyHash<K>, KeyEqual<K>>;

// Input cells of the keys' type: one typed lookup per row.
template <typename K, typename V>
TransformOp get_cell_mapping(std::size_t input, std::size_t output, const flex_list& keys, const flex_list& values,
                             V missing) {
  // The table is built once and shared by every copy of the op. Reserving keys.size() with a load
  // factor of 1 avoids rehashing while it is filled.
  auto table = std::make_shared<CellTable<K, V>>();
  table->max_load_factor(1.0);
  table->reserve(keys.size());
  // When a key repeats, the later pair overwrites the earlier one, so the last value wins.
  for (std::size_t i = 0; i < keys.size(); ++i) (*table)[payload<K>(keys[i])] = payload<V>(values[i]);
  return [input, output, table, missing](RuvoFrame& frame, bool, bool, bool) {
    const std::vector<K>& in = frame.columns[input].get<K>();
    std::vector<V>& out = frame.columns[output].get<V>();
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      const auto found = table->find(in[row]);
      out[row] = found == table->end() ? missing : found->second;
    }
  };
}

// Input cells of another type than the keys: a value equals only values of its
// own type, so every row takes the missing value.
template <typename V>
TransformOp get_missing_mapping(std::size_t output, V missing) {
  // Every row receives the same missing cell, whatever the input holds.
  return [output, missing](RuvoFrame& frame, bool, bool, bool) {
    std::vector<V>& out = frame.columns[output].get<V>();
    for (std::size_t row = 0; row < frame.nrow; ++row) out[row] = missing;
  };
}

// Input columns without a scalar cell type: each cell is read as a value and
// looked up as one (a datetime logs "hash unsupported" and matches nothing).
template <typename V>
TransformOp get_value_mapping(std::size_t input, std::size_t output, const flex_list& keys, const flex_list& values,
                              V missing) {
  // Keys and looked-up cells use flexible_type's own hash and equality, so lookups compare values
  // rather than raw cells.
  auto table = std::make_shared<std::unordered_map<flexible_type, V>>();
  table->max_load_factor(1.0);
  table->reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) (*table)[keys[i]] = payload<V>(values[i]);
  return [input, output, table, missing](RuvoFrame& frame, bool, bool, bool) {
    std::vector<V>& out = frame.columns[output].get<V>();
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      const auto found = table->find(frame.get_flexible_type(input, row));
      out[row] = found == table->end() ? missing : found->second;
    }
  };
}

// The value type comes from values[0] and the key type from keys[0]. An input of the key type gets
// typed lookups. Another scalar input type gets all-missing output. A non-scalar input gets value
// lookups.
TransformOp mapping(flex_type_enum input_type, std::size_t input, std::size_t output, const flex_list& keys,
                    const flex_list& values, const flexible_type& missing) {
  TransformOp op;
  const flex_type_enum key_type = keys[0].get_type();
  dispatch_type(ScalarTypes{}, values[0].get_type(), [&](auto value_tag) {
    using V = typename decltype(value_tag)::type;
    const V missing_cell = payload<V>(missing);
    if (input_type == key_type) {
      dispatch_type(ScalarTypes{}, key_type, [&](auto key_tag) {
        op = get_cell_mapping<typename decltype(key_tag)::type, V>(input, output, keys, values, missing_cell);
      });
    } else if (dispatch_type(ScalarTypes{}, input_type, [](auto) {})) {
      op = get_missing_mapping<V>(output, missing_cell);
    } else {
      op = get_value_mapping<V>(input, output, keys, values, missing_cell);
    }
  });
  return op;
}

// Keys are tuples of every input's cell, values tuples with one cell per value array.
TransformOp multi_mapping(std::vector<std::size_t> inputs, std::vector<std::size_t> outputs,
                          const std::vector<flexible_type>& keys, const std::vector<flexible_type>& values,
                          flexible_type missing) {
  // Only the first rows entries of each key and value array are paired. Longer arrays keep their
  // extra entries unused.
  const std::size_t rows = keys[0].get_list().size();
  auto table = std::make_shared<std::unordered_map<flexible_type, flexible_type>>();
  table->max_load_factor(1.0);
  table->reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    flex_list key;
    for (const flexible_type& array : keys) key.push_back(array.get_list()[r]);
    flex_list value;
    for (const flexible_type& array : values) value.push_back(array.get_list()[r]);
    (*table)[flexible_type(std::move(key))] = flexible_type(std::move(value));
  }
  return [inputs = std::move(inputs), outputs = std::move(outputs), table, missing](RuvoFrame& frame, bool, bool,
                                                                                     bool) {
    // One key tuple is reused for every row: its cells are overwritten in place before each
    // lookup.
    flexible_type key(flex_list(inputs.size()));
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      flex_list& cells = key.get_list();
      for (std::size_t b = 0; b < inputs.size(); ++b) cells[b] = frame.get_flexible_type(inputs[b], row);
      const auto found = table->find(key);
      // An absent key takes the missing tuple, which has one cell per output. A found tuple has
      // one cell per value array.
      const flex_list& row_value = (found == table->end() ? missing : found->second).get_list();
      for (std::size_t j = 0; j < row_value.size(); ++j) frame.update(outputs[j], row, row_value[j]);
    }
  };
}

// A loaded array with at least one value: its type is that of its first value.
const flex_list& loaded_values(const flexible_type& array, const std::string& field) {
  // An absent, non-list or empty array is refused before any caller reads element 0.
  if (array.get_type() != flex_type_enum::LIST || array.get_list().empty()) load_error(field + " holds no values");
  return array.get_list();
}

std::string array_field(const char* kind, int index, const spec::ExternalData& data) {
  return std::string("map_op: ") + kind + " array " + std::to_string(index) + " (" + data.file_name() + ")";
}

void check_type(const std::string& field, flex_type_enum found, const std::string& output, flex_type_enum expected) {
  if (found == expected) return;
  load_error(field + " holds " + flex_type_enum_to_string(found) + " values, output " + output + " is " +
             flex_type_enum_to_string(expected));
}

}  // namespace

template <>
Transform<29>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(29) {
  if (!has_enough_columns(step, 1, 1, *this)) return;
  std::vector<std::size_t> inputs;
  std::vector<std::pair<flex_type_enum, std::uint64_t>> outputs;
  for (const std::string& name : step.inputs()) inputs.push_back(column_map.at(name).second);
  for (const std::string& name : step.outputs()) outputs.push_back(column_map.at(name));
  const spec::MapOp& map = step.map_op();
  std::vector<flexible_type> keys;
  std::vector<flexible_type> values;
  for (const spec::ExternalData& data : map.key()) keys.push_back(load(files, data));
  for (const spec::ExternalData& data : map.value()) values.push_back(load(files, data));
  if (keys.empty() || values.empty()) load_error("map_op: needs a key array and a value array");
  // Key array 0 sets the row count. Each key array, including array 0, must hold at least that
  // many values.
  const std::size_t rows = loaded_values(keys[0], array_field("key", 0, map.key(0))).size();
  for (int k = 0; k < map.key_size(); ++k) {
    const std::size_t size = loaded_values(keys[k], array_field("key", k, map.key(k))).size();
    if (size < rows) {
      load_error(array_field("key", k, map.key(k)) + " holds " + std::to_string(size) + " values, key array 0 " +
                 std::to_string(rows));
    }
  }
  // The typed single-column path applies only when there is exactly one key array and one value
  // array.
  const bool single = keys.size() == 1 && values.size() == 1;
  // The outputs the step writes: the first alone in the single-column form.
  const std::size_t written = single ? 1 : outputs.size();
  if (values.size() > written) {
    load_error("map_op: " + std::to_string(values.size()) + " value arrays, " + std::to_string(written) + " outputs");
  }
  // Each missing array belongs to the output at its position, so there can be no more of them than
  // outputs.
  if (static_cast<std::size_t>(map.missing_size()) > outputs.size()) {
    load_error("map_op: " + std::to_string(map.missing_size()) + " missing arrays, " +
               std::to_string(outputs.size()) + " outputs");
  }
  // Each value array must cover every key row, and its first value's type must match its output's
  // type.
  for (int j = 0; j < map.value_size(); ++j) {
    const std::string field = array_field("value", j, map.value(j));
    const flex_list& array = loaded_values(values[j], field);
    if (array.size() < rows) {
      load_error(field + " holds " + std::to_string(array.size()) + " values, key array 0 " + std::to_string(rows));
    }
    check_type(field, array[0].get_type(), step.outputs(j), outputs[j].first);
  }
  // One missing value per written output: the first value of its missing array, or
  // the missing value of its type; undefined (never written) where there is none.
  flexible_type missing(flex_list(outputs.size()));
  for (std::size_t j = 0; j < written; ++j) {
    const bool has_values = j < values.size();
    // A missing array whose file is present supplies its first value. One whose file is absent
    // falls through to the type's NA.
    if (j < static_cast<std::size_t>(map.missing_size())) {
      const spec::ExternalData& data = map.missing(static_cast<int>(j));
      if (files.find(data.file_name()) != files.end()) {
        const std::string field = array_field("missing", static_cast<int>(j), data);
        const flexible_type loaded = load(files, data);
        const flexible_type first = loaded_values(loaded, field)[0];
        check_type(field, first.get_type(), step.outputs(static_cast<int>(j)), outputs[j].first);
        missing.get_list()[j] = first;
        continue;
      }
    } else if (map.missing_size() != 0) {
      continue;
    }
    // When no missing arrays are given, each output that has a value array gets its type's NA.
    if (has_values) missing.get_list()[j] = NA(outputs[j].first);
  }
  // The single form takes the input's type to choose between typed and value lookups in mapping.
  if (single) {
    op = mapping(column_map.at(step.inputs(0)).first, inputs[0], outputs[0].second, keys[0].get_list(),
                 values[0].get_list(), missing.get_list()[0]);
    return;
  }
  // In the tuple form only the output column indices are needed; the output types were already
  // checked against the value arrays.
  std::vector<std::size_t> output_indices;
  for (const auto& output : outputs) output_indices.push_back(output.second);
  op = multi_mapping(std::move(inputs), std::move(output_indices), keys, values, std::move(missing));
}

}  // namespace ruvo
