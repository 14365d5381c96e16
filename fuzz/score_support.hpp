// Scoring a loaded pipeline from bytes as the Python binding would, for the scoring fuzz target
// and the leak driver: the frame of a call, its feature cells, the returned columns as bytes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "pipeline/pipeline.hpp"

namespace ruvo::fuzz {

// The archive entry that holds a scoring call: a flags byte (contributions, on original
// features, intervals, verbose), a row-count byte, then the features' cells.
inline const char* const rows_entry = "fuzz/rows";

struct Call {
  bool contribs = false;
  bool contribs_original = false;
  bool intervals = false;
  bool verbose = false;
  std::size_t nrow = 0;
};

// Reads values from bytes; past the end every value is zero.
class ByteReader {
 public:
  explicit ByteReader(const std::string& bytes) : bytes_(bytes) {}

  template <typename T>
  T take() {
    T value{};
    const std::size_t length = std::min(sizeof(T), bytes_.size() - at_);
    std::memcpy(&value, bytes_.data() + at_, length);
    at_ += length;
    return value;
  }

  std::string take_string() {
    const std::size_t length = std::min<std::size_t>(take<std::uint8_t>() % 24, bytes_.size() - at_);
    const std::string text = bytes_.substr(at_, length);
    at_ += length;
    return text;
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// Every column of the pipeline with `nrow` zero cells, as the binding builds it for each call.
inline RuvoFrame fresh_frame(const RuvoPipeline& pipeline, std::size_t nrow) {
  RuvoFrame frame;
  frame.column_map = pipeline.column_map;
  frame.columns.resize(frame.column_map.size());
  for (const auto& [name, entry] : frame.column_map) {
    frame.columns[entry.second].reset(entry.first);
    frame.columns[entry.second].resize(nrow);
  }
  frame.nrow = nrow;
  return frame;
}

template <typename T>
void fill_cells(std::vector<T>& cells, ByteReader& reader) {
  for (T& cell : cells) {
    if constexpr (std::is_same_v<T, std::string>) {
      cell = reader.take_string();
    } else {
      cell = reader.take<T>();
    }
  }
}

inline void fill_features(const RuvoPipeline& pipeline, RuvoFrame& frame, ByteReader& reader) {
  for (const std::string& name : pipeline.feature_names) {
    flexible_col& column = frame.columns[frame.column_map.at(name).second];
    switch (column.type) {
      case flex_type_enum::BOOL: fill_cells(column.get<signed char>(), reader); break;
      case flex_type_enum::INT32: fill_cells(column.get<int>(), reader); break;
      case flex_type_enum::INT64: fill_cells(column.get<long>(), reader); break;
      case flex_type_enum::FLOAT32: fill_cells(column.get<float>(), reader); break;
      case flex_type_enum::FLOAT64: fill_cells(column.get<double>(), reader); break;
      case flex_type_enum::STRING: fill_cells(column.get<std::string>(), reader); break;
      default: break;  // the binding can't fill other types either
    }
  }
}

// The columns a call returns, chosen by its flags as the binding chooses them.
inline std::vector<std::string> returned_names(const RuvoPipeline& pipeline, const RuvoFrame& frame, const Call& call) {
  std::vector<std::string> names = pipeline.output_names;
  if (call.contribs) {
    names.clear();
    for (const auto& [column, flags] : pipeline.contrib_columns) {
      if (static_cast<bool>(flags.original_feature) == call.contribs_original) names.push_back(column);
    }
  }
  if (call.intervals && names.size() == 1) {
    const std::string name = names[0];
    names.push_back(name + ".lower");
    names.push_back(name + ".upper");
  }
  if (call.verbose) {
    const std::set<std::string> chosen(names.begin(), names.end());
    for (const auto& [name, entry] : frame.column_map) {
      if (chosen.count(name) == 0 && entry.first != flex_type_enum::UNDEFINED && entry.first != flex_type_enum::IMAGE) {
        names.push_back(name);
      }
    }
  }
  return names;
}

template <typename T>
void append_cells(std::string& out, const std::vector<T>& cells, std::size_t nrow) {
  for (std::size_t r = 0; r < nrow; ++r) {
    if constexpr (std::is_same_v<T, std::string>) {
      out += std::to_string(cells[r].size()) + ":" + cells[r];
    } else if constexpr (std::is_floating_point_v<T>) {
      // Every NaN is returned as None.
      const T value = std::isnan(cells[r]) ? T(0.5) : cells[r];
      out.append(reinterpret_cast<const char*>(&value), sizeof value);
    } else if constexpr (std::is_same_v<T, tm>) {
      for (const int part : {cells[r].tm_year, cells[r].tm_mon, cells[r].tm_mday, cells[r].tm_hour,
                             cells[r].tm_min, cells[r].tm_sec}) {
        out += std::to_string(part) + " ";
      }
    } else {
      out.append(reinterpret_cast<const char*>(&cells[r]), sizeof cells[r]);
    }
  }
}

// One column as the binding reads it into a list; a column shorter than the frame
// is refused there as it is here.
inline void append_column(std::string& out, const RuvoFrame& frame, const std::string& name, std::size_t nrow) {
  const flexible_col column = frame.at(name);
  out += name + "=" + flex_type_enum_to_string(column.type) + ":";
  if (has_cells(column.type) && column.size() < nrow) throw std::out_of_range("short column " + name);
  switch (column.type) {
    case flex_type_enum::BOOL: append_cells(out, column.get<signed char>(), nrow); break;
    case flex_type_enum::INT32: append_cells(out, column.get<int>(), nrow); break;
    case flex_type_enum::INT64: append_cells(out, column.get<long>(), nrow); break;
    case flex_type_enum::FLOAT32: append_cells(out, column.get<float>(), nrow); break;
    case flex_type_enum::FLOAT64: append_cells(out, column.get<double>(), nrow); break;
    case flex_type_enum::STRING: append_cells(out, column.get<std::string>(), nrow); break;
    case flex_type_enum::DATETIME: append_cells(out, column.get<tm>(), nrow); break;
    default: break;
  }
  out += "\n";
}

// Runs one call given as bytes (see rows_entry) and returns what the caller would
// get: the returned columns' cells, or the error that ended the call.
inline std::string score(const RuvoPipeline& pipeline, const std::string& rows) {
  ByteReader reader(rows);
  const auto flags = reader.take<std::uint8_t>();
  Call call;
  call.contribs = (flags & 1) != 0;
  call.contribs_original = (flags & 2) != 0;
  call.intervals = (flags & 4) != 0;
  call.verbose = (flags & 8) != 0;
  call.nrow = reader.take<std::uint8_t>();
  try {
    RuvoFrame frame = fresh_frame(pipeline, call.nrow);
    fill_features(pipeline, frame, reader);
    pipeline.apply(frame, call.contribs, call.contribs_original, call.intervals, call.verbose);
    std::string out;
    for (const std::string& name : returned_names(pipeline, frame, call)) append_column(out, frame, name, call.nrow);
    return out;
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

}  // namespace ruvo::fuzz
