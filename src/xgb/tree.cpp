// Compiling laid-out tree records into typed node arrays, and walking them.
#include "xgb/tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace ruvo {
namespace {

// The single test "x' < value" that holds exactly when a non-missing x must not
// take child[1]: for a default-no split when x goes yes, for a default-yes split
// when x goes no. Returns false when no such test exists (the split is special).
template <typename T>
bool reduce_to_less_than(SplitCompare compare, bool default_yes, T split, bool& negate, T& value) {
  constexpr T inf = std::numeric_limits<T>::infinity();
  // For a default-yes split child[0] is the no child, so the test must hold exactly when the
  // original comparison fails; flipping the comparison (LT to GE, LE to GT and so on) gives that,
  // while EQ has no single less-than form once flipped.
  if (default_yes) {
    // The test holds when the comparison fails; with a NaN threshold it never holds.
    if (split != split) return false;
    switch (compare) {
      case SplitCompare::LT: compare = SplitCompare::GE; break;
      case SplitCompare::LE: compare = SplitCompare::GT; break;
      case SplitCompare::GT: compare = SplitCompare::LE; break;
      case SplitCompare::GE: compare = SplitCompare::LT; break;
      case SplitCompare::EQ: return false;
    }
  }
  // GT and GE are rewritten on -x, which the walk reads from the negated column once map_features
  // has offset the feature by the width.
  negate = compare == SplitCompare::GT || compare == SplitCompare::GE;
  switch (compare) {
    case SplitCompare::LT: value = split; return true;
    case SplitCompare::GT: value = -split; return true;
    // x <= s is x < next(s), and x >= s is -x < next(-s); an infinite bound that
    // every x meets has no such form.
    case SplitCompare::LE:
      value = std::nextafter(split, inf);
      return split != inf;
    // Worked case: a default-yes LT with s = 1 becomes GE, so value is the float just above -1 and
    // -x < value holds exactly when x >= 1, sending x to child[0], the no child.
    case SplitCompare::GE:
      value = std::nextafter(-split, inf);
      return split != -inf;
    case SplitCompare::EQ: return false;
  }
  return false;
}

// Fills one float or double node and its rule from a record; both start from defaults so nothing
// from an earlier compile survives.
template <typename T>
void compile_node(const TreeRecord& record, std::uint32_t position, TreeNode<T>& node, NodeRule& rule) {
  node = TreeNode<T>{};
  rule = NodeRule{};
  if (record.leaf) {
    node.value = static_cast<T>(record.value);
    // Both children are the leaf itself, and node.value holds the output that predict adds.
    node.child[0] = node.child[1] = position;
    return;
  }
  node.feature = record.feature;
  // child[1] is the missing direction: a NaN input fails x < value in next_node and takes index 1,
  // so plain splits need no separate missing check.
  node.child[0] = record.missing_to_yes ? record.no : record.yes;
  node.child[1] = record.missing_to_yes ? record.yes : record.no;
  rule.compare = record.compare;
  rule.missing = record.missing;
  rule.flags = record.missing_to_yes ? node_flags::default_yes : 0;
  // The threshold is rounded to T before any comparison.
  const T split = static_cast<T>(record.value);
  // Only splits without a missing-type code may use the plain test; any code, or a comparison with
  // no less-than form, keeps the raw threshold and marks the node special.
  const bool plain_missing =
      record.missing == MissingCode::UNSPECIFIED || record.missing == MissingCode::NO_CHANGE;
  bool negate = false;
  if (plain_missing && reduce_to_less_than(record.compare, record.missing_to_yes, split, negate, node.value)) {
    if (negate) rule.flags |= node_flags::negated;
    return;
  }
  node.value = split;
  rule.flags |= node_flags::special;
}

// The child a row takes at one node.
template <typename T, bool any_special>
inline std::uint32_t next_node(const TreeNode<T>* nodes, const NodeRule* rules, std::uint32_t at,
                               const T* row) {
  const TreeNode<T>& node = nodes[at];
  if (any_special && (rules[at].flags & node_flags::special))
    return node.child[special_child(node, rules[at], row[node.feature], true)];
  // any_special is a per-tree compile-time choice, so trees with only plain splits skip the flag
  // test entirely.
  return node.child[!(row[node.feature] < node.value)];
}

// Walks `lanes` rows down together: their steps are independent and overlap, and
// their positions stay in registers. Leaves point at themselves, so rows that
// arrived early just stay; after the shallowest leaf the walk stops once no row
// moved.
template <typename T, bool any_special, int lanes>
void walk_rows(const TreeNode<T>* nodes, const NodeRule* rules, const T* rows, std::size_t stride,
               int min_leaf_depth, int max_depth, std::uint32_t* position) {
  std::uint32_t at[lanes];
#pragma GCC unroll 16
  for (int lane = 0; lane < lanes; ++lane) at[lane] = 0;
  // max_depth is the deepest leaf level and each step from a split moves one level down, so
  // max_depth steps put every row on a leaf; a single-leaf tree has max_depth 0 and leaves rows at
  // node 0.
  for (int level = 0; level < max_depth; ++level) {
    std::uint32_t moved = 0;
#pragma GCC unroll 16
    for (int lane = 0; lane < lanes; ++lane) {
      const std::uint32_t next =
          next_node<T, any_special>(nodes, rules, at[lane], rows + static_cast<std::size_t>(lane) * stride);
      // XOR is zero only when a position is unchanged, so moved stays zero only when every lane
      // already sat on a leaf.
      moved |= next ^ at[lane];
      at[lane] = next;
    }
    if (moved == 0 && level >= min_leaf_depth) break;
  }
#pragma GCC unroll 16
  for (int lane = 0; lane < lanes; ++lane) position[lane] = at[lane];
}

template <typename T, bool any_special>
void walk(const TreeNode<T>* nodes, const NodeRule* rules, const T* rows, std::size_t stride,
          std::size_t count, std::uint32_t* position, int min_leaf_depth, int max_depth) {
  constexpr int lanes = 16;
  std::size_t r = 0;
  // Example: 40 rows make two 16-lane groups covering rows 0 to 31, then eight single-row walks.
  for (; r + lanes <= count; r += lanes)
    walk_rows<T, any_special, lanes>(nodes, rules, rows + r * stride, stride, min_leaf_depth, max_depth,
                                     position + r);
  for (; r < count; ++r)
    walk_rows<T, any_special, 1>(nodes, rules, rows + r * stride, stride, min_leaf_depth, max_depth,
                                 position + r);
}

}  // namespace

Tree::Tree(const std::vector<TreeRecord>& records, double expected_value)
    : expected_value(expected_value) {
  if (records.empty()) throw std::invalid_argument("a tree needs at least one node");
  if (records.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::invalid_argument("a tree has too many nodes");
  const std::size_t count = records.size();
  float_nodes_.nodes.resize(count);
  float_nodes_.rules.resize(count);
  double_nodes_.nodes.resize(count);
  double_nodes_.rules.resize(count);
  shap_nodes_.resize(count);
  std::vector<int> level(count, 0);
  max_depth_ = 0;
  // Because each split's children must follow it, the last record is always a leaf, so this start
  // value is always lowered.
  min_leaf_depth_ = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < count; ++i) {
    const TreeRecord& record = records[i];
    const auto position = static_cast<std::uint32_t>(i);
    ShapNode& shap = shap_nodes_[i];
    // Each precision keeps its own any_special, since the threshold is rounded to T before
    // reduce_to_less_than checks it for infinity.
    compile_node(record, position, float_nodes_.nodes[i], float_nodes_.rules[i]);
    compile_node(record, position, double_nodes_.nodes[i], double_nodes_.rules[i]);
    float_nodes_.any_special |= (float_nodes_.rules[i].flags & node_flags::special) != 0;
    double_nodes_.any_special |= (double_nodes_.rules[i].flags & node_flags::special) != 0;
    if (record.leaf) {
      shap = ShapNode{record.value, {0, 0}, -1};
      max_depth_ = std::max(max_depth_, level[i]);
      min_leaf_depth_ = std::min(min_leaf_depth_, level[i]);
      continue;
    }
    // Children after their parent: every walk moves forward and ends.
    if (record.yes <= i || record.no <= i || record.yes >= count || record.no >= count)
      throw std::invalid_argument("tree node " + std::to_string(i) +
                                  " has a child outside the nodes that follow it");
    if (record.feature < 0)
      throw std::invalid_argument("tree node " + std::to_string(i) + " splits on a negative feature");
    // Records are visited in index order and children follow parents, so a node's level is final
    // before its own turn.
    level[record.yes] = level[record.no] = level[i] + 1;
    // Cover fractions follow the compiled child order, so zero_fraction[0] belongs to child[0];
    // float and double nodes share that order.
    const std::uint32_t first = float_nodes_.nodes[i].child[0];
    const std::uint32_t second = float_nodes_.nodes[i].child[1];
    shap = ShapNode{0, {records[first].cover / record.cover, records[second].cover / record.cover},
                    record.feature};
    split_features_.push_back(record.feature);
  }
  std::sort(split_features_.begin(), split_features_.end());
  split_features_.erase(std::unique(split_features_.begin(), split_features_.end()),
                        split_features_.end());
  split_slots_ = split_features_;
}

// Rewrites feature numbers into dense slots from slot_of_feature, which must cover every split
// feature or at throws std::out_of_range; it reads the current features, so it expects the raw
// numbers the constructor left.
void Tree::map_features(const std::vector<std::int32_t>& slot_of_feature, std::size_t width) {
  auto slot = [&](std::int32_t feature) { return slot_of_feature.at(static_cast<std::size_t>(feature)); };
  auto map = [&](auto& compiled) {
    for (std::size_t i = 0; i < compiled.nodes.size(); ++i) {
      // Leaves carry no feature; the ShapNode slot, still raw at this point, marks them by being
      // negative.
      if (shap_nodes_[i].slot < 0) continue;
      const std::int32_t mapped = slot(compiled.nodes[i].feature);
      const bool negated = (compiled.rules[i].flags & node_flags::negated) != 0;
      // Example: width 3, feature 7 mapped to slot 1 and negated gives 4, the cell where copy_rows
      // stores -x.
      compiled.nodes[i].feature = mapped + (negated ? static_cast<std::int32_t>(width) : 0);
    }
  };
  map(float_nodes_);
  map(double_nodes_);
  for (ShapNode& shap : shap_nodes_)
    if (shap.slot >= 0) shap.slot = slot(shap.slot);
  for (std::size_t i = 0; i < split_features_.size(); ++i) split_slots_[i] = slot(split_features_[i]);
}

// Adds this tree's leaf value to out for each row, so out must hold the running sum on entry; rows
// are read through feature slots.
template <typename T>
void Tree::predict(const T* rows, std::size_t stride, std::size_t nrow, T* out) const {
  constexpr std::size_t block = 64;
  const Compiled<T>& tree = compiled<T>();
  const TreeNode<T>* nodes = tree.nodes.data();
  const NodeRule* rules = tree.rules.data();
  std::uint32_t position[block];
  for (std::size_t start = 0; start < nrow; start += block) {
    const std::size_t count = std::min(block, nrow - start);
    const T* block_rows = rows + start * stride;
    // Each block restarts every row at the root, node 0.
    std::fill(position, position + count, 0u);
    if (tree.any_special)
      walk<T, true>(nodes, rules, block_rows, stride, count, position, min_leaf_depth_, max_depth_);
    else
      walk<T, false>(nodes, rules, block_rows, stride, count, position, min_leaf_depth_, max_depth_);
    T* block_out = out + start;
    for (std::size_t r = 0; r < count; ++r) block_out[r] += nodes[position[r]].value;
  }
}

template void Tree::predict<float>(const float*, std::size_t, std::size_t, float*) const;
template void Tree::predict<double>(const double*, std::size_t, std::size_t, double*) const;

}  // namespace ruvo
