// The type conversion step: one column written as another cell type (casts, texts
// of numbers, parsing of numbers and dates, epoch milliseconds), with its
// contribution columns sent through the same conversion.
#include <climits>
#include <cstddef>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"
#include "util/strptime.hpp"

namespace ruvo {

namespace {

// Converts the first nrow cells of `in` into `out`, each column of its tag's cell type.
using ColumnConversion = std::function<void(const flexible_col& in, const flexible_col& out, std::size_t nrow)>;

template <typename In, typename Out, typename Fn>
ColumnConversion rowwise(Fn fn) {
  return [fn = std::move(fn)](const flexible_col& in, const flexible_col& out, std::size_t nrow) {
    transform_cells<In, Out>(in, out, nrow, fn);
  };
}

// The text of bool, integer and floating-point cells.
template <typename In>
ColumnConversion get_to_string_func() {
  return rowwise<In, std::string>(util::number_text<In>);
}

signed char word_test(const std::string& text) { return text == "True" || text == "true" || text == "TRUE"; }

// The number at the start of the text (the rest is ignored); the C library's
// parsers, with std::invalid_argument when there is none and std::out_of_range
// when it does not fit.
template <typename Out>
Out parse_number(const std::string& text) {
  if (text.empty()) return missing_cell<Out>();
  if constexpr (std::is_same_v<Out, int>) {
    return std::stoi(text);
  } else if constexpr (std::is_same_v<Out, long>) {
    return std::stol(text);
  } else if constexpr (std::is_same_v<Out, float>) {
    return std::stof(text);
  } else {
    return std::stod(text);
  }
}

// A date read by the format into an all-zero calendar time; a failed parse (its
// ERROR line written by the parser) gives the missing datetime. A text without a
// day of month is taken as the first of its month.
tm parse_date(const char* text, const std::string& format, bool from_text) {
  tm time{};
  if (util::strptime_pythonic_safe(text, format.c_str(), &time) == nullptr) return missing_datetime();
  if (from_text && time.tm_mday == 0) {
    time.tm_mday = 1;
    time.tm_wday = (time.tm_wday + 1) % 7;
    // The parser leaves the day of the year unset without a day of month.
    tm first{};
    first.tm_year = time.tm_year;
    first.tm_mon = time.tm_mon;
    first.tm_mday = 1;
    timegm(&first);
    time.tm_yday = first.tm_yday;
  }
  return time;
}

tm datetime_of_epoch_milliseconds(long milliseconds) {
  if (is_missing_cell(milliseconds)) return missing_datetime();
  const std::time_t seconds = milliseconds / 1000;
  tm time{};
  if (gmtime_r(&seconds, &time) == nullptr) return missing_datetime();
  return time;
}

// Normalises the cell in place, as timegm does with its argument, unless it is
// missing; an instant whose milliseconds overflow is missing too.
long epoch_milliseconds(tm& cell) {
  tm normalised = cell;
  const std::time_t seconds = timegm(&normalised);
  if (seconds < 0 || seconds > LONG_MAX / 1000) return missing_cell<long>();
  cell = normalised;
  return seconds * 1000L;
}

ColumnConversion get_as_bool_func(flex_type_enum in) {
  if (in == flex_type_enum::BOOL) return copy_cells<signed char>;
  if (in == flex_type_enum::STRING) return rowwise<std::string, signed char>(word_test);
  return {};
}

// Out is int, long, float or double.
template <typename Out>
ColumnConversion get_as_number_func(flex_type_enum in) {
  ColumnConversion conversion;
  dispatch_type(ScalarTypes{}, in, [&](auto input) {
    using In = typename decltype(input)::type;
    if constexpr (std::is_same_v<In, Out>) {
      conversion = copy_cells<Out>;
    } else if constexpr (std::is_same_v<In, std::string>) {
      conversion = rowwise<In, Out>(parse_number<Out>);
    } else {
      conversion = rowwise<In, Out>(cast_cell<In, Out>);
    }
  });
  if constexpr (std::is_same_v<Out, long>) {
    if (in == flex_type_enum::DATETIME) conversion = rowwise<tm, long>(epoch_milliseconds);
  }
  return conversion;
}

ColumnConversion get_as_string_func(flex_type_enum in) {
  ColumnConversion conversion;
  dispatch_type(ScalarTypes{}, in, [&](auto input) {
    using In = typename decltype(input)::type;
    if constexpr (std::is_same_v<In, std::string>) {
      conversion = copy_cells<std::string>;
    } else {
      conversion = get_to_string_func<In>();
    }
  });
  return conversion;
}

// Integers are parsed by the format from their decimal text.
template <typename In>
ColumnConversion get_integer_date_func(const std::string& format) {
  return rowwise<In, tm>([format](In value) {
    return is_missing_cell(value) ? missing_datetime() : parse_date(std::to_string(value).c_str(), format, false);
  });
}

ColumnConversion get_as_datetime_func(flex_type_enum in, const std::string& format) {
  switch (in) {
    case flex_type_enum::DATETIME: return copy_cells<tm>;
    case flex_type_enum::STRING:
      return rowwise<std::string, tm>([format](const std::string& text) {
        return text.empty() ? missing_datetime() : parse_date(text.c_str(), format, true);
      });
    case flex_type_enum::INT32: return get_integer_date_func<int>(format);
    case flex_type_enum::INT64:
      if (format.empty()) return rowwise<long, tm>(datetime_of_epoch_milliseconds);
      return get_integer_date_func<long>(format);
    default: return {};
  }
}

// The conversion of the pair, or an empty one (its ERROR line written) for a
// pair the step cannot serve.
ColumnConversion get_as_type_func(flex_type_enum in, flex_type_enum out, const std::string& format) {
  ColumnConversion conversion;
  switch (out) {
    case flex_type_enum::BOOL: conversion = get_as_bool_func(in); break;
    case flex_type_enum::INT32: conversion = get_as_number_func<int>(in); break;
    case flex_type_enum::INT64: conversion = get_as_number_func<long>(in); break;
    case flex_type_enum::FLOAT32: conversion = get_as_number_func<float>(in); break;
    case flex_type_enum::FLOAT64: conversion = get_as_number_func<double>(in); break;
    case flex_type_enum::STRING: conversion = get_as_string_func(in); break;
    case flex_type_enum::DATETIME: conversion = get_as_datetime_func(in, format); break;
    default:
      RUVO_LOG_ERROR << "invalid output type for as type op: " << flex_type_enum_to_string(out);
      return {};
  }
  if (!conversion) {
    RUVO_LOG_ERROR << "invalid conversion from " << flex_type_enum_to_string(in) << " to "
                   << flex_type_enum_to_string(out);
  }
  return conversion;
}

// Each carried contribution column goes through the step's own conversion; one
// whose type is not the step's input type fails the call.
TransformOp converting_contrib_op(ContribMapping mapping, ColumnConversion conversion, flex_type_enum in,
                                  flex_type_enum out) {
  return [mapping = std::move(mapping), conversion = std::move(conversion), in, out](
             RuvoFrame& frame, bool, bool contribs_original, bool) {
    const auto sources = contrib_sources(mapping, frame, contribs_original);
    for (const auto& [name, source] : sources) {
      if (source.type != in) {
        throw std::runtime_error("as type op: contribution column " + *name + " comes from a " +
                                 flex_type_enum_to_string(source.type) + " column, not " +
                                 flex_type_enum_to_string(in));
      }
    }
    for (const auto& [name, source] : sources) {
      flexible_col column(out);
      column.resize(frame.nrow);
      conversion(source, column, frame.nrow);
      frame.append(*name, column);
    }
  };
}

}  // namespace

template <>
Transform<6>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                        const std::string&, const ProducerMap&, const std::set<std::string>&,
                        const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(6) {
  has_contrib = true;
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const std::string& input = step.inputs(0);
  const std::string& output = step.outputs(0);
  const auto& [input_type, input_index] = column_map.at(input);
  const auto& [output_type, output_index] = column_map.at(output);
  ColumnConversion conversion = get_as_type_func(input_type, output_type, step.as_type_op().format_string());
  ContribMapping mapping = get_contrib_mapping(contrib_names, input, output, contrib_entries, ContribOrigin::kept);
  if (!conversion) {
    op = failing_op("invalid conversion");
    contrib_op = failing_op("invalid conversion");
    return;
  }
  op = [conversion, input_index = input_index, output_index = output_index](RuvoFrame& frame, bool, bool, bool) {
    conversion(frame.columns[input_index], frame.columns[output_index], frame.nrow);
  };
  contrib_op = converting_contrib_op(std::move(mapping), std::move(conversion), input_type, output_type);
}

}  // namespace ruvo
