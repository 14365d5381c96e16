// The named column frame every step reads and writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "flexible_type/flexible_col.hpp"
#include "flexible_type/flexible_type.hpp"

namespace ruvo {

// Column name to (type tag, column index), in bytewise name order.
using ColumnMap = std::map<std::string, std::pair<flex_type_enum, std::uint64_t>>;

struct RuvoFrame {
  ColumnMap column_map;
  std::vector<flexible_col> columns;
  std::uint64_t nrow = 0;

  // Appending an existing name re-points it at the new column; the old column stays.
  void append(const std::string& name, const flexible_col& col);
  void append(const std::string& name, flex_type_enum type);
  void append(const std::vector<std::string>& names, flex_type_enum type);
  void append(const std::vector<std::string>& names, const std::vector<flexible_col>& cols);

  bool contains(const std::string& name) const { return column_map.count(name) != 0; }
  // Lookups never insert: an absent name throws std::out_of_range("map::at").
  flexible_col at(const std::string& name) const;
  flexible_col& at(const std::string& name);
  std::uint64_t get_idx(const std::string& name) const;
  std::vector<std::uint64_t> get_idx(const std::vector<std::string>& names) const;

  flexible_type get_flexible_type(size_t col, size_t row) const;
  void update(size_t col, size_t row, const flexible_type& value);
};

}  // namespace ruvo
