// A booster's trees in one node array per element type, walked side by side for small batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "xgb/tree.hpp"

namespace ruvo {

// A node of the forest: its children sit side by side from `first`, the one that
// missing values take second. A leaf holds a NaN threshold, which no value passes,
// and `first` one before itself, so a walk stays on it; its value is kept apart.
template <typename T>
struct ForestNode {
  T value;
  std::uint32_t feature;
  std::uint32_t first;
};

// Every tree's compiled nodes back to back in breadth-first order, so that a few rows
// take several trees at once: their walks are independent and overlap, where one row
// through one tree waits on each step. Records are smaller than the trees' own, and
// only what a walk reads sits in the node array.
template <typename T>
class Forest {
 public:
  Forest() = default;
  // The trees already mapped to the booster's slots; groups[i] is tree i's output group.
  Forest(const std::vector<std::unique_ptr<Tree>>& trees, const std::vector<std::int32_t>& groups);

  // False when some tree reaches a node from two parents, which this layout cannot hold.
  bool usable() const { return usable_; }

  // Adds trees [0, used) to row r's group outputs out[group][r], tree by tree in
  // model order, for rows [0, nrow) whose slots start at rows + r * stride.
  void predict(const T* rows, std::size_t stride, std::size_t nrow, std::size_t used, T* const* out) const;

 private:
  struct Span {
    std::uint32_t root;
    std::int32_t group;
    std::int32_t min_leaf_depth;
    std::int32_t max_depth;
  };

  std::vector<ForestNode<T>> nodes_;
  std::vector<T> leaf_values_;  // by node; 0 on splits
  std::vector<NodeRule> rules_;
  std::vector<Span> trees_;
  bool any_special_ = false;
  bool usable_ = false;
};

}  // namespace ruvo
