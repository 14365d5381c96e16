// Tree-ensemble model conversion: message checks, breadth-first tree layout, boosters.
#include "xgb/model_converter.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "transform/transform_base.hpp"
#include "util/logging.hpp"

namespace ruvo {
namespace TreeModel {
namespace {

namespace pb = spec::TreeEnsembleModel;

// The default arguments take the caller's file and line, so the error points at the failing check
// rather than here; every message gets the tree model: prefix.
[[noreturn]] void fail(const std::string& what, const char* file = __builtin_FILE(),
                       int line = __builtin_LINE()) {
  load_error("tree model: " + what, file, line);
}

std::string node_name(const pb::Tree& tree, int position) {
  return "node " + std::to_string(position) + " (id " + std::to_string(tree.nodes(position).id()) + ")";
}

// Any value not listed, unknown ones included, becomes LT.
SplitCompare compare_of(int type) {
  switch (type) {
    case pb::GT: return SplitCompare::GT;
    case pb::LE: return SplitCompare::LE;
    case pb::GE: return SplitCompare::GE;
    case pb::EQ: return SplitCompare::EQ;
    default: return SplitCompare::LT;
  }
}

MissingCode missing_of(int type) {
  switch (type) {
    case pb::INode::TREAT_NAN_AS_ZERO: return MissingCode::NAN_AS_ZERO;
    case pb::INode::TREAT_ZERO_AS_NAN: return MissingCode::ZERO_AS_NAN;
    case pb::INode::NO_CHANGE: return MissingCode::NO_CHANGE;
    default: return MissingCode::UNSPECIFIED;
  }
}

// Only an inner node is a split; leaf nodes and nodes of no kind are laid out as leaves.
bool is_split(const pb::Node& node) { return node.node_type_case() == pb::Node::kInode; }

// Walks the nodes reachable from the root: children inside the tree, no cycle, no node
// reached from two parents (it would be laid out once per path: a few dozen shared
// nodes can claim millions of records), and a depth within bounds. Returns the laid-out
// size, at most the nodes the message holds.
std::size_t check_shape(const pb::Tree& tree, const std::string& where) {
  const int count = tree.nodes_size();
  if (count == 0) fail(where + "has no nodes");
  // Depth-first with an explicit stack. A split is popped twice: while unseen its children are
  // checked and pushed and it turns open, meaning on the current path; once both are done it takes
  // its depth and turns done. Leaves are counted and done on first visit, depth 0.
  enum : std::uint8_t { unseen, open, done };
  std::vector<std::uint8_t> state(count, unseen);
  std::vector<int> depth(count, 0);
  std::vector<int> parent(count, -1);
  std::size_t reached = 0;
  std::vector<int> stack{0};
  while (!stack.empty()) {
    const int position = stack.back();
    const pb::Node& node = tree.nodes(position);
    if (!is_split(node) || state[position] == done) {
      if (state[position] != done) ++reached;
      state[position] = done;
      stack.pop_back();
      continue;
    }
    const int yes = node.inode().yes();
    const int no = node.inode().no();
    if (state[position] == unseen) {
      state[position] = open;
      for (int child : {yes, no}) {
        // Children are range-checked before anything indexes state with them.
        if (child < 0 || child >= count)
          fail(where + node_name(tree, position) + " names child position " + std::to_string(child) +
               " outside the tree's " + std::to_string(count) + " nodes");
        // An open child is on the current path, so this edge closes a cycle; a split naming itself
        // fails here too.
        if (state[child] == open)
          fail(where + node_name(tree, position) + " leads back to its ancestor " +
               node_name(tree, child));
      }
      for (int child : {yes, no}) {
        // A split whose yes equals no sets the same parent twice and passes.
        if (parent[child] != -1 && parent[child] != position)
          fail(where + node_name(tree, child) + " is reached from two parents, " +
               node_name(tree, parent[child]) + " and " + node_name(tree, position));
        parent[child] = position;
      }
      if (state[yes] == unseen) stack.push_back(yes);
      if (no != yes && state[no] == unseen) stack.push_back(no);
      continue;
    }
    // Both children are done by now; a split over two leaves gets depth 1, and each level above
    // adds one.
    depth[position] = 1 + std::max(depth[yes], depth[no]);
    if (depth[position] > max_tree_depth)
      fail(where + "is deeper than " + std::to_string(max_tree_depth) + " levels");
    ++reached;
    state[position] = done;
    stack.pop_back();
  }
  // Only nodes reached from the root are counted; unreachable ones are never checked or laid out.
  return reached;
}

// A node of neither kind scores as a leaf of value 0.
TreeRecord leaf_record(const pb::Node& node) {
  TreeRecord record;
  record.leaf = true;
  // A node with neither kind set scores 0; cover comes from data_count for either kind.
  record.value = node.node_type_case() == pb::Node::kLnode ? node.lnode().value() : 0.0;
  record.cover = node.data_count();
  return record;
}

void log_if_typeless(const pb::Node& node) {
  if (node.node_type_case() == pb::Node::NODE_TYPE_NOT_SET)
    RUVO_LOG_ERROR << "unknown node type " << node.id();
}

std::unique_ptr<Tree> convert_tree(const pb::Tree& tree, const std::string& where) {
  std::vector<TreeRecord> records;
  // check_shape must run first: the loop below indexes children with no range check and relies on
  // each node having one parent, so it writes exactly the reserved count.
  records.reserve(check_shape(tree, where));
  // Breadth-first: records are written in the order their places were reserved,
  // yes child before no child, so every child follows its parent.
  std::vector<int> positions{0};
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const pb::Node& node = tree.nodes(positions[i]);
    if (!is_split(node)) {
      log_if_typeless(node);
      records.push_back(leaf_record(node));
      continue;
    }
    const pb::INode& split = node.inode();
    const int yes = split.yes();
    const int no = split.no();
    TreeRecord record;
    record.leaf = false;
    record.value = split.split_value();
    record.cover = node.data_count();
    record.feature = split.split_feature();
    // Only the sign is checked here; the upper bound comes from the feature map in the booster
    // conversion.
    if (record.feature < 0)
      fail(where + node_name(tree, positions[i]) + " splits on the negative feature " +
           std::to_string(record.feature));
    record.compare = compare_of(split.type());
    record.missing = missing_of(split.missing_type());
    log_if_typeless(tree.nodes(yes));
    // A child's record index is its place in the queue: a root whose children are message
    // positions 4 and 2 gets records 1 (yes) and 2 (no).
    record.yes = static_cast<std::uint32_t>(positions.size());
    positions.push_back(yes);
    // yes equal to no lays the child out once and points both branches at it.
    if (no == yes) {
      record.no = record.yes;
    } else {
      log_if_typeless(tree.nodes(no));
      record.no = static_cast<std::uint32_t>(positions.size());
      positions.push_back(no);
    }
    // Missing values follow yes or no as the message says; a missing that names neither is logged
    // and sent to yes.
    if (split.missing() == yes) {
      record.missing_to_yes = true;
    } else if (split.missing() == no) {
      record.missing_to_yes = false;
    } else {
      RUVO_LOG_ERROR << "Binary node cannot be made if 'MISSING' subtree doesn't equal 'YES' or 'NO' "
                     << node.id();
      record.missing_to_yes = true;
    }
    records.push_back(record);
  }
  return std::make_unique<Tree>(records, tree.expected_value());
}

// `feature_count` (the model's feature list) bounds the split features before the
// booster sizes its per-feature table by the largest of them.
std::unique_ptr<TreeBooster> convert_tree_booster(
    const pb::TreeBooster& booster, std::size_t feature_count = std::numeric_limits<std::size_t>::max()) {
  // groups has one entry per tree, so a longer tree_info would copy past its end; a shorter one is
  // allowed.
  if (booster.tree_info_size() > booster.trees_size())
    fail("tree_info has " + std::to_string(booster.tree_info_size()) + " entries for " +
         std::to_string(booster.trees_size()) + " trees");
  std::vector<std::unique_ptr<Tree>> trees;
  trees.reserve(booster.trees_size());
  for (int i = 0; i < booster.trees_size(); ++i) {
    trees.push_back(convert_tree(booster.trees(i), "tree " + std::to_string(i) + " "));
    const auto& features = trees.back()->split_features();
    // Takes the last entry of split_features() as the tree's largest; the default feature_count
    // bounds nothing.
    if (!features.empty() && static_cast<std::size_t>(features.back()) >= feature_count)
      fail("tree " + std::to_string(i) + " splits on feature " + std::to_string(features.back()) +
           " but feature_map names " + std::to_string(feature_count) + " features");
  }
  // Trees beyond the end of tree_info belong to group 0.
  std::vector<int> groups(trees.size(), 0);
  // tree_info fills the first groups and the rest keep 0: 5 trees with tree_info 1, 0, 1 give
  // groups 1, 0, 1, 0, 0.
  std::copy(booster.tree_info().begin(), booster.tree_info().end(), groups.begin());
  // Only the lower bound here; check_tree_booster checks the upper one against the model.
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (groups[i] < 0) fail("tree " + std::to_string(i) + " has the negative output group " + std::to_string(groups[i]));
  return std::make_unique<TreeBooster>(trees, groups);
}

std::vector<std::string> feature_names_of(const pb::Model& model) {
  // Starting at -1, an empty feature map gives an empty name list.
  std::int64_t largest = -1;
  for (const auto& entry : model.feature_map()) {
    if (entry.first < 0) fail("feature_map has the negative key " + std::to_string(entry.first));
    largest = std::max<std::int64_t>(largest, entry.first);
  }
  const auto entries = static_cast<std::int64_t>(model.feature_map().size());
  // Keys 0, 1 and 5 give 6 positions for 3 entries, 3 of them unnamed; that fails when
  // max_feature_gaps is below 3.
  if (largest + 1 > entries + max_feature_gaps)
    fail("feature_map key " + std::to_string(largest) + " leaves more than " +
         std::to_string(max_feature_gaps) + " unnamed feature positions");
  std::vector<std::string> names(static_cast<std::size_t>(largest + 1));
  for (const auto& entry : model.feature_map()) names[static_cast<std::size_t>(entry.first)] = entry.second;
  return names;
}

void check_tree_booster(const TreeBooster& booster, const pb::Model& model) {
  // An absent num_output_group (0) still has the one group 0.
  const int groups = std::max(model.num_output_group(), 1);
  for (std::size_t i = 0; i < booster.trees.size(); ++i) {
    const int group = booster.tree_info[i];
    // A group must be below the group count: group 2 fails when num_output_group is 2.
    if (group >= groups)
      fail("tree " + std::to_string(i) + " belongs to output group " + std::to_string(group) +
           " but the model has " + std::to_string(groups) + " output groups");
  }
}

}  // namespace

// A lone tree gets no feature or group bound.
std::unique_ptr<Tree> from_protobuf(const pb::Tree& tree) { return convert_tree(tree, "the tree "); }

// With no feature map, split features go unbounded and groups are checked only for sign.
std::unique_ptr<TreeBooster> fromProtobuf(const pb::TreeBooster& booster) {
  return convert_tree_booster(booster);
}

std::unique_ptr<LinearBooster> fromProtobuf(const pb::LinearBooster& booster) {
  const int groups = booster.bias_size();
  // Each bias value is one output group, and each needs a weight row as long as the others.
  if (groups == 0) fail("the linear booster has no bias values");
  if (booster.weights_size() != groups)
    fail("the linear booster has " + std::to_string(booster.weights_size()) + " weight rows for " +
         std::to_string(groups) + " bias values");
  const int features = booster.weights(0).weight_size();
  for (int g = 1; g < groups; ++g)
    if (booster.weights(g).weight_size() != features)
      fail("linear weight row " + std::to_string(g) + " has " +
           std::to_string(booster.weights(g).weight_size()) + " entries, row 0 has " +
           std::to_string(features));
  // Stored feature-major: entry f * groups + g.
  std::vector<float> weights(static_cast<std::size_t>(groups) * features);
  // Transposes group rows into feature-major order: with 2 groups, weight 2 of group 1 lands at 2
  // * 2 + 1 = 5.
  for (int g = 0; g < groups; ++g)
    for (int f = 0; f < features; ++f)
      weights[static_cast<std::size_t>(f) * groups + g] = static_cast<float>(booster.weights(g).weight(f));
  std::vector<float> bias(booster.bias().begin(), booster.bias().end());
  return std::make_unique<LinearBooster>(std::move(weights), std::move(bias));
}

// Names are built first, so a bad feature map fails before either booster is converted.
std::shared_ptr<Model> fromProtobuf(const pb::Model& model) {
  std::vector<std::string> names = feature_names_of(model);
  switch (model.booster_case()) {
    case pb::Model::kLinear: {
      auto booster = fromProtobuf(model.linear());
      // The linear booster may weigh no more features than the feature map names.
      if (booster->num_features() > names.size())
        fail("the linear booster weighs " + std::to_string(booster->num_features()) +
             " features but feature_map names " + std::to_string(names.size()));
      return std::make_shared<LinearModel>(std::move(booster), model.num_output_group(),
                                           model.base_margin(), std::move(names),
                                           model.base_margin());
    }
    case pb::Model::kTree: {
      // Split features are bounded by the name count, then tree groups by num_output_group.
      auto booster = convert_tree_booster(model.tree(), names.size());
      check_tree_booster(*booster, model);
      return std::make_shared<Model>(std::move(booster), model.num_output_group(),
                                     model.base_margin(), std::move(names), model.base_score());
    }
    // Any other booster case, including none set, is a load error.
    default:
      load_error("unknown booster type");
  }
}

std::shared_ptr<Model> fromProtobuf(const std::string& bytes) {
  pb::Model model;
  // A partly read entry could pass every check and score a truncated ensemble.
  if (!model.ParseFromString(bytes)) fail("the entry does not parse as a tree-ensemble model");
  return fromProtobuf(model);
}

}  // namespace TreeModel
}  // namespace ruvo
