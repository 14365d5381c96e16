// A booster's trees in one node array per element type, walked side by side for small batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "xgb/tree.hpp"

namespace ruvo {

// Every tree's compiled nodes back to back, children renumbered to positions in the
// whole array, so that a few rows take several trees at once: their walks are
// independent and overlap, where one row through one tree waits on each step.
template <typename T>
class Forest {
 public:
  Forest() = default;
  // The trees already mapped to the booster's slots; groups[i] is tree i's output group.
  Forest(const std::vector<std::unique_ptr<Tree>>& trees, const std::vector<std::int32_t>& groups);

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

  std::vector<TreeNode<T>> nodes_;
  std::vector<NodeRule> rules_;
  std::vector<Span> trees_;
  bool any_special_ = false;
};

}  // namespace ruvo
