// The missing datetime, chained copies and the casting contribution op of one-input steps.
#include "transform/transform.hpp"

#include <stdexcept>
#include <utility>

#include "util/logging.hpp"

namespace ruvo {

namespace {

// Letters naming the numeric cell types in cast errors.
const char* cell_code(flex_type_enum type) {
  // Every other type, including non-numeric ones, gives "d".
  switch (type) {
    case flex_type_enum::INT32: return "i";
    case flex_type_enum::INT64: return "l";
    case flex_type_enum::FLOAT32: return "f";
    default: return "d";
  }
}

[[noreturn]] void fail_cast(const std::string& from, flex_type_enum to) {
  RUVO_LOG_ERROR << "invalid cast from " << from << " to " << flex_type_enum_to_string(to);
  throw std::runtime_error("invalid cast");
}

}  // namespace

// The broken-down UTC time of time_t -1, one second before the epoch. It is computed once, on the
// first call.
const tm& missing_datetime() {
  static const tm time = [] {
    const std::time_t instant = -1;
    tm broken_down{};
    gmtime_r(&instant, &broken_down);
    return broken_down;
  }();
  return time;
}

TransformOp get_multi_copy_func(const std::vector<TransformOp>& ops) {
  // The closure holds its own copy of ops and runs them in order with the same flags.
  return [ops](RuvoFrame& frame, bool contribs, bool contribs_original, bool verbose) {
    for (const TransformOp& op : ops) op(frame, contribs, contribs_original, verbose);
  };
}

// Works in two passes. The first checks every source and target type, so if any cast is invalid no
// column is appended. The second builds and appends the cast columns. An UNDEFINED target keeps
// each source's own type.
TransformOp cast_contrib_op(ContribMapping mapping, flex_type_enum target) {
  return [mapping = std::move(mapping), target](RuvoFrame& frame, bool, bool contribs_original, bool) {
    const auto sources = contrib_sources(mapping, frame, contribs_original);
    for (const auto& [name, source] : sources) {
      const flex_type_enum to = target == flex_type_enum::UNDEFINED ? source.type : target;
      // dispatch_type with an empty callback serves only as a test that the type is one of
      // NumericTypes.
      if (!dispatch_type(NumericTypes{}, source.type, [](auto) {})) {
        fail_cast(flex_type_enum_to_string(source.type), to);
      }
      // Here the source is reported by its cell_code letter. An INT32 source cast to a non-numeric
      // type logs "invalid cast from i to ...".
      if (!dispatch_type(NumericTypes{}, to, [](auto) {})) fail_cast(cell_code(source.type), to);
    }
    for (const auto& [name, source] : sources) {
      const flex_type_enum to = target == flex_type_enum::UNDEFINED ? source.type : target;
      flexible_col column(to);
      column.resize(frame.nrow);
      dispatch_types(NumericTypes{}, source.type, NumericTypes{}, to, [&, &source = source](auto from, auto into) {
        using From = typename decltype(from)::type;
        using To = typename decltype(into)::type;
        transform_cells<From, To>(source, column, frame.nrow, cast_cell<From, To>);
      });
      frame.append(*name, column);
    }
  };
}

}  // namespace ruvo
