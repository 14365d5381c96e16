// Column frame: appending, lookup by name and single-cell access.
#include "flexible_type/ruvo_frame.hpp"

#include <algorithm>
#include <stdexcept>

#include "util/logging.hpp"

namespace ruvo {

namespace {

// Finds a column's (type, index) entry; an unknown name throws std::out_of_range with the same
// message as map::at.
const std::pair<flex_type_enum, std::uint64_t>& entry_of(const ColumnMap& map, const std::string& name) {
  auto found = map.find(name);
  if (found == map.end()) throw std::out_of_range("map::at");
  return found->second;
}

template <typename T>
T& cell(const flexible_col& col, size_t row) {
  return col.get<T>()[row];
}

}  // namespace

// The index is the column's position before the push, so the map entry points at the new column.
// Appending a name again remaps it to the new column while the old column stays in `columns`.
void RuvoFrame::append(const std::string& name, const flexible_col& col) {
  const flex_type_enum type = col.type;
  const std::uint64_t index = columns.size();
  columns.push_back(col);
  column_map[name] = {type, index};
}

// Adds a column of nrow default cells of the given type.
void RuvoFrame::append(const std::string& name, flex_type_enum type) {
  flexible_col col;
  col.reset(type);
  col.resize(nrow);
  append(name, col);
}

void RuvoFrame::append(const std::vector<std::string>& names, flex_type_enum type) {
  for (const auto& name : names) append(name, type);
}

// Only the first min(names, cols) pairs are added; extra names or columns are ignored. A name
// repeated in the list keeps the index of its last column.
void RuvoFrame::append(const std::vector<std::string>& names, const std::vector<flexible_col>& cols) {
  const std::uint64_t base = columns.size();
  const size_t count = std::min(names.size(), cols.size());
  for (size_t i = 0; i < count; ++i) column_map[names[i]] = {cols[i].type, base + i};
  columns.insert(columns.end(), cols.begin(), cols.begin() + count);
}

// The const overload returns a copy; the other returns a reference that a later append may
// invalidate as `columns` grows.
flexible_col RuvoFrame::at(const std::string& name) const { return columns.at(entry_of(column_map, name).second); }

flexible_col& RuvoFrame::at(const std::string& name) { return columns.at(entry_of(column_map, name).second); }

std::uint64_t RuvoFrame::get_idx(const std::string& name) const { return entry_of(column_map, name).second; }

// Throws on the first unknown name.
std::vector<std::uint64_t> RuvoFrame::get_idx(const std::vector<std::string>& names) const {
  std::vector<std::uint64_t> indices;
  indices.reserve(names.size());
  for (const auto& name : names) indices.push_back(get_idx(name));
  return indices;
}

// A bad column index throws from at(); missing storage or an out-of-range row only logs and
// returns a default value. List and image columns reach the default case too.
flexible_type RuvoFrame::get_flexible_type(size_t col, size_t row) const {
  const flexible_col& column = columns.at(col);
  if (column.storage == nullptr || row >= column.size()) {
    RUVO_LOG_ERROR << "invalid data type: " << flex_type_enum_to_string(column.type);
    return flexible_type();
  }
  switch (column.type) {
    case flex_type_enum::BOOL: return flexible_type::from_bool_byte(cell<signed char>(column, row));
    // Cells are read through the column's storage types (int for INT32, long for INT64) and
    // converted to the tag's fixed width.
    case flex_type_enum::INT32: return flexible_type(static_cast<std::int32_t>(cell<int>(column, row)));
    case flex_type_enum::INT64: return flexible_type(static_cast<std::int64_t>(cell<long>(column, row)));
    case flex_type_enum::FLOAT32: return flexible_type(cell<float>(column, row));
    case flex_type_enum::FLOAT64: return flexible_type(cell<double>(column, row));
    case flex_type_enum::STRING: return flexible_type(cell<std::string>(column, row));
    case flex_type_enum::DATETIME: return flexible_type(cell<tm>(column, row));
    default:
      RUVO_LOG_ERROR << "invalid data type: " << flex_type_enum_to_string(column.type);
      return flexible_type();
  }
}

// Writes one cell only when the value's tag matches the column type exactly; e.g. an INT32 value
// for an INT64 column is rejected. Every rejection only logs and returns.
void RuvoFrame::update(size_t col, size_t row, const flexible_type& value) {
  const bool writable = value.type != flex_type_enum::UNDEFINED && value.type != flex_type_enum::LIST &&
                        value.type != flex_type_enum::IMAGE;
  // The cell is written through the column's own storage type only.
  if (!writable || col >= columns.size() || columns[col].type != value.type || columns[col].storage == nullptr ||
      row >= columns[col].size()) {
    RUVO_LOG_ERROR << "update frame with invalid data: " << value << " at " << col << " col " << row << " row";
    return;
  }
  const flexible_col& column = columns[col];
  switch (value.type) {
    case flex_type_enum::BOOL: cell<signed char>(column, row) = value.get_bool(); break;
    case flex_type_enum::INT32: cell<int>(column, row) = value.get_int32(); break;
    case flex_type_enum::INT64: cell<long>(column, row) = value.get_int64(); break;
    case flex_type_enum::FLOAT32: cell<float>(column, row) = value.get_float32(); break;
    case flex_type_enum::FLOAT64: cell<double>(column, row) = value.get_float64(); break;
    case flex_type_enum::STRING: cell<std::string>(column, row) = value.get_string(); break;
    case flex_type_enum::DATETIME: cell<tm>(column, row) = value.get_datetime(); break;
    default: break;
  }
}

}  // namespace ruvo
