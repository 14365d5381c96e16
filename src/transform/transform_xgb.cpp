// The XGBoost and LightGBM steps: a converted tree-ensemble or linear model scoring its
// input columns, with per-feature contribution columns on request.
#include "transform/transform_xgb.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "transform/transform_kinds.hpp"
#include "util/archive.hpp"
#include "util/logging.hpp"
#include "xgb/model_converter.hpp"

namespace ruvo {

namespace {

// Longest chain of producing steps followed back from a feature to its base name.
constexpr std::size_t max_name_walk = 10000;

template <typename T>
struct tree_tag;
template <>
struct tree_tag<float> {
  using type = float_tree;
  static constexpr flex_type_enum column_type = flex_type_enum::FLOAT32;
};
template <>
struct tree_tag<double> {
  using type = double_tree;
  static constexpr flex_type_enum column_type = flex_type_enum::FLOAT64;
};

// The names contributions are published under: a feature's own name, or the column a
// chain of one-input steps of the same group derived it from, as the name walk of
// max_name_walk steps finds it. Every name is resolved once, so features sharing a
// chain, or a cycle of steps, cost one walk in all.
class BaseNames {
 public:
  BaseNames(int group_id, const ProducerMap& producers, const std::set<std::string>& transformed)
      : group_id_(group_id), producers_(producers), transformed_(transformed) {}

  std::string of(const std::string& feature) {
    std::vector<const std::string*> path;
    std::map<std::string, std::size_t> on_path;
    const std::string* current = &feature;
    for (;;) {
      const auto known = resolved_.find(*current);
      if (known != resolved_.end()) return finish(feature, path, Resolved(known->second));
      const std::string* input = producing_input(*current);
      if (input == nullptr) return finish(feature, path, Resolved{*current, 0, nullptr, 0});
      const auto [seen, fresh] = on_path.emplace(*current, path.size());
      if (!fresh) {
        // The walk comes round: every name of the cycle is placed on it once.
        RUVO_LOG_WARN << "Depth of computational graph exceeded";
        auto cycle = std::make_shared<std::vector<std::string>>();
        for (std::size_t i = seen->second; i < path.size(); ++i) cycle->push_back(*path[i]);
        for (std::size_t i = seen->second; i < path.size(); ++i)
          resolved_[*path[i]] = Resolved{"", 0, cycle, i - seen->second};
        path.resize(seen->second);
        return finish(feature, path, Resolved{"", 0, cycle, 0});
      }
      if (path.size() == max_name_walk) return walk(feature);
      path.push_back(current);
      current = input;
    }
  }

 private:
  // Where a name's walk leads: `steps` on to a stop at `base`, or to entry
  // `cycle_offset` of a cycle of steps, round which the walk goes until its limit.
  struct Resolved {
    std::string base;
    std::size_t steps = 0;
    std::shared_ptr<const std::vector<std::string>> cycle;
    std::size_t cycle_offset = 0;
  };

  // Records the names `path` passed on the way to `end`; the feature's base name.
  std::string finish(const std::string& feature, const std::vector<const std::string*>& path, const Resolved& end) {
    for (std::size_t i = 0; i < path.size(); ++i)
      resolved_[*path[i]] = Resolved{end.base, end.steps + path.size() - i, end.cycle, end.cycle_offset};
    const std::size_t steps = path.size() + end.steps;
    if (steps > max_name_walk) return walk(feature);  // the limit falls inside the chain
    if (end.cycle == nullptr) return end.base;
    return (*end.cycle)[(end.cycle_offset + max_name_walk - steps) % end.cycle->size()];
  }

  // The input of the step that derived `name`, or null where the walk stops.
  const std::string* producing_input(const std::string& name) const {
    const auto producer = producers_.find(name);
    if (producer == producers_.end()) return nullptr;
    const spec::Transformation& source = *producer->second;
    if (source.inputs_size() != 1 || source.group_id() != group_id_ || transformed_.count(name) != 0) return nullptr;
    return &source.inputs(0);
  }

  // The walk step by step, for chains longer than its limit.
  std::string walk(const std::string& feature) const {
    const std::string* current = &feature;
    for (std::size_t steps = 0;; ++steps) {
      const std::string* input = producing_input(*current);
      if (input == nullptr) break;
      if (steps == max_name_walk) {
        RUVO_LOG_WARN << "Depth of computational graph exceeded";
        break;
      }
      current = input;
    }
    return *current;
  }

  int group_id_;
  const ProducerMap& producers_;
  const std::set<std::string>& transformed_;
  std::map<std::string, Resolved> resolved_;
};

// Where the model cannot run at all: every feature must be one of the step's inputs.
void check_model_features(const std::vector<std::string>& features, const std::vector<std::string>& inputs) {
  const std::set<std::string> known(inputs.begin(), inputs.end());
  for (const std::string& feature : features) {
    if (known.count(feature) != 0) continue;
    std::string message = "Input feature " + feature + " is missing in the input { ";
    for (const std::string& input : inputs) message += input + ", ";
    fatal_error(message + "}");
  }
}

// The model's output groups; an absent count (0) is the one group every tree adds to.
int output_groups(Model& model) {
  if (model.num_output_group < 0)
    load_error("tree model: num_output_group is " + std::to_string(model.num_output_group));
  if (model.num_output_group == 0) model.num_output_group = 1;
  const int groups = model.num_output_group;
  if (model.booster->getType() == 1) {
    const auto& linear = static_cast<const LinearBooster&>(*model.booster);
    if (linear.bias.size() != static_cast<std::size_t>(groups))
      load_error("tree model: the linear booster has " + std::to_string(linear.bias.size()) +
                 " bias values for " + std::to_string(groups) + " output groups");
  }
  return groups;
}

// Empty when the step names the outputs the model writes: one per group, exactly
// one per group for a linear booster.
std::string output_shortfall(const Model& model, int groups, std::size_t outputs, const char* kind) {
  const bool linear = model.booster->getType() == 1;
  if (outputs >= static_cast<std::size_t>(groups) && (!linear || outputs == static_cast<std::size_t>(groups)))
    return "";
  return std::string(kind) + ": the model has " + std::to_string(groups) + " output groups and needs " +
         (linear ? "exactly " : "at least ") + "one output per group, the step names " + std::to_string(outputs);
}

// Empty when every column the operation reads or writes holds cells of `type`.
std::string column_type_mismatch(const std::vector<std::string>& features, const std::vector<std::string>& outputs,
                                 const ColumnMap& column_map, flex_type_enum type, const char* kind) {
  for (const auto* names : {&features, &outputs}) {
    for (const std::string& name : *names) {
      const flex_type_enum held = column_map.at(name).first;
      if (held == type) continue;
      return std::string(kind) + " scores " + flex_type_enum_to_string(type) + " columns, but column " + name +
             " is " + flex_type_enum_to_string(held);
    }
  }
  return "";
}

template <typename OpMessage>
void build_tree_model_step(Transformbase& transform, const spec::Transformation& step, const OpMessage& op_message,
                           const ArchiveFiles& files, const ColumnMap& column_map, const ProducerMap& producers,
                           const std::set<std::string>& transformed) {
  if (!has_enough_columns(step, 1, 1, transform)) return;
  const char* kind = transform_kind_name(transform.type_case);
  const std::vector<std::string> inputs(step.inputs().begin(), step.inputs().end());
  const std::vector<std::string> outputs(step.outputs().begin(), step.outputs().end());
  std::vector<std::size_t> output_cols;
  output_cols.reserve(outputs.size());
  for (const std::string& name : outputs) output_cols.push_back(column_map.at(name).second);

  std::shared_ptr<Model> model = TreeModel::fromProtobuf(util::side_entry(files, op_message.file_name()));
  if (!model) load_error("tree model: " + op_message.file_name() + " holds no booster");
  const int groups = output_groups(*model);
  transform.has_contrib = model->has_treeshap();
  std::vector<std::string> features = model->feature_names;
  if (transform.has_contrib) check_model_features(features, inputs);
  const std::string shortfall = output_shortfall(*model, groups, outputs.size(), kind);
  if (!shortfall.empty()) {
    transform.op = unsupported_op(shortfall);
    return;
  }
  if (transform.has_contrib) {
    // Inputs the model does not use still get a (zero) contribution of their own.
    const std::set<std::string> model_features(features.begin(), features.end());
    for (const std::string& input : inputs)
      if (model_features.count(input) == 0) features.push_back(input);
    for (std::string& name :
         get_pred_contrib_names(step, inputs, outputs, features, producers, transformed, groups))
      transform.contrib_entries.emplace_back(std::move(name), ShapleyTransform{1, 0});
  }
  std::vector<std::size_t> input_cols;
  input_cols.reserve(features.size());
  for (const std::string& name : features) input_cols.push_back(column_map.at(name).second);
  transform.unnamed_reads.assign(input_cols.begin(), input_cols.end());
  const int ntree_limit = op_message.num_tree_limit();

  const flex_type_enum type = column_map.at(step.inputs(0)).first;
  const bool served = dispatch_type(FloatTypes{}, type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const std::string mismatch = column_type_mismatch(features, outputs, column_map, type, kind);
    transform.op = mismatch.empty() ? get_tree_model_func<T>(input_cols, output_cols, model, ntree_limit,
                                                             transform.contrib_entries, transform.has_contrib)
                                    : unsupported_op(mismatch);
  });
  if (!served) transform.op = unsupported_op(std::string("unknown feature type: ") + flex_type_enum_to_string(type));
}

}  // namespace

std::vector<std::string> get_pred_contrib_names(const spec::Transformation& step,
                                                const std::vector<std::string>&,
                                                const std::vector<std::string>& outputs,
                                                const std::vector<std::string>& features,
                                                const ProducerMap& producers,
                                                const std::set<std::string>& transformed, int groups) {
  BaseNames resolve(step.group_id(), producers, transformed);
  std::vector<std::string> base_names;
  base_names.reserve(features.size());
  for (const std::string& feature : features) base_names.push_back(resolve.of(feature));
  std::vector<std::string> names;
  names.reserve((features.size() + 1) * static_cast<std::size_t>(groups));
  for (int g = 0; g < groups; ++g) {
    const std::string& output = outputs.at(static_cast<std::size_t>(g));
    for (const std::string& base : base_names) names.push_back("contrib_" + base + "\t" + output);
    names.push_back("contrib_bias\t" + output);
  }
  return names;
}

template <typename T>
TransformOp get_tree_model_func(const std::vector<std::size_t>& input_cols,
                                const std::vector<std::size_t>& output_cols, std::shared_ptr<Model> model,
                                int ntree_limit, const ContribEntries& contrib_entries, bool has_contrib) {
  using Tag = typename tree_tag<T>::type;
  return [input_cols, output_cols, model = std::move(model), ntree_limit, contrib_entries, has_contrib](
             RuvoFrame& frame, bool contribs, bool contribs_original, bool) {
    model->predict(frame, ntree_limit, input_cols, output_cols, Tag{});
    if (!contribs && !contribs_original) return;
    if (!has_contrib) {
      RUVO_LOG_ERROR << "no SHAP value support for this model";
      return;
    }
    // A name given twice gets two columns; the frame's name ends at the later one.
    std::vector<std::size_t> contrib_cols;
    contrib_cols.reserve(contrib_entries.size());
    for (const ContribEntry& entry : contrib_entries) {
      frame.append(entry.first, tree_tag<T>::column_type);
      contrib_cols.push_back(frame.get_idx(entry.first));
    }
    model->booster->predict_contrib(frame, tree_limit_product(ntree_limit, model->num_output_group), input_cols,
                                    contrib_cols, model->base_score, Tag{});
  };
}

template TransformOp get_tree_model_func<float>(const std::vector<std::size_t>&, const std::vector<std::size_t>&,
                                                std::shared_ptr<Model>, int, const ContribEntries&, bool);
template TransformOp get_tree_model_func<double>(const std::vector<std::size_t>&, const std::vector<std::size_t>&,
                                                 std::shared_ptr<Model>, int, const ContribEntries&, bool);

template <>
Transform<31>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string&, const ProducerMap& producers, const std::set<std::string>& transformed,
                         const ContribNames&, const spec::Pipeline*)
    : Transformbase(31) {
  build_tree_model_step(*this, step, step.xgb_op(), files, column_map, producers, transformed);
}

template <>
Transform<32>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string&, const ProducerMap& producers, const std::set<std::string>& transformed,
                         const ContribNames&, const spec::Pipeline*)
    : Transformbase(32) {
  build_tree_model_step(*this, step, step.lgbm_op(), files, column_map, producers, transformed);
}

}  // namespace ruvo
