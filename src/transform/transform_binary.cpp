// The binary operation step: sum, difference, product or quotient of two columns
// of one numeric type, with the contributions of both inputs carried onto the output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "transform/arithmetic.hpp"
#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// Called with the frame, contribs and verbose.
using BinaryFunc = std::function<void(RuvoFrame&, bool, bool)>;

const char* const unknown_type_message = "unknown binary op type";

BinaryFunc unknown_binary_op() {
  RUVO_LOG_ERROR << unknown_type_message;
  return [](RuvoFrame&, bool, bool) { throw std::runtime_error(unknown_type_message); };
}

// result[r] = fn(left[r], right[r]); both reads come before the write, so the
// result may be either input.
template <typename T, typename Fn>
BinaryFunc rowwise(std::size_t left, std::size_t right, std::size_t result, Fn fn) {
  return [left, right, result, fn](RuvoFrame& frame, bool, bool) {
    const T* a = frame.columns[left].get<T>().data();
    const T* b = frame.columns[right].get<T>().data();
    T* out = frame.columns[result].get<T>().data();
    const std::size_t nrow = frame.nrow;
    for (std::size_t row = 0; row < nrow; ++row) out[row] = fn(a[row], b[row]);
  };
}

// Missing when either operand is, else the operation.
template <typename T, typename Operation>
auto unless_missing(Operation operation) {
  return [operation](T a, T b) -> T {
    const T value = operation(a, b);
    return either_missing(a, b) ? missing_number<T>() : value;
  };
}

template <typename T>
T divide_with_epsilon(T a, T b, double epsilon) {
  // Zero, -0.0 included, counts as positive.
  const double sign = b >= 0 ? 1.0 : -1.0;
  const double quotient = static_cast<double>(a) / (sign * epsilon + static_cast<double>(b));
  if constexpr (std::is_integral_v<T>) {
    return truncate_to_integer<T>(quotient);
  } else {
    return static_cast<T>(quotient);
  }
}

template <typename T>
BinaryFunc get_binary_op_func(std::size_t left, std::size_t right, std::size_t result, double epsilon,
                              spec::BinaryOpType type) {
  switch (type) {
    case spec::ADD:
      return rowwise<T>(left, right, result,
                        unless_missing<T>(Plus{}));
    case spec::SUBTRACT:
      return rowwise<T>(left, right, result,
                        unless_missing<T>(Minus{}));
    case spec::MULTIPLY:
      return rowwise<T>(left, right, result,
                        unless_missing<T>(Times{}));
    case spec::DIVIDE:
      // Float quotients are computed whatever the operands, then selected: no branch in the loop.
      if (epsilon == epsilon) {
        return rowwise<T>(left, right, result, [epsilon](T a, T b) {
          const T quotient = divide_with_epsilon(a, b, epsilon);
          return either_missing(a, b) ? missing_number<T>() : quotient;
        });
      }
      return rowwise<T>(left, right, result, [](T a, T b) -> T {
        if constexpr (std::is_integral_v<T>) {
          return either_missing(a, b) ? missing_number<T>() : integer_divide(a, b);
        } else {
          const T quotient = a / b;
          return either_missing(a, b) ? missing_number<T>() : quotient;
        }
      });
    default: return unknown_binary_op();
  }
}

// Derives the output's contribution names from those of x and y: each key lists
// its sources, two per key (a feature carried by one input gets its source twice).
// `origin` is 1 for x's sources and, for y's, 1 until the first source without it;
// 0 throughout for an operation without contributions.
ContribMultiMapping get_binary_contrib_mapping(const ContribNames& contrib_names, const std::string& x,
                                               const std::string& y, const std::string& out,
                                               spec::BinaryOpType type, ContribEntries& contrib_entries) {
  static const std::string prefix = "contrib_";
  const std::uint8_t valid = type == spec::ADD || type == spec::SUBTRACT || type == spec::MULTIPLY ||
                             type == spec::DIVIDE;
  std::uint8_t running = valid;
  ContribMultiMapping mapping;
  for (const std::string* input : {&x, &y}) {
    const std::string carrier = "\t" + *input;
    for (const auto& [name, flags] : contrib_names) {
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
          name.size() < carrier.size() ||
          name.compare(name.size() - carrier.size(), carrier.size(), carrier) != 0) {
        continue;
      }
      std::uint8_t origin = valid;
      if (*input == y) {
        if (running) running = flags.origin != 0;
        origin = running;
      }
      ContribEntry entry{name.substr(0, name.size() - input->size()) + out, {origin, flags.original_feature}};
      contrib_entries.push_back(entry);
      mapping[std::move(entry)].push_back(name);
    }
  }
  for (auto& [entry, sources] : mapping) {
    if (sources.size() != 2) sources.push_back(sources.front());
  }
  return mapping;
}

// The contribution a key writes, row by row, from its two sources and, for a
// product, the first input x: s0 + s1, s0 - s1, s1 * x, or s0 for a quotient.
template <typename T>
void binary_contribution(spec::BinaryOpType type, const flexible_col& s0, const flexible_col& s1,
                         const flexible_col& x, const flexible_col& result, std::size_t nrow) {
  const T* a = s0.get<T>().data();
  const T* b = s1.get<T>().data();
  T* out = result.get<T>().data();
  const auto apply = [&](auto operation) {
    for (std::size_t row = 0; row < nrow; ++row) out[row] = operation(a[row], b[row]);
  };
  switch (type) {
    case spec::ADD: apply(unless_missing<T>(Plus{})); break;
    case spec::SUBTRACT: apply(unless_missing<T>(Minus{})); break;
    case spec::MULTIPLY: {
      const T* v = x.get<T>().data();
      const auto times = unless_missing<T>(Times{});
      for (std::size_t row = 0; row < nrow; ++row) out[row] = times(b[row], v[row]);
      break;
    }
    default: std::copy_n(a, nrow, out);
  }
}

// One key's work, resolved before any column is appended.
struct ContribJob {
  const std::string* name;
  flexible_col s0;
  flexible_col s1;
};

void check_contrib_type(const flexible_col& column, const std::string& name, flex_type_enum type,
                        const std::string& first) {
  if (column.type != type) {
    throw std::runtime_error("binary op: column " + name + " is " + flex_type_enum_to_string(column.type) +
                             ", not " + flex_type_enum_to_string(type) + " like the contribution column " + first);
  }
}

// Appends one contribution column per key of `mapping` (those mapped onto
// original features only with contribs_original); `x` is the first input as it
// was before the step wrote its output.
void write_binary_contributions(RuvoFrame& frame, const ContribMultiMapping& mapping, bool contribs_original,
                                spec::BinaryOpType type, const std::string& x_name, const flexible_col& x) {
  std::vector<ContribJob> jobs;
  for (const auto& [entry, sources] : mapping) {
    if (entry.second.original_feature && !contribs_original) continue;
    ContribJob job{&entry.first, frame.at(sources[0]), frame.at(sources[1])};
    if (!dispatch_type(NumericTypes{}, job.s0.type, [](auto) {})) {
      RUVO_LOG_ERROR << unknown_type_message;
      throw std::runtime_error(unknown_type_message);
    }
    if (type == spec::ADD || type == spec::SUBTRACT || type == spec::MULTIPLY) {
      check_contrib_type(job.s1, sources[1], job.s0.type, sources[0]);
    }
    if (type == spec::MULTIPLY) check_contrib_type(x, x_name, job.s0.type, sources[0]);
    jobs.push_back(std::move(job));
  }
  for (const ContribJob& job : jobs) {
    flexible_col column(job.s0.type);
    column.resize(frame.nrow);
    dispatch_type(NumericTypes{}, job.s0.type, [&](auto tag) {
      binary_contribution<typename decltype(tag)::type>(type, job.s0, job.s1, x, column, frame.nrow);
    });
    frame.append(*job.name, column);
  }
}

// A column with its own copy of the first nrow cells of a numeric column.
flexible_col snapshot(const flexible_col& source, std::size_t nrow) {
  flexible_col copy(source.type);
  dispatch_type(NumericTypes{}, source.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    copy.get<T>().assign(source.get<T>().begin(), source.get<T>().begin() + nrow);
  });
  return copy;
}

}  // namespace

template <>
Transform<5>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                        const std::string&, const ProducerMap&, const std::set<std::string>&,
                        const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(5) {
  has_contrib = true;
  if (!has_enough_columns(step, 2, 1, *this)) return;
  const std::string& x = step.inputs(0);
  const std::string& y = step.inputs(1);
  const std::string& out = step.outputs(0);
  const flex_type_enum x_type = column_map.at(x).first;
  const flex_type_enum y_type = column_map.at(y).first;
  const flex_type_enum out_type = column_map.at(out).first;
  const std::size_t x_index = column_map.at(x).second;
  const std::size_t y_index = column_map.at(y).second;
  const std::size_t out_index = column_map.at(out).second;
  const spec::BinaryOp& binary = step.binary_op();
  const auto type = static_cast<spec::BinaryOpType>(binary.type());
  double epsilon = missing_number<double>();
  if (binary.epsilon_case() == spec::BinaryOp::kFloat32Eps) epsilon = binary.float32_eps();
  if (binary.epsilon_case() == spec::BinaryOp::kFloat64Eps) epsilon = binary.float64_eps();
  ContribMultiMapping mapping = get_binary_contrib_mapping(contrib_names, x, y, out, type, contrib_entries);

  BinaryFunc inner;
  const std::size_t left = x_index, right = y_index, result = out_index;
  const bool numeric = dispatch_type(NumericTypes{}, x_type, [&](auto tag) {
    if (y_type != x_type || out_type != x_type) return;
    inner = get_binary_op_func<typename decltype(tag)::type>(left, right, result, epsilon, type);
  });
  if (!numeric) {
    inner = unknown_binary_op();
  } else if (!inner) {
    // The kernels read and write all three columns as the first input's type.
    const TransformOp refused =
        unsupported_op("binary op needs three columns of one type: " + x + " is " + flex_type_enum_to_string(x_type) +
                       ", " + y + " is " + flex_type_enum_to_string(y_type) + ", " + out + " is " +
                       flex_type_enum_to_string(out_type));
    inner = [refused](RuvoFrame& frame, bool contribs, bool verbose) { refused(frame, contribs, false, verbose); };
  }
  op = [mapping = std::move(mapping), x, left, result, type, inner = std::move(inner)](
           RuvoFrame& frame, bool contribs, bool contribs_original, bool verbose) {
    const bool contributions = (contribs || contribs_original) && !mapping.empty();
    // A product's contributions read x, which the output may overwrite.
    const flexible_col x_before = contributions && type == spec::MULTIPLY && left == result
                                      ? snapshot(frame.columns[left], frame.nrow)
                                      : frame.columns[left];
    inner(frame, contribs, verbose);
    if (contributions) write_binary_contributions(frame, mapping, contribs_original, type, x, x_before);
  };
}

}  // namespace ruvo
