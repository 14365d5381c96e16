// Prediction-interval columns from offsets looked up by the values of the group columns.
#include "pipeline/interval_map.hpp"

#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pipeline/side_array.hpp"

namespace ruvo {

namespace {

using Bounds = std::unordered_map<flexible_type, flexible_type>;
using ColumnRef = std::pair<flex_type_enum, std::uint64_t>;

// Shared by the op closure: bounds maps a list of group-column cells to a list of offsets (lower
// at 0, upper at 1), missing_bounds holds the two offsets used when a row's key is absent, and the
// column refs are resolved once at load.
struct IntervalState {
  Bounds bounds;
  flexible_type missing_bounds;
  std::vector<ColumnRef> tgc_columns;
  ColumnRef target;
  std::string target_name;
};

// Non-list values count as empty.
std::size_t list_size(const flexible_type& array) {
  return array.get_type() == flex_type_enum::LIST ? array.get_list().size() : 0;
}

// The first element's type stands for the whole array; an empty or non-list array gives UNDEFINED.
flex_type_enum element_type(const flexible_type& array) {
  return list_size(array) == 0 ? flex_type_enum::UNDEFINED : array.get_list()[0].get_type();
}

// Loads each entry in order; any entry that isn't a list is reported through load_error.
std::vector<flexible_type> load_arrays(const ArchiveFiles& files,
                                       const google::protobuf::RepeatedPtrField<spec::ExternalData>& entries) {
  std::vector<flexible_type> arrays;
  for (const spec::ExternalData& entry : entries) {
    arrays.push_back(load(files, entry));
    if (arrays.back().get_type() != flex_type_enum::LIST) {
      load_error("prediction interval array \"" + entry.file_name() + "\" has no known data type");
    }
  }
  return arrays;
}

// An absent missing entry gives the missing value of its offset array's type, or
// of the target's when that array is empty (offsets have the target's type).
flexible_type load_missing_bounds(const ArchiveFiles& files, const spec::MapOp& side,
                                  const std::vector<flexible_type>& values, flex_type_enum target_type) {
  if (side.missing_size() > 2) load_error("prediction interval has more than two missing entries");
  // Starts with two UNDEFINED offsets, so a side with fewer than two missing entries leaves the
  // rest UNDEFINED, which fill_intervals reads as 0.
  flexible_type missing_bounds(2, flex_type_enum::UNDEFINED);
  for (int i = 0; i < side.missing_size(); ++i) {
    const spec::ExternalData& entry = side.missing(i);
    // An entry whose file is in the archive supplies its first element; the one-element range
    // loads just entry i.
    if (files.count(entry.file_name()) != 0) {
      const flexible_type array = load_arrays(files, {side.missing().begin() + i, side.missing().begin() + i + 1})[0];
      if (list_size(array) == 0) {
        load_error("prediction interval missing entry \"" + entry.file_name() + "\" is empty");
      }
      missing_bounds.get_list()[i] = array.get_list()[0];
    } else {
      // values[i] exists because the constructor rejects fewer than two offset arrays before
      // calling this.
      const flex_type_enum type = element_type(values[i]);
      missing_bounds.get_list()[i] = NA(type == flex_type_enum::UNDEFINED ? target_type : type);
    }
  }
  return missing_bounds;
}

void check_offset_type(const flexible_type& offset, flex_type_enum target_type) {
  // Types must match exactly, so float64 offsets for a float32 target are rejected; UNDEFINED
  // always passes.
  if (offset.get_type() == flex_type_enum::UNDEFINED || offset.get_type() == target_type) return;
  load_error(std::string("prediction interval offsets are ") +
                              flex_type_enum_to_string(offset.get_type()) + ", the target is " +
                              flex_type_enum_to_string(target_type));
}

Bounds make_bounds(const std::vector<flexible_type>& keys, const std::vector<flexible_type>& values) {
  Bounds bounds;
  // With no key arrays the map stays empty and every row uses missing_bounds.
  if (keys.empty()) return bounds;
  // The first key array sets the group count; every key and value array must hold at least that
  // many, and extra values are ignored.
  const std::size_t groups = list_size(keys[0]);
  for (const auto* arrays : {&keys, &values}) {
    for (const flexible_type& array : *arrays) {
      if (list_size(array) < groups) {
        load_error("prediction interval arrays hold fewer values than its " +
                                    std::to_string(groups) + " groups");
      }
    }
  }
  bounds.reserve(groups);
  // Group j's key and value are the j-th elements across the arrays, e.g. key arrays [a, b] and
  // [1, 2] give keys [a, 1] and [b, 2]. A repeated key keeps the last group's offsets.
  for (std::size_t j = 0; j < groups; ++j) {
    flexible_type key(keys.size(), flex_type_enum::UNDEFINED);
    for (std::size_t k = 0; k < keys.size(); ++k) key.get_list()[k] = keys[k].get_list()[j];
    flexible_type value(values.size(), flex_type_enum::UNDEFINED);
    for (std::size_t k = 0; k < values.size(); ++k) value.get_list()[k] = values[k].get_list()[j];
    bounds[key] = value;
  }
  return bounds;
}

template <typename T>
T offset_as(const flexible_type& offset) {
  // An UNDEFINED offset adds nothing.
  if (offset.get_type() == flex_type_enum::UNDEFINED) return T(0);
  if constexpr (std::is_same_v<T, int>) return offset.get_int32();
  if constexpr (std::is_same_v<T, long>) return offset.get_int64();
  if constexpr (std::is_same_v<T, float>) return offset.get_float32();
  if constexpr (std::is_same_v<T, double>) return offset.get_float64();
}

// Integer sums wrap around at the column's width.
template <typename T>
T add(T prediction, T offset) {
  if constexpr (std::is_integral_v<T>) {
    using Unsigned = std::make_unsigned_t<T>;
    // E.g. an int32 prediction of 2147483647 plus 1 gives -2147483648.
    return static_cast<T>(static_cast<Unsigned>(prediction) + static_cast<Unsigned>(offset));
  } else {
    return prediction + offset;
  }
}

template <typename T>
void fill_intervals(const IntervalState& state, RuvoFrame& frame, std::uint64_t lower_index,
                    std::uint64_t upper_index) {
  // The frame may hold another column under the target's index than the one resolved at load.
  const flexible_col& target_column = frame.columns.at(state.target.second);
  if (target_column.type != state.target.first) {
    throw std::runtime_error("target column " + state.target_name + " is " +
                             flex_type_enum_to_string(target_column.type) + ", not " +
                             flex_type_enum_to_string(state.target.first));
  }
  // The op has appended both new columns before this runs, and nothing is appended during the
  // loop, so these references stay valid.
  const std::vector<T>& target = target_column.get<T>();
  std::vector<T>& lower = frame.columns[lower_index].get<T>();
  std::vector<T>& upper = frame.columns[upper_index].get<T>();
  if (target.size() < frame.nrow) throw std::runtime_error("target column " + state.target_name + " is too short");
  // One key list is reused for every row, with each cell overwritten. Lookup uses flexible_type
  // equality, so a cell matches only a key of the same tag (an INT32 cell never finds an INT64
  // key), and a cell that get_flexible_type returns as UNDEFINED never matches, sending that row
  // to missing_bounds.
  flexible_type key(state.tgc_columns.size(), flex_type_enum::UNDEFINED);
  flex_list& key_cells = key.get_list();
  for (std::size_t r = 0; r < frame.nrow; ++r) {
    for (std::size_t k = 0; k < state.tgc_columns.size(); ++k) {
      key_cells[k] = frame.get_flexible_type(state.tgc_columns[k].second, r);
    }
    const auto found = state.bounds.find(key);
    // Both kinds of bound list hold at least two offsets, since the constructor requires two value
    // arrays and missing_bounds has two.
    const flex_list& offsets = (found == state.bounds.end() ? state.missing_bounds : found->second).get_list();
    upper[r] = add(target[r], offset_as<T>(offsets[1]));
    lower[r] = add(target[r], offset_as<T>(offsets[0]));
  }
}

}  // namespace

// Loads the key and offset arrays, resolves the target and group columns by name
// (std::out_of_range for an unknown one) and checks offset types, then stores an op whose every
// run reads the same shared state.
IntervalMap::IntervalMap(const ArchiveFiles& files, const ColumnMap& columns, const spec::PredictionInterval& interval,
                         std::string target_name) {
  auto state = std::make_shared<IntervalState>();
  const spec::MapOp& side = interval.bounds_by_tgc();
  const std::vector<flexible_type> keys = load_arrays(files, side.key());
  const std::vector<flexible_type> values = load_arrays(files, side.value());
  if (values.size() < 2) {
    load_error("prediction interval needs two offset arrays, it has " +
                                std::to_string(values.size()));
  }
  state->target = columns.at(target_name);
  state->missing_bounds = load_missing_bounds(files, side, values, state->target.first);
  state->bounds = make_bounds(keys, values);
  for (const std::string& name : interval.tgc()) state->tgc_columns.push_back(columns.at(name));
  state->target_name = std::move(target_name);

  const flex_type_enum target_type = state->target.first;
  // The empty visitor only tests whether the target type is numeric; offsets are type-checked only
  // then, and only through each array's first element.
  if (dispatch_type(NumericTypes{}, target_type, [](auto) {})) {
    for (const flexible_type& array : values) {
      if (list_size(array) != 0) check_offset_type(array.get_list()[0], target_type);
    }
    for (const flexible_type& offset : state->missing_bounds.get_list()) check_offset_type(offset, target_type);
  }

  // Each run appends "<target>.lower" and "<target>.upper" as nrow default cells; running it again
  // remaps those names to the new columns.
  op = [state](RuvoFrame& frame) {
    const flex_type_enum type = state->target.first;
    frame.append(state->target_name + ".lower", type);
    const std::uint64_t lower_index = frame.columns.size() - 1;
    frame.append(state->target_name + ".upper", type);
    const std::uint64_t upper_index = frame.columns.size() - 1;
    const bool served = dispatch_type(NumericTypes{}, type, [&](auto tag) {
      fill_intervals<typename decltype(tag)::type>(*state, frame, lower_index, upper_index);
    });
    // The two columns are appended before the type is dispatched, so an unsupported target type
    // throws with them already in the frame.
    if (!served) throw std::runtime_error(std::string("unsupported datatype ") + flex_type_enum_to_string(type));
  };
}

}  // namespace ruvo
