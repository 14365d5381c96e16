// The date-part step: year, quarter, month, ISO week, weekday, day, day of
// year, hour, minute or second of a datetime column into an int64 column.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo {

namespace {

constexpr std::int64_t missing_part = std::numeric_limits<std::int64_t>::min();

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::int64_t days_in_year(std::int64_t year) { return is_leap(year) ? 366 : 365; }

// Leap years in [1, year - 1] of the proleptic Gregorian calendar (negative before year 1).
std::int64_t leap_years_before(std::int64_t year) {
  return floor_div(year - 1, 4) - floor_div(year - 1, 100) + floor_div(year - 1, 400);
}

// Fields this far out may overflow the normalised year: timegm decides them.
bool fields_are_moderate(const tm& time) {
  constexpr int bound = 1 << 28;
  for (const int field : {time.tm_year, time.tm_mon, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec}) {
    if (field > bound || field < -bound) return false;
  }
  return true;
}

// The cell counts as missing when its calendar time, read as UTC and
// normalised as timegm does, lies before 1970-01-01 00:00:00. Computed from the
// fields, which timegm would do far more slowly.
bool is_missing_datetime(const tm& time) {
  // Fields in their usual ranges: the year alone decides, but for 1969 (23:59:60 on
  // its last day is the instant 0).
  if (time.tm_mon >= 0 && time.tm_mon <= 11 && time.tm_mday >= 1 && time.tm_mday <= 31 && time.tm_hour >= 0 &&
      time.tm_hour <= 23 && time.tm_min >= 0 && time.tm_min <= 59 && time.tm_sec >= 0 && time.tm_sec <= 60 &&
      time.tm_year != 69) {
    return time.tm_year < 69;
  }
  if (!fields_are_moderate(time)) {
    tm copy = time;
    return timegm(&copy) < 0;
  }
  static constexpr int days_before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const std::int64_t year = 1900 + static_cast<std::int64_t>(time.tm_year) + floor_div(time.tm_mon, 12);
  const std::int64_t month = time.tm_mon - 12 * floor_div(time.tm_mon, 12);
  const std::int64_t days = 365 * (year - 1970) + leap_years_before(year) - leap_years_before(1970) +
                            days_before_month[month] + (month >= 2 && is_leap(year)) + time.tm_mday - 1;
  const std::int64_t seconds =
      days * 86400 + static_cast<std::int64_t>(time.tm_hour) * 3600 + time.tm_min * std::int64_t{60} + time.tm_sec;
  return seconds < 0;
}

// The ISO 8601 week of the stored year, day of year and weekday, as strftime's
// "%V" gives it: week 1 holds the year's first Thursday.
std::int64_t iso_week(const tm& time) {
  if (time.tm_wday < 0 || time.tm_wday > 6 || time.tm_yday < 0 || time.tm_yday > 365 || !fields_are_moderate(time)) {
    char text[100];
    if (std::strftime(text, sizeof text, "%V", &time) == 0) return missing_part;
    return std::strtol(text, nullptr, 10);
  }
  const std::int64_t year = 1900 + static_cast<std::int64_t>(time.tm_year);
  const std::int64_t thursday = time.tm_yday - (time.tm_wday + 6) % 7 + 3;
  if (thursday < 0) return (thursday + days_in_year(year - 1)) / 7 + 1;
  if (thursday >= days_in_year(year)) return 1;
  return thursday / 7 + 1;
}

template <typename Part>
TransformOp get_datepart_func(std::size_t in, std::size_t out, Part part) {
  return [in, out, part](RuvoFrame& frame, bool, bool, bool) {
    transform_cells<tm, long>(frame.columns[in], frame.columns[out], frame.nrow, [&part](const tm& time) {
      return is_missing_datetime(time) ? missing_part : static_cast<std::int64_t>(part(time));
    });
  };
}

TransformOp datepart_op(std::size_t in, std::size_t out, spec::DatepartOpType type) {
  switch (type) {
    case spec::YEAR: return get_datepart_func(in, out, [](const tm& t) { return t.tm_year + std::int64_t{1900}; });
    case spec::QUARTER: return get_datepart_func(in, out, [](const tm& t) { return t.tm_mon / 3 + 1; });
    case spec::MONTH: return get_datepart_func(in, out, [](const tm& t) { return t.tm_mon + 1; });
    case spec::WEEK: return get_datepart_func(in, out, iso_week);
    case spec::WEEKDAY: return get_datepart_func(in, out, [](const tm& t) { return (t.tm_wday + 6) % 7; });
    case spec::DAY: return get_datepart_func(in, out, [](const tm& t) { return t.tm_mday; });
    case spec::DAYOFYEAR: return get_datepart_func(in, out, [](const tm& t) { return t.tm_yday + 1; });
    case spec::HOUR: return get_datepart_func(in, out, [](const tm& t) { return t.tm_hour; });
    case spec::MINUTE: return get_datepart_func(in, out, [](const tm& t) { return t.tm_min; });
    case spec::SECOND: return get_datepart_func(in, out, [](const tm& t) { return t.tm_sec; });
    default: return unsupported_op("unknown datepart op type");
  }
}

}  // namespace

template <>
Transform<17>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(17) {
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const auto& [input_type, input_index] = column_map.at(step.inputs(0));
  const auto& [output_type, output_index] = column_map.at(step.outputs(0));
  if (input_type != flex_type_enum::DATETIME || output_type != flex_type_enum::INT64) {
    // The op reads calendar times and writes 64-bit integers.
    op = unsupported_op(std::string("datepart reads a datetime column into an int64 column, not ") +
                        flex_type_enum_to_string(input_type) + " into " + flex_type_enum_to_string(output_type));
    return;
  }
  op = datepart_op(input_index, output_index, step.datepart_op().type());
}

}  // namespace ruvo
