// The interval-map step: each value of a numeric column replaced by the constants
// of the breakpoint interval it falls in, one per output column.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/side_array.hpp"
#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// Writes out[r] = the constant of entry[r] into one output column.
using EntryWriter = std::function<void(RuvoFrame&, const std::vector<std::uint32_t>&)>;

// Each constant is converted to V once, when the step is built. The values vector holds m + 2
// entries, so every entry 0..m + 1 that the op chooses indexes inside it.
template <typename V>
EntryWriter get_entry_writer(std::size_t output, const flex_list& constants) {
  std::vector<V> values;
  for (const flexible_type& value : constants) values.push_back(payload<V>(value));
  return [output, values = std::move(values)](RuvoFrame& frame, const std::vector<std::uint32_t>& entries) {
    std::vector<V>& out = frame.columns[output].get<V>();
    // Rows run over entries, whose size is frame.nrow, so only the frame's current rows are
    // written.
    for (std::size_t row = 0; row < entries.size(); ++row) out[row] = values[entries[row]];
  };
}

// The entry of x: m + 1 when missing, else the first i with x <= bp[i], m when none.
template <typename T>
TransformOp get_interval_map_op_func(std::size_t input, std::vector<T> breakpoints, std::vector<EntryWriter> writers) {
  // A non-decreasing breakpoint list allows the binary search below. Any other order falls back to
  // a linear scan, which gives the same "first i with x <= bp[i]" that lower_bound would miss on
  // unsorted data.
  bool ascending = true;
  for (std::size_t i = 1; i < breakpoints.size(); ++i) ascending = ascending && breakpoints[i - 1] <= breakpoints[i];
  return [input, breakpoints = std::move(breakpoints), writers = std::move(writers), ascending](RuvoFrame& frame, bool,
                                                                                              bool, bool) {
    const std::size_t m = breakpoints.size();
    const std::vector<T>& in = frame.columns[input].get<T>();
    // Every entry is chosen before any output is written, so an output may be the input.
    std::vector<std::uint32_t> entries(frame.nrow);
    // Example with bp = [1, 5, 10]: x = 0 gives entry 0, x = 5 gives entry 1, x = 7 gives entry 2,
    // x = 11 gives entry 3 (m) and a missing x gives entry 4 (m + 1).
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      const T x = in[row];
      std::size_t entry;
      if (is_missing_cell(x)) {
        entry = m + 1;
      } else if (x > breakpoints[m - 1]) {
        entry = m;
      } else if (ascending) {
        entry = static_cast<std::size_t>(std::lower_bound(breakpoints.begin(), breakpoints.end(), x) -
                                         breakpoints.begin());
      } else {
        entry = 0;
        while (x > breakpoints[entry]) ++entry;
      }
      entries[row] = static_cast<std::uint32_t>(entry);
    }
    // Writers run one per output column, each over the full entries list. This is why an output
    // sharing its column with the input reads no overwritten cell.
    for (const EntryWriter& write : writers) write(frame, entries);
  };
}

template <typename T>
std::vector<T> payloads(const flex_list& list) {
  std::vector<T> values;
  values.reserve(list.size());
  for (const flexible_type& value : list) values.push_back(payload<T>(value));
  return values;
}

}  // namespace

template <>
Transform<28>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(28) {
  // One input is required and no output is; a false result ends construction here.
  if (!has_enough_columns(step, 1, 0, *this)) return;
  const auto& input = column_map.at(step.inputs(0));
  std::vector<std::pair<flex_type_enum, std::uint64_t>> outputs;
  for (const std::string& name : step.outputs()) outputs.push_back(column_map.at(name));
  const spec::IntervalMapOp& interval_map = step.interval_map_op();
  if (!interval_map.has_breakpoint()) load_error("interval_map_op: no breakpoint array");
  const flexible_type breakpoints = load(files, interval_map.breakpoint());
  if (breakpoints.get_type() != flex_type_enum::LIST || breakpoints.get_list().empty()) {
    load_error("interval_map_op: breakpoint array " + interval_map.breakpoint().file_name() + " holds no values");
  }
  // m breakpoints make m + 1 intervals plus a missing slot, so each output needs m + 2 constants.
  const std::size_t m = breakpoints.get_list().size();
  std::vector<flexible_type> arrays;
  for (const spec::ExternalData& values : interval_map.values()) arrays.push_back(load(files, values));
  // Fewer value arrays than outputs is refused. Arrays past the last output are loaded but given
  // no writer.
  if (arrays.size() < outputs.size()) {
    load_error("interval_map_op: " + std::to_string(outputs.size()) + " outputs, " + std::to_string(arrays.size()) +
               " value arrays");
  }
  // Output j takes the constants of array j, padded with their type's missing value.
  std::vector<EntryWriter> writers;
  for (std::size_t j = 0; j < outputs.size(); ++j) {
    const std::string field = "interval_map_op: values array " + std::to_string(j) + " (" +
                              interval_map.values(static_cast<int>(j)).file_name() + ")";
    const flexible_type& array = arrays[j];
    if (array.get_type() != flex_type_enum::LIST || array.get_list().empty()) load_error(field + " holds no values");
    flex_list constants = array.get_list();
    // The first constant fixes the array's type, and that type must equal the output column's
    // type.
    const flex_type_enum type = constants[0].get_type();
    if (type != outputs[j].first) {
      load_error(field + " holds " + flex_type_enum_to_string(type) + " values, output " + step.outputs(int(j)) +
                 " is " + flex_type_enum_to_string(outputs[j].first));
    }
    // The array is padded with NA up to m + 2, then cut to exactly m + 2. With m = 3, two
    // constants become [c0, c1, NA, NA, NA], while seven constants keep only their first five.
    constants.resize(std::max(constants.size(), m + 2), NA(type));
    constants.resize(m + 2);
    dispatch_type(ScalarTypes{}, type,
                  [&](auto tag) { writers.push_back(get_entry_writer<typename decltype(tag)::type>(outputs[j].second,
                                                                                                  constants)); });
  }
  // served is false when the input type is not numeric; the refusal below then replaces op.
  const bool served = dispatch_type(NumericTypes{}, input.first, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // The breakpoints must hold the input's own type, judged by their first value, so that
    // payload<T> reads them as T.
    const flex_type_enum found = breakpoints.get_list()[0].get_type();
    if (found != input.first) {
      load_error("interval_map_op: breakpoint array " + interval_map.breakpoint().file_name() + " holds " +
                 flex_type_enum_to_string(found) + " values, input " + step.inputs(0) + " is " +
                 flex_type_enum_to_string(input.first));
    }
    op = get_interval_map_op_func<T>(input.second, payloads<T>(breakpoints.get_list()), std::move(writers));
  });
  if (!served) {
    op = unsupported_op(std::string("inteval map is only numerical types. not ") + flex_type_enum_to_string(input.first));
  }
}

}  // namespace ruvo
