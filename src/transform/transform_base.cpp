// Helpers shared by every step kind: refusing a configuration, failing a load,
// checking column counts, carrying contribution names through one-input steps, copying contributions.
#include "transform/transform_base.hpp"

#include <stdexcept>
#include <utility>

#include "util/logging.hpp"

namespace ruvo {

namespace {

// The names are indexed by type_case minus first_kind, so the order must follow the type_case
// numbering; 15 maps to index 11, "agg_op".
constexpr const char* kind_names[] = {
    "const_binary_op", "binary_op", "as_type_op", "exp_op", "expm1_op", "scale_op", "sigmoid_op",
    "power_op", "log_op", "sqrt_op", "softmax_op", "agg_op", "median_op", "datepart_op",
    "moment_op", "normalize_op", "is_na_op", "fill_na_op", "impute_na_op", "clip_op",
    "kmeans_op", "matrix_product_op", "count_vectorizer_op", "replace_op", "interval_map_op",
    "map_op", "exec_pipe_op", "xgb_op", "lgbm_op", "new_col_op", "tf_op", "keras_token_op",
    "ftrl_op", "pytorch_token_op", "pytorch_op", "custom_op", "linear_blender_op",
    "img_resize_op", "imagenet_preprocessing_op", "identity_op"};

constexpr std::uint32_t first_kind = 4;
// With 40 names, last_kind is 4 + 40 - 1 = 43.
constexpr std::uint32_t last_kind = first_kind + sizeof(kind_names) / sizeof(kind_names[0]) - 1;

}  // namespace

// Nothing is thrown when the op is built; each call throws a runtime_error carrying the message.
TransformOp failing_op(std::string message) {
  return [message = std::move(message)](RuvoFrame&, bool, bool, bool) { throw std::runtime_error(message); };
}

const char* transform_kind_name(std::uint32_t type_case) {
  // Values below 4 or above 43 give "undefined" instead of reading outside the array.
  if (type_case < first_kind || type_case > last_kind) return "undefined";
  return kind_names[type_case - first_kind];
}

// The error is logged once, with the caller's file and line, when the step is built, and again
// raised on each call of the returned op.
TransformOp unsupported_op(const std::string& message, const char* file, int line) {
  LogMessage<char, LogError>(file, line) << message;
  return failing_op(message);
}

// A load problem throws invalid_argument, while fatal_error below throws runtime_error, so callers
// can tell the two apart.
void load_error(const std::string& message, const char* file, int line) {
  LogMessage<char, LogError>(file, line) << message;
  throw std::invalid_argument(message);
}

void fatal_error(const std::string& message, const char* file, int line) {
  LogMessage<char, LogError>(file, line) << message;
  throw std::runtime_error(message);
}

bool has_enough_columns(const spec::Transformation& step, int inputs, int outputs, Transformbase& transform,
                        const char* file, int line) {
  // The counts are minimums; extra input or output names are accepted.
  if (step.inputs_size() >= inputs && step.outputs_size() >= outputs) return true;
  const std::string message = std::string(transform_kind_name(transform.type_case)) + " transform needs " +
                              std::to_string(inputs) + " input(s) and " + std::to_string(outputs) +
                              " output(s), the step names " + std::to_string(step.inputs_size()) + " and " +
                              std::to_string(step.outputs_size());
  // Only op is replaced; the caller must return early, as the step constructors do.
  transform.op = unsupported_op(message, file, line);
  return false;
}

ContribMapping get_contrib_mapping(const ContribNames& contrib_names, const std::string& input,
                                   const std::string& output, ContribEntries& contrib_entries,
                                   ContribOrigin origin) {
  static const std::string prefix = "contrib_";
  const std::string carrier = "\t" + input;
  ContribMapping mapping;
  for (const auto& [name, flags] : contrib_names) {
    // Names without the contribution prefix are skipped first.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.size() < carrier.size() ||
        name.compare(name.size() - carrier.size(), carrier.size(), carrier) != 0) {
      continue;
    }
    // Only the input name is replaced, so the tab stays: "contrib_f\tx" for input x and output y
    // becomes "contrib_f\ty".
    std::string new_name = name.substr(0, name.size() - input.size()) + output;
    // With ContribOrigin::kept the source's origin is carried over; any other origin value sets it
    // to zero.
    const ShapleyTransform new_flags{origin == ContribOrigin::kept ? flags.origin : std::uint8_t{0},
                                     flags.original_feature};
    contrib_entries.emplace_back(new_name, new_flags);
    // Each key maps to exactly one source name, unlike the multi-mappings built for aggregation
    // and binary steps.
    mapping.emplace(ContribEntry{std::move(new_name), new_flags}, name);
  }
  return mapping;
}

std::vector<std::pair<const std::string*, flexible_col>> contrib_sources(const ContribMapping& mapping,
                                                                         const RuvoFrame& frame,
                                                                         bool contribs_original) {
  std::vector<std::pair<const std::string*, flexible_col>> sources;
  sources.reserve(mapping.size());
  for (const auto& [entry, source_name] : mapping) {
    // Keys on original features are skipped unless original contributions are requested, the same
    // rule the other contribution ops use.
    if (entry.second.original_feature && !contribs_original) continue;
    sources.emplace_back(&entry.first, frame.at(source_name));
  }
  return sources;
}

TransformOp copy_contrib_op(ContribMapping mapping) {
  return [mapping = std::move(mapping)](RuvoFrame& frame, bool, bool contribs_original, bool) {
    // The new column shares its source's storage and tag.
    for (const auto& [name, source] : contrib_sources(mapping, frame, contribs_original)) frame.append(*name, source);
  };
}

}  // namespace ruvo
