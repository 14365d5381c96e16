// Small batches over a booster's trees held in one node array, several trees walked at once.
#include "xgb/forest.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace ruvo {
namespace {

// (tree, row) pairs walked side by side.
constexpr std::size_t lanes = 8;

template <typename T, bool any_special>
inline std::uint32_t step(const TreeNode<T>* nodes, const NodeRule* rules, std::uint32_t at, const T* row) {
  const TreeNode<T>& node = nodes[at];
  if (any_special && (rules[at].flags & node_flags::special))
    return node.child[special_child(node, rules[at], row[node.feature], true)];
  return node.child[!(row[node.feature] < node.value)];
}

// Leaves point at themselves, so lanes that reach one early stay there; past the
// shallowest leaf the walk stops once no lane moved.
template <typename T, bool any_special, std::size_t count>
inline void walk_lanes(const TreeNode<T>* nodes, const NodeRule* rules, const T* const* row, std::uint32_t* at,
                       int min_leaf_depth, int max_depth) {
  for (int level = 0; level < max_depth; ++level) {
    std::uint32_t moved = 0;
#pragma GCC unroll 8
    for (std::size_t lane = 0; lane < count; ++lane) {
      const std::uint32_t next = step<T, any_special>(nodes, rules, at[lane], row[lane]);
      moved |= next ^ at[lane];
      at[lane] = next;
    }
    if (moved == 0 && level >= min_leaf_depth) break;
  }
}

}  // namespace

template <typename T>
Forest<T>::Forest(const std::vector<std::unique_ptr<Tree>>& trees, const std::vector<std::int32_t>& groups) {
  std::size_t total = 0;
  for (const auto& tree : trees) total += tree->nodes<T>().size();
  if (total > std::numeric_limits<std::uint32_t>::max())
    throw std::invalid_argument("the trees have too many nodes together");
  nodes_.reserve(total);
  rules_.reserve(total);
  trees_.reserve(trees.size());
  std::vector<int> level;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const std::vector<TreeNode<T>>& nodes = trees[i]->nodes<T>();
    const std::vector<NodeRule>& rules = trees[i]->rules<T>();
    const auto root = static_cast<std::uint32_t>(nodes_.size());
    // Children follow their parent (the tree checked it), so levels fill in one pass.
    level.assign(nodes.size(), 0);
    int min_leaf_depth = std::numeric_limits<int>::max();
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      TreeNode<T> node = nodes[n];
      if (node.child[0] == n) {
        min_leaf_depth = std::min(min_leaf_depth, level[n]);
      } else {
        level[node.child[0]] = level[node.child[1]] = level[n] + 1;
      }
      node.child[0] += root;
      node.child[1] += root;
      nodes_.push_back(node);
      rules_.push_back(rules[n]);
      any_special_ |= (rules[n].flags & node_flags::special) != 0;
    }
    trees_.push_back(Span{root, groups[i], min_leaf_depth, trees[i]->MaxDepth()});
  }
}

template <typename T>
void Forest<T>::predict(const T* rows, std::size_t stride, std::size_t nrow, std::size_t used,
                        T* const* out) const {
  const TreeNode<T>* nodes = nodes_.data();
  const NodeRule* rules = rules_.data();
  used = std::min(used, trees_.size());
  // Lanes take (tree, row) pairs tree by tree, so every tree is read once for all the
  // rows, and each row still adds its trees in model order.
  const std::size_t pairs = used * nrow;
  std::size_t tree = 0, r = 0;
  for (std::size_t first = 0; first < pairs; first += lanes) {
    const std::size_t count = std::min(lanes, pairs - first);
    std::uint32_t at[lanes];
    const T* row[lanes];
    const Span* span[lanes];
    std::size_t row_index[lanes];
    int min_leaf_depth = std::numeric_limits<int>::max(), max_depth = 0;
    for (std::size_t lane = 0; lane < count; ++lane) {
      span[lane] = &trees_[tree];
      row_index[lane] = r;
      row[lane] = rows + r * stride;
      at[lane] = span[lane]->root;
      min_leaf_depth = std::min(min_leaf_depth, static_cast<int>(span[lane]->min_leaf_depth));
      max_depth = std::max(max_depth, static_cast<int>(span[lane]->max_depth));
      if (++r == nrow) {
        r = 0;
        ++tree;
      }
    }
    if (count == lanes) {
      if (any_special_)
        walk_lanes<T, true, lanes>(nodes, rules, row, at, min_leaf_depth, max_depth);
      else
        walk_lanes<T, false, lanes>(nodes, rules, row, at, min_leaf_depth, max_depth);
    } else {
      for (std::size_t lane = 0; lane < count; ++lane) {
        if (any_special_)
          walk_lanes<T, true, 1>(nodes, rules, row + lane, at + lane, span[lane]->min_leaf_depth,
                                 span[lane]->max_depth);
        else
          walk_lanes<T, false, 1>(nodes, rules, row + lane, at + lane, span[lane]->min_leaf_depth,
                                  span[lane]->max_depth);
      }
    }
    for (std::size_t lane = 0; lane < count; ++lane) out[span[lane]->group][row_index[lane]] += nodes[at[lane]].value;
  }
}

template class Forest<float>;
template class Forest<double>;

}  // namespace ruvo
