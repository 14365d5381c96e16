// Compiling laid-out tree records into typed node arrays, and walking them.
#include "xgb/tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace ruvo {
namespace {

template <typename T>
TreeNode<T> compile_node(const TreeRecord& record, std::uint32_t position) {
  TreeNode<T> node{};
  if (record.leaf) {
    node.value = static_cast<T>(record.value);
    node.flags = tree_node_flags::leaf;
    node.child[0] = node.child[1] = position;
    return node;
  }
  node.feature = record.feature;
  node.child[0] = record.yes;
  node.child[1] = record.no;
  node.compare = record.compare;
  node.missing = record.missing;
  node.flags = record.missing_to_yes ? tree_node_flags::default_yes : 0;
  // The threshold is rounded to T before any comparison.
  const T split = static_cast<T>(record.value);
  node.value = split;
  const bool plain_missing =
      record.missing == MissingCode::UNSPECIFIED || record.missing == MissingCode::NO_CHANGE;
  if (plain_missing && record.compare == SplitCompare::LT) return node;
  if (plain_missing && record.compare == SplitCompare::LE &&
      split != std::numeric_limits<T>::infinity()) {
    // x <= s is x < next(s) for every x that is not NaN, and NaN stays NaN.
    node.value = std::nextafter(split, std::numeric_limits<T>::infinity());
    return node;
  }
  node.flags |= tree_node_flags::special;
  return node;
}

}  // namespace

Tree::Tree(const std::vector<TreeRecord>& records, double expected_value)
    : expected_value(expected_value) {
  if (records.empty()) throw std::invalid_argument("a tree needs at least one node");
  if (records.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::invalid_argument("a tree has too many nodes");
  const std::size_t count = records.size();
  float_nodes_.reserve(count);
  double_nodes_.reserve(count);
  shap_nodes_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TreeRecord& record = records[i];
    if (!record.leaf) {
      // Children after their parent: every walk moves forward and ends.
      if (record.yes <= i || record.no <= i || record.yes >= count || record.no >= count)
        throw std::invalid_argument("tree node " + std::to_string(i) +
                                    " has a child outside the nodes that follow it");
      if (record.feature < 0)
        throw std::invalid_argument("tree node " + std::to_string(i) + " splits on a negative feature");
    }
    const auto position = static_cast<std::uint32_t>(i);
    float_nodes_.push_back(compile_node<float>(record, position));
    double_nodes_.push_back(compile_node<double>(record, position));
  }
  std::vector<int> depth(count, 0);
  for (std::size_t i = count; i-- > 0;) {
    const TreeRecord& record = records[i];
    ShapNode& shap = shap_nodes_[i];
    if (record.leaf) {
      shap.leaf_value = record.value;
      continue;
    }
    shap.zero_fraction[0] = records[record.yes].cover / record.cover;
    shap.zero_fraction[1] = records[record.no].cover / record.cover;
    depth[i] = 1 + std::max(depth[record.yes], depth[record.no]);
    split_features_.push_back(record.feature);
  }
  max_depth_ = depth[0];
  std::sort(split_features_.begin(), split_features_.end());
  split_features_.erase(std::unique(split_features_.begin(), split_features_.end()),
                        split_features_.end());
  split_slots_ = split_features_;
}

void Tree::map_features(const std::vector<std::int32_t>& slot_of_feature) {
  auto slot = [&](std::int32_t feature) {
    return slot_of_feature.at(static_cast<std::size_t>(feature));
  };
  for (std::size_t i = 0; i < shap_nodes_.size(); ++i) {
    if (float_nodes_[i].flags & tree_node_flags::leaf) continue;
    float_nodes_[i].feature = slot(float_nodes_[i].feature);
    double_nodes_[i].feature = slot(double_nodes_[i].feature);
  }
  for (std::size_t i = 0; i < split_features_.size(); ++i) split_slots_[i] = slot(split_features_[i]);
}

template <>
const std::vector<TreeNode<float>>& Tree::nodes<float>() const {
  return float_nodes_;
}

template <>
const std::vector<TreeNode<double>>& Tree::nodes<double>() const {
  return double_nodes_;
}

template <typename T>
void Tree::predict(const T* rows, std::size_t stride, std::size_t nrow, T* out) const {
  // All rows of a block step down one level together: the steps of different rows
  // are independent, and leaves point at themselves, so no row needs a branch of
  // its own. The loop stops early once every row has reached a leaf.
  constexpr std::size_t block = 64;
  const TreeNode<T>* nodes = this->nodes<T>().data();
  std::uint32_t position[block];
  for (std::size_t start = 0; start < nrow; start += block) {
    const std::size_t count = std::min(block, nrow - start);
    const T* block_rows = rows + start * stride;
    std::fill(position, position + count, 0u);
    for (int level = 0; level < max_depth_; ++level) {
      unsigned int moving = 0;
      for (std::size_t r = 0; r < count; ++r) {
        const TreeNode<T>& node = nodes[position[r]];
        moving |= node.flags ^ tree_node_flags::leaf;
        const T x = block_rows[r * stride + static_cast<std::size_t>(node.feature)];
        position[r] = node.child[goes_yes(node, x) ? 0 : 1];
      }
      if ((moving & tree_node_flags::leaf) == 0) break;
    }
    T* block_out = out + start;
    for (std::size_t r = 0; r < count; ++r) block_out[r] += nodes[position[r]].value;
  }
}

template void Tree::predict<float>(const float*, std::size_t, std::size_t, float*) const;
template void Tree::predict<double>(const double*, std::size_t, std::size_t, double*) const;

}  // namespace ruvo
