// The missing datetime, chained copies and the casting contribution op of one-input steps.
#include "transform/transform.hpp"

#include <stdexcept>
#include <utility>

#include "util/logging.hpp"

namespace ruvo {

namespace {

// Letters naming the numeric cell types in cast errors.
const char* cell_code(flex_type_enum type) {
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

struct PendingCast {
  const std::string* name;
  flexible_col source;
  flex_type_enum target;
};

}  // namespace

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
  return [ops](RuvoFrame& frame, bool contribs, bool contribs_original, bool verbose) {
    for (const TransformOp& op : ops) op(frame, contribs, contribs_original, verbose);
  };
}

TransformOp cast_contrib_op(ContribMapping mapping, flex_type_enum target) {
  return [mapping = std::move(mapping), target](RuvoFrame& frame, bool, bool contribs_original, bool) {
    std::vector<PendingCast> casts;
    casts.reserve(mapping.size());
    for (const auto& [entry, source_name] : mapping) {
      if (entry.second.original_feature && !contribs_original) continue;
      const flexible_col source = static_cast<const RuvoFrame&>(frame).at(source_name);
      const flex_type_enum to = target == flex_type_enum::UNDEFINED ? source.type : target;
      if (!dispatch_type(NumericTypes{}, source.type, [](auto) {})) {
        fail_cast(flex_type_enum_to_string(source.type), to);
      }
      if (!dispatch_type(NumericTypes{}, to, [](auto) {})) fail_cast(cell_code(source.type), to);
      casts.push_back({&entry.first, source, to});
    }
    for (const PendingCast& cast : casts) {
      flexible_col column(cast.target);
      column.resize(frame.nrow);
      dispatch_types(NumericTypes{}, cast.source.type, NumericTypes{}, cast.target, [&](auto from, auto to) {
        using From = typename decltype(from)::type;
        using To = typename decltype(to)::type;
        transform_cells<From, To>(cast.source, column, frame.nrow, cast_cell<From, To>);
      });
      frame.append(*cast.name, column);
    }
  };
}

}  // namespace ruvo
