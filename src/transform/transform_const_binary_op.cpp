// The constant binary operation step: a numeric column combined with a constant
// (sum, difference, product, quotient or power, the constant on either side);
// contributions are combined with the constant where that keeps them additive.
#include <math.h>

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

// Writes the step's result for the first nrow cells of `in` into `out`.
using ColumnKernel = std::function<void(const flexible_col& in, const flexible_col& out, std::size_t nrow)>;

// The value operation: a kernel, or the message it throws.
struct ConstKernel {
  ColumnKernel kernel;
  std::string failure;
};

template <typename In, typename Out>
constexpr bool served_pair = std::is_same_v<Out, double> ||
                             (std::is_same_v<Out, float> && !std::is_same_v<In, double>) ||
                             (std::is_same_v<Out, long> && std::is_integral_v<In>) ||
                             (std::is_same_v<Out, int> && std::is_same_v<In, int>);

template <typename In, typename Out, typename Fn>
ColumnKernel rowwise(Fn fn) {
  return [fn](const flexible_col& in, const flexible_col& out, std::size_t nrow) {
    const In* source = in.get<In>().data();
    Out* target = out.get<Out>().data();
    // The read comes before the write: the output may be the input.
    for (std::size_t row = 0; row < nrow; ++row) {
      const In x = source[row];
      const Out value = fn(static_cast<Out>(x));
      target[row] = is_missing_number(x) ? missing_number<Out>() : value;
    }
  };
}

// The power in the type the pair raises in: powf for float from float, pow in
// double otherwise, truncated into integer outputs.
template <typename In, typename Out>
Out const_power(double base, double exponent) {
  if constexpr (std::is_same_v<In, float> && std::is_same_v<Out, float>) {
    return ::powf(static_cast<float>(base), static_cast<float>(exponent));
  } else if constexpr (std::is_integral_v<Out>) {
    return truncate_to_integer<Out>(::pow(base, exponent));
  } else {
    return static_cast<Out>(::pow(base, exponent));
  }
}

template <typename In, typename Out>
ConstKernel get_const_binary_op_func(Out c, spec::BinaryOpType type, spec::BinaryOpPosition position) {
  const bool right = position == spec::RIGHT;
  switch (type) {
    case spec::ADD: return {rowwise<In, Out>([c](Out x) { return Plus{}(x, c); }), ""};
    case spec::SUBTRACT:
      if (right) return {rowwise<In, Out>([c](Out x) { return Minus{}(x, c); }), ""};
      return {rowwise<In, Out>([c](Out x) { return Minus{}(c, x); }), ""};
    case spec::MULTIPLY: return {rowwise<In, Out>([c](Out x) { return Times{}(x, c); }), ""};
    case spec::DIVIDE:
      if constexpr (std::is_integral_v<Out>) {
        if (right) return {rowwise<In, Out>([c](Out x) { return integer_divide(x, c); }), ""};
        return {rowwise<In, Out>([c](Out x) { return integer_divide(c, x); }), ""};
      } else {
        if (right) return {rowwise<In, Out>([c](Out x) { return x / c; }), ""};
        return {rowwise<In, Out>([c](Out x) { return c / x; }), ""};
      }
    case spec::POW:
      // The input goes to double straight from In (not through Out) for the pow in double.
      if (right) {
        return {[c](const flexible_col& in, const flexible_col& out, std::size_t nrow) {
                  const In* source = in.get<In>().data();
                  Out* target = out.get<Out>().data();
                  for (std::size_t row = 0; row < nrow; ++row) {
                    const In x = source[row];
                    target[row] = is_missing_number(x) ? missing_number<Out>()
                                                       : const_power<In, Out>(static_cast<double>(x), c);
                  }
                },
                ""};
      }
      return {[c](const flexible_col& in, const flexible_col& out, std::size_t nrow) {
                const In* source = in.get<In>().data();
                Out* target = out.get<Out>().data();
                for (std::size_t row = 0; row < nrow; ++row) {
                  const In x = source[row];
                  target[row] = is_missing_number(x) ? missing_number<Out>()
                                                     : const_power<In, Out>(c, static_cast<double>(x));
                }
              },
              ""};
    default:
      RUVO_LOG_ERROR << "unknown const binary op type " << static_cast<int>(type);
      return {{}, "unknown const binary op type"};
  }
}

// The kernel of (input type, Out), or the refusal of the pair: its ERROR line
// written now, its message thrown when run.
template <typename Out>
ConstKernel get_const_binary_kernel(flex_type_enum in_type, Out c, spec::BinaryOpType type,
                                    spec::BinaryOpPosition position) {
  ConstKernel result;
  const bool numeric = dispatch_type(NumericTypes{}, in_type, [&](auto tag) {
    using In = typename decltype(tag)::type;
    if constexpr (served_pair<In, Out>) {
      result = get_const_binary_op_func<In, Out>(c, type, position);
    } else {
      if constexpr (std::is_same_v<Out, float>) {
        result.failure = "flex_type_enum::FLOAT64 input found for float32 output type";
      } else {
        result.failure = std::string(flex_type_enum_to_string(tag.value)) + " input found for " +
                         flex_type_enum_to_string(numeric_tag<Out>()) + " output type";
      }
      RUVO_LOG_ERROR << result.failure;
    }
  });
  if (!numeric) {
    RUVO_LOG_ERROR << "non-numeric columns found.";
    result.failure = "non-numeric columns found";
  }
  return result;
}

// The constant of each output type: the oneof member of that type, else 0.
struct Constants {
  explicit Constants(const spec::ConstBinaryOp& message)
      : int32(message.const_val_case() == spec::ConstBinaryOp::kInt32Val ? message.int32_val() : 0),
        int64(message.const_val_case() == spec::ConstBinaryOp::kInt64Val ? message.int64_val() : 0),
        float32(message.const_val_case() == spec::ConstBinaryOp::kFloat32Val ? message.float32_val() : 0.0f),
        float64(message.const_val_case() == spec::ConstBinaryOp::kFloat64Val ? message.float64_val() : 0.0) {}

  int int32;
  long int64;
  float float32;
  double float64;
};

// The kernel for an output of `out_type`; any output type but the four numeric
// ones is refused.
ConstKernel const_kernel(flex_type_enum out_type, flex_type_enum in_type, const Constants& constants,
                         spec::BinaryOpType type, spec::BinaryOpPosition position) {
  switch (out_type) {
    case flex_type_enum::FLOAT64: return get_const_binary_kernel(in_type, constants.float64, type, position);
    case flex_type_enum::FLOAT32: return get_const_binary_kernel(in_type, constants.float32, type, position);
    case flex_type_enum::INT64: return get_const_binary_kernel(in_type, constants.int64, type, position);
    case flex_type_enum::INT32: return get_const_binary_kernel(in_type, constants.int32, type, position);
    default:
      RUVO_LOG_ERROR << "non-numeric columns found.";
      return {{}, "non-numeric columns found"};
  }
}

// The frame's column `name`, which must have the type the kernel reads or writes.
flexible_col typed_column(const RuvoFrame& frame, const std::string& name, flex_type_enum type) {
  flexible_col column = frame.at(name);
  if (column.type != type) {
    throw std::runtime_error("const binary op: column " + name + " is " + flex_type_enum_to_string(column.type) +
                             ", not " + flex_type_enum_to_string(type));
  }
  return column;
}

// One contribution key's work, resolved before any column is appended.
struct ContribJob {
  const std::string* name;
  const std::string* source_name;
  flexible_col source;
  ColumnKernel kernel;  // empty: the source is carried unchanged
};

}  // namespace

template <>
Transform<4>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                        const std::string&, const ProducerMap&, const std::set<std::string>&,
                        const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(4) {
  has_contrib = true;
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const std::string& input = step.inputs(0);
  const std::string& output = step.outputs(0);
  const flex_type_enum in_type = column_map.at(input).first;
  const flex_type_enum out_type = column_map.at(output).first;
  const spec::ConstBinaryOp& message = step.const_binary_op();
  const auto type = static_cast<spec::BinaryOpType>(message.type());
  const auto position = static_cast<spec::BinaryOpPosition>(message.pos());
  const Constants constants(message);

  // Contributions are combined with the constant only while every source has origin set.
  bool linear = type == spec::ADD || type == spec::SUBTRACT || type == spec::MULTIPLY ||
                (type == spec::DIVIDE && position == spec::RIGHT);
  static const std::string prefix = "contrib_";
  const std::string carrier = "\t" + input;
  ContribMapping mapping;
  for (const auto& [name, flags] : contrib_names) {
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0 || name.size() < carrier.size() ||
        name.compare(name.size() - carrier.size(), carrier.size(), carrier) != 0) {
      continue;
    }
    std::uint8_t origin = 0;
    if (linear) {
      origin = flags.origin;
      linear = flags.origin != 0;
    }
    ContribEntry entry{name.substr(0, name.size() - input.size()) + output, {origin, flags.original_feature}};
    contrib_entries.push_back(entry);
    mapping.emplace(std::move(entry), name);
  }

  ConstKernel value = const_kernel(out_type, in_type, constants, type, position);
  const bool scaled_all = type == spec::MULTIPLY || type == spec::DIVIDE;
  const bool shifted_bias = type == spec::ADD || type == spec::SUBTRACT;
  op = [mapping = std::move(mapping), linear, out_type, in_type, input, output, type, position, constants,
        value = std::move(value), scaled_all, shifted_bias](RuvoFrame& frame, bool contribs, bool contribs_original,
                                                            bool) {
    if (!value.kernel) throw std::runtime_error(value.failure);
    value.kernel(typed_column(frame, input, in_type), typed_column(frame, output, out_type), frame.nrow);
    if (!contribs && !contribs_original) return;
    static const std::string bias = "contrib_bias";
    std::vector<ContribJob> jobs;
    for (const auto& [entry, source_name] : mapping) {
      if (entry.second.original_feature && !contribs_original) continue;
      ContribJob job{&entry.first, &source_name, frame.at(source_name), {}};
      if (linear && (scaled_all || (shifted_bias && entry.first.compare(0, bias.size(), bias) == 0))) {
        ConstKernel kernel = const_kernel(out_type, job.source.type, constants, type, position);
        if (!kernel.kernel) throw std::runtime_error(kernel.failure);
        job.kernel = std::move(kernel.kernel);
      }
      jobs.push_back(std::move(job));
    }
    for (const ContribJob& job : jobs) {
      if (!job.kernel) {
        if (*job.name != *job.source_name) frame.append(*job.name, job.source);
        continue;
      }
      // A fresh column: the source's storage may be shared with other names.
      flexible_col column(out_type);
      column.resize(frame.nrow);
      job.kernel(job.source, column, frame.nrow);
      frame.append(*job.name, column);
    }
  };
}

}  // namespace ruvo
