// A frame and column map for building one step through the factory, running it
// and comparing typed cells bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pipeline/trans_gene.hpp"

namespace ruvo::testing {

// The lowest values of each integer type mark missing cells. For example, an int32 result that
// cannot fit is expected as int32_missing.
inline constexpr int int32_missing = std::numeric_limits<int>::min();
inline constexpr long int64_missing = std::numeric_limits<long>::min();
inline constexpr float float_nan = std::numeric_limits<float>::quiet_NaN();
inline constexpr double double_nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr float float_inf = std::numeric_limits<float>::infinity();
inline constexpr double double_inf = std::numeric_limits<double>::infinity();

// NaNs with a sign or payload of their own.
inline float float_of_bits(std::uint32_t bits) {
  // memcpy reinterprets the bits without breaking aliasing rules.
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline double double_of_bits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Cells of one column; the alternative gives the column type.
using Cells = std::variant<std::vector<signed char>, std::vector<int>, std::vector<long>, std::vector<float>,
                           std::vector<double>, std::vector<std::string>, std::vector<tm>>;

inline flex_type_enum cells_type(const Cells& cells) {
  // Indexed by the variant's alternative, so this order must match Cells: signed char is BOOL, int
  // is INT32, and so on down to tm as DATETIME.
  constexpr flex_type_enum types[] = {flex_type_enum::BOOL,    flex_type_enum::INT32,   flex_type_enum::INT64,
                                      flex_type_enum::FLOAT32, flex_type_enum::FLOAT64, flex_type_enum::STRING,
                                      flex_type_enum::DATETIME};
  return types[cells.index()];
}

inline tm make_tm(int year, int month, int day, int hour, int minute, int second, int weekday, int yearday) {
  // Value-initialisation zeroes tm_isdst and tm_gmtoff and nulls tm_zone, and same_cell compares
  // all three.
  tm time{};
  // tm counts years from 1900 and months from 0.
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  // Weekday and yearday are stored as given, not computed, and same_cell compares them, so callers
  // must pass matching values.
  time.tm_wday = weekday;
  time.tm_yday = yearday;
  return time;
}

// Floats compare bit for bit, or, with `any_nan`, NaN of any sign or payload
// matches NaN.
template <typename T>
bool same_cell(const T& a, const T& b, bool any_nan = false) {
  if constexpr (std::is_floating_point_v<T>) {
    // a != a holds only for NaN.
    if (any_nan && a != a && b != b) return true;
    // memcmp makes 0.0 and -0.0 differ, and two NaNs match only if their bits are identical.
    return std::memcmp(&a, &b, sizeof a) == 0;
  } else if constexpr (std::is_same_v<T, tm>) {
    // Zones match by their text; a null zone matches only another null.
    const bool zones = (a.tm_zone == nullptr || b.tm_zone == nullptr) ? a.tm_zone == b.tm_zone
                                                                     : std::strcmp(a.tm_zone, b.tm_zone) == 0;
    return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour && a.tm_mday == b.tm_mday &&
           a.tm_mon == b.tm_mon && a.tm_year == b.tm_year && a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday &&
           a.tm_isdst == b.tm_isdst && a.tm_gmtoff == b.tm_gmtoff && zones;
  } else {
    return a == b;
  }
}

template <typename T>
void describe_cell(std::ostream& out, const T& value) {
  if constexpr (std::is_same_v<T, float>) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // The bit pattern is printed too, so a zero's sign and a NaN's payload show in failure
    // messages.
    out << value << " (0x" << std::hex << bits << std::dec << ")";
  } else if constexpr (std::is_same_v<T, double>) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Seventeen significant digits identify a double exactly; the precision stays set on out for
    // every later value.
    out.precision(17);
    out << value << " (0x" << std::hex << bits << std::dec << ")";
  } else if constexpr (std::is_same_v<T, tm>) {
    out << value.tm_year + 1900 << "-" << value.tm_mon + 1 << "-" << value.tm_mday << " " << value.tm_hour << ":"
        << value.tm_min << ":" << value.tm_sec << " wday " << value.tm_wday << " yday " << value.tm_yday;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out << '"' << value << '"';
  } else {
    // The remaining alternatives are signed char, int and long; the cast prints a signed char as a
    // number, not a character.
    out << static_cast<long>(value);
  }
}

inline std::string describe(const Cells& cells) {
  std::ostringstream out;
  out << flex_type_enum_to_string(cells_type(cells)) << " [";
  std::visit(
      [&](const auto& values) {
        for (const auto& value : values) {
          describe_cell(out, value);
          // Every value is followed by a separator, the last one included.
          out << ", ";
        }
      },
      cells);
  out << "]";
  return out.str();
}

inline bool same_cells(const Cells& a, const Cells& b, bool any_nan = false) {
  // Different alternatives mean different column types, which never match; this check also ensures
  // the std::get below finds the alternative that left holds.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& left) {
        const auto& right = std::get<std::decay_t<decltype(left)>>(b);
        if (left.size() != right.size()) return false;
        for (size_t i = 0; i < left.size(); ++i) {
          if (!same_cell(left[i], right[i], any_nan)) return false;
        }
        return true;
      },
      a);
}

#define EXPECT_CELLS(actual, expected) \
  EXPECT_TRUE(::ruvo::testing::same_cells(actual, expected)) \
      << "actual   " << ::ruvo::testing::describe(actual) << "\nexpected " << ::ruvo::testing::describe(expected)

// As EXPECT_CELLS, with any NaN matching any NaN.
#define EXPECT_VALUES(actual, expected) \
  EXPECT_TRUE(::ruvo::testing::same_cells(actual, expected, true)) \
      << "actual   " << ::ruvo::testing::describe(actual) << "\nexpected " << ::ruvo::testing::describe(expected)

// Columns in name order, each index its rank, as the pipeline lays them out.
class StepRig {
 public:
  // The first pass records each type with index 0. The second walks column_map in name order and
  // numbers the entries from 0, appending frame columns in that order. For example, out, in0 and
  // in1 get in0 = 0, in1 = 1, out = 2.
  StepRig(std::vector<std::pair<std::string, flex_type_enum>> columns, size_t nrow) {
    frame.nrow = nrow;
    for (const auto& [name, type] : columns) column_map[name] = {type, 0};
    std::uint64_t index = 0;
    for (auto& [name, entry] : column_map) {
      entry.second = index++;
      if (has_cells(entry.first)) {
        frame.append(name, entry.first);
      } else {
        // A type that has_cells rejects gets a bare column that carries only its type.
        flexible_col col;
        col.type = entry.first;
        frame.append(name, col);
      }
    }
  }

  void set(const std::string& name, const Cells& cells) {
    std::visit(
        [&](const auto& values) {
          using T = typename std::decay_t<decltype(values)>::value_type;
          // The column must already hold cells of the variant's element type T; they are replaced
          // wholesale.
          frame.at(name).get<T>() = values;
        },
        cells);
  }

  // A new column under `name` (the contribution columns earlier steps append).
  void add(const std::string& name, const Cells& cells) {
    // Appended to the frame only, so the column gets no entry in column_map.
    frame.append(name, cells_type(cells));
    set(name, cells);
  }

  Cells get(const std::string& name) const {
    const flexible_col col = frame.at(name);
    Cells cells;
    // dispatch_type reports whether col.type is among CellTypes. An image column leaves cells at
    // its default, an empty signed char vector.
    const bool typed = dispatch_type(CellTypes{}, col.type, [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (!std::is_same_v<T, flex_image>) cells = col.get<T>();
    });
    if (!typed) ADD_FAILURE() << name << " has no cells";
    return cells;
  }

  // Builds through the factory; the ERROR lines written go to `log`.
  std::unique_ptr<Transformbase> build(const spec::Transformation& step, const ContribNames& contrib_names = {}) {
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Transformbase> transform;
    try {
      // Only column_map and contrib_names come from the rig and the caller; every other argument
      // is empty.
      transform = trans_gene(step, {}, column_map, "", {}, {}, contrib_names, nullptr);
    } catch (...) {
      // The capture is ended before rethrowing, so stderr is restored.
      log = ::testing::internal::GetCapturedStderr();
      throw;
    }
    log = ::testing::internal::GetCapturedStderr();
    return transform;
  }

  // Runs op, then contrib_op when contributions are asked for (as the pipeline
  // does); gives the runtime error's message, or "" when none was thrown. The
  // ERROR lines written go to `log`.
  std::string run(const Transformbase& transform, bool contribs = false, bool contribs_original = false) {
    ::testing::internal::CaptureStderr();
    std::string error;
    try {
      // The last argument of op is always false here.
      transform.op(frame, contribs, contribs_original, false);
      // contrib_op may be empty, and it runs only when either contribution flag is set.
      if ((contribs || contribs_original) && transform.contrib_op) {
        transform.contrib_op(frame, contribs, contribs_original, false);
      }
    } catch (const std::runtime_error& failure) {
      // Only a runtime_error becomes the returned message; any other exception ends the capture
      // and propagates.
      error = failure.what();
    } catch (...) {
      log = ::testing::internal::GetCapturedStderr();
      throw;
    }
    log = ::testing::internal::GetCapturedStderr();
    return error;
  }

  // Maps each name to its type and index, filled by the constructor and handed to every build.
  ColumnMap column_map;
  RuvoFrame frame;
  // Holds stderr from the latest build or run, replaced each time.
  std::string log;
};

// The messages of the ERROR lines in `log`, in order.
inline std::vector<std::string> error_messages(const std::string& log) {
  std::vector<std::string> messages;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind at position 0 tests for the prefix; other lines are skipped.
    if (line.rfind("[ERROR]", 0) != 0) continue;
    // The message starts after the first ": " that follows the first "]", so "[ERROR] place: text"
    // gives "text". A line without one is kept whole.
    const auto end_of_place = line.find(": ", line.find(']'));
    messages.push_back(end_of_place == std::string::npos ? line : line.substr(end_of_place + 2));
  }
  return messages;
}

inline spec::Transformation one_to_one(const std::string& input, const std::string& output) {
  spec::Transformation step;
  step.add_inputs(input);
  step.add_outputs(output);
  return step;
}

}  // namespace ruvo::testing
