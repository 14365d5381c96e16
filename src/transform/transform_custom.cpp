// The built-in custom transformers: Yeo-Johnson on one float column and the joining of string columns.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// The constructor matches these names against transformer_name, and they also start the error
// messages.
const std::string yeo_johnson_name = "tevra.yeoJohnsonTransformer";
const std::string string_concat_name = "tevra.stringConcatTransformer";

// The column `name` of the frame as cells of `Tag`. The ops find their columns by
// name on every call, so the type is checked there, not only at load.
template <typename Tag>
std::vector<typename Tag::type>& named_cells(RuvoFrame& frame, const std::string& name, std::size_t rows,
                                             const std::string& transformer) {
  // rows is the minimum length the column must have. Passing 0 accepts a column of any length.
  const flexible_col& column = frame.at(name);
  if (column.type != Tag::value) {
    throw std::runtime_error(transformer + " column " + name + " is " + flex_type_enum_to_string(column.type) +
                             ", not " + flex_type_enum_to_string(Tag::value));
  }
  std::vector<typename Tag::type>& cells = column.get<typename Tag::type>();
  if (cells.size() < rows) throw std::runtime_error(transformer + " column " + name + " is too short");
  return cells;
}

// Uses the log form when lambda is exactly 0 (for x >= 0) or exactly 2 (for x < 0). For example, x
// = 3 with lambda = 0.5 gives (4^0.5 - 1) / 0.5 = 2, and x = -1 with lambda = 2 gives -log 2. NaN
// stays NaN.
double yeo_johnson_value(double x, double lambda) {
  if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  if (x >= 0) return lambda == 0 ? std::log(x + 1) : (std::pow(x + 1, lambda) - 1) / lambda;
  return lambda == 2 ? -std::log(1 - x) : -(std::pow(1 - x, 2 - lambda) - 1) / (2 - lambda);
}

// Tag is the columns' float type; L the stored lambda's type. Computes in double.
template <typename Tag, typename L>
TransformOp yeo_johnson(std::string input, std::string output, L lambda) {
  // The names are captured, so both columns are looked up again on every call.
  return [input = std::move(input), output = std::move(output), lambda](RuvoFrame& frame, bool, bool, bool) {
    using T = typename Tag::type;
    const std::vector<T>& source = named_cells<Tag>(frame, input, 0, yeo_johnson_name);
    // The output must hold at least as many cells as the input has.
    std::vector<T>& target = named_cells<Tag>(frame, output, source.size(), yeo_johnson_name);
    const double wide_lambda = lambda;
    // The loop runs over the input's length, not frame.nrow.
    for (std::size_t row = 0; row < source.size(); ++row) {
      target[row] = static_cast<T>(yeo_johnson_value(static_cast<double>(source[row]), wide_lambda));
    }
  };
}

template <typename Tag>
TransformOp yeo_johnson_transformer(std::string input, std::string output, const spec::CustomParam& lambda) {
  // The lambda's stored type picks L separately from the column type, so a float32 lambda can be
  // applied to a float64 column.
  switch (lambda.param_type_case()) {
    case spec::CustomParam::kFloat32Param:
      return yeo_johnson<Tag, float>(std::move(input), std::move(output), lambda.float32_param());
    case spec::CustomParam::kFloat64Param:
      return yeo_johnson<Tag, double>(std::move(input), std::move(output), lambda.float64_param());
    default:
      RUVO_LOG_ERROR << yeo_johnson_name << " is only for lambda float32/64 types. not "
                     << static_cast<int>(lambda.param_type_case());
      return failing_op(yeo_johnson_name + " is only for lambda float32/64 types.");
  }
}

TransformOp yeo_johnson_step(const spec::Transformation& step, const spec::CustomOp& custom,
                             const ColumnMap& column_map, Transformbase& transform) {
  // Hands back transform's current op, which the constructor then assigns back to op.
  if (!has_enough_columns(step, 1, 1, transform)) return std::move(transform.op);
  const auto& [input_type, input_index] = column_map.at(step.inputs(0));
  const auto& [output_type, output_index] = column_map.at(step.outputs(0));
  // The lambda is the first parameter; without one there is nothing to compute with.
  if (custom.params_size() == 0) load_error(yeo_johnson_name + " needs its lambda as first parameter, it has none");
  TransformOp op;
  // served is false for any input type outside FloatTypes; the op built here is kept only when it
  // is true.
  const bool served = dispatch_type(FloatTypes{}, input_type, [&](auto tag) {
    op = yeo_johnson_transformer<decltype(tag)>(step.inputs(0), step.outputs(0), custom.params(0));
  });
  if (!served) {
    RUVO_LOG_ERROR << yeo_johnson_name << " is only for float32/64 types. not " << flex_type_enum_to_string(input_type);
    return failing_op(yeo_johnson_name + " is only for float32/64 types.");
  }
  // The op writes the output's cells as the input's cell type.
  if (output_type != input_type) {
    // The op built above is dropped here, because it would write input-typed cells into the
    // output.
    return unsupported_op(yeo_johnson_name + " output column " + step.outputs(0) + " must be " +
                          flex_type_enum_to_string(input_type) + " like its input, it is " +
                          flex_type_enum_to_string(output_type));
  }
  return op;
}

// Joins the string inputs of each row with ':', so "a", "b", "c" become "a:b:c". With no inputs,
// every row becomes an empty string.
TransformOp string_concat_transformer(const spec::Transformation& step, const ColumnMap& column_map) {
  if (step.outputs_size() != 1) fatal_error(string_concat_name + " must have only one output column");
  const std::string& output = step.outputs(0);
  if (column_map.at(output).first != flex_type_enum::STRING) {
    RUVO_LOG_ERROR << string_concat_name << " " << output << " output column must be of String type";
    // A wrong output type throws, while a wrong input type goes through fatal_error.
    throw std::runtime_error(string_concat_name + " output column must be of String type");
  }
  std::vector<std::string> inputs(step.inputs().begin(), step.inputs().end());
  for (const std::string& input : inputs) {
    const flex_type_enum type = column_map.at(input).first;
    if (type != flex_type_enum::STRING) {
      fatal_error(string_concat_name + " input column " + input + " must be of String type, it is " +
                  flex_type_enum_to_string(type));
    }
  }
  using Tag = type_tag<flex_type_enum::STRING>;
  return [inputs = std::move(inputs), output](RuvoFrame& frame, bool, bool, bool) {
    std::vector<const std::vector<std::string>*> sources;
    sources.reserve(inputs.size());
    // Each input must have at least frame.nrow cells.
    for (const std::string& input : inputs) sources.push_back(&named_cells<Tag>(frame, input, frame.nrow, string_concat_name));
    std::vector<std::string>& target = named_cells<Tag>(frame, output, frame.nrow, string_concat_name);
    // joined is cleared and reused on every row, so its buffer carries over, and each assignment
    // to target copies it.
    std::string joined;
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      joined.clear();
      for (std::size_t j = 0; j < sources.size(); ++j) {
        if (j != 0) joined += ':';
        joined += (*sources[j])[row];
      }
      target[row] = joined;
    }
  };
}

}  // namespace

template <>
Transform<39>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(39) {
  // The transformer name chooses the op; any name other than the two built-in ones or empty gives
  // an unsupported op.
  const spec::CustomOp& custom = step.custom_op();
  const std::string& name = custom.transformer_name();
  if (name == yeo_johnson_name) {
    op = yeo_johnson_step(step, custom, column_map, *this);
  } else if (name == string_concat_name) {
    op = string_concat_transformer(step, column_map);
  } else if (name.empty()) {
    // An empty name yields an op that leaves the frame untouched.
    op = [](RuvoFrame&, bool, bool, bool) {};
  } else {
    op = unsupported_op("Custom transform not implemented " + name);
  }
}

}  // namespace ruvo
