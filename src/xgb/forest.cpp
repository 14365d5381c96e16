// Small batches over a booster's trees held in one node array, several trees walked at once.
#include "xgb/forest.hpp"

#include <algorithm>
#include <limits>

namespace ruvo {
namespace {

// (tree, row) pairs walked side by side.
constexpr std::size_t lanes = 8;

// Returns the place the row moves to. A split's children sit at first and first + 1: a value below
// the split goes to first, anything else, NaN included, to first + 1. Flagged nodes route through
// special_child with their rule.
template <typename T, bool any_special>
inline std::uint32_t step(const ForestNode<T>* nodes, const NodeRule* rules, std::uint32_t at, const T* row) {
  const ForestNode<T>& node = nodes[at];
  if (any_special && (rules[at].flags & node_flags::special)) {
    const TreeNode<T> split{node.value, static_cast<std::int32_t>(node.feature), {0, 0}};
    return node.first + special_child(split, rules[at], row[node.feature], true);
  }
  // A leaf stores NaN as value and at - 1 as first, so the test always fails and it returns
  // itself: a leaf at place 5 stores 4 and steps to 4 + 1 = 5. At place 0 the stored first wraps
  // to the uint32 maximum and the sum wraps back to 0.
  return node.first + !(row[node.feature] < node.value);
}

// A leaf steps to itself, so lanes that reach one early stay there; past the
// shallowest leaf the walk stops once no lane moved.
template <typename T, bool any_special, std::size_t count>
inline void walk_lanes(const ForestNode<T>* nodes, const NodeRule* rules, const T* const* row, std::uint32_t* at,
                       int min_leaf_depth, int max_depth) {
  // max_depth levels bring every lane to a leaf; the early exit is tested only from min_leaf_depth
  // on.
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

// Copies each tree's reachable nodes into nodes_, leaf_values_ and rules_ at one shared place. A
// forest of uint32 max nodes or more returns at once, without setting usable_.
template <typename T>
Forest<T>::Forest(const std::vector<std::unique_ptr<Tree>>& trees, const std::vector<std::int32_t>& groups) {
  std::size_t total = 0;
  for (const auto& tree : trees) total += tree->nodes<T>().size();
  if (total >= std::numeric_limits<std::uint32_t>::max()) return;
  nodes_.reserve(total);
  leaf_values_.reserve(total);
  rules_.reserve(total);
  trees_.reserve(trees.size());
  constexpr std::uint32_t unplaced = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> placed, source, level;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const std::vector<TreeNode<T>>& nodes = trees[i]->nodes<T>();
    const std::vector<NodeRule>& rules = trees[i]->rules<T>();
    const auto root = static_cast<std::uint32_t>(nodes_.size());
    placed.assign(nodes.size(), unplaced);
    source.assign(1, 0);
    level.assign(1, 0);
    placed[0] = 0;
    int min_leaf_depth = std::numeric_limits<int>::max(), max_depth = 0;
    // Breadth first from the root: each split's children take the next two places.
    for (std::size_t k = 0; k < source.size(); ++k) {
      const TreeNode<T>& node = nodes[source[k]];
      const NodeRule& rule = rules[source[k]];
      const auto at = static_cast<std::uint32_t>(root + k);
      // A node whose first child is itself is a leaf; its level updates the tree's walk bounds.
      if (node.child[0] == source[k]) {
        nodes_.push_back(ForestNode<T>{std::numeric_limits<T>::quiet_NaN(), 0, at - 1});
        leaf_values_.push_back(node.value);
        rules_.push_back(NodeRule{});
        min_leaf_depth = std::min(min_leaf_depth, static_cast<int>(level[k]));
        max_depth = std::max(max_depth, static_cast<int>(level[k]));
        continue;
      }
      for (std::uint32_t child : node.child) {
        // A child already placed means a node reached twice, including a split whose two children
        // are one node; the forest is reset to its default instead of keeping a partial layout.
        if (placed[child] != unplaced) {
          *this = Forest();
          return;
        }
        // The second child always lands right after the first, the first + 1 that step relies on.
        placed[child] = static_cast<std::uint32_t>(source.size());
        source.push_back(child);
        level.push_back(level[k] + 1);
      }
      nodes_.push_back(ForestNode<T>{node.value, static_cast<std::uint32_t>(node.feature),
                                     root + placed[node.child[0]]});
      leaf_values_.push_back(T(0));
      rules_.push_back(rule);
      any_special_ |= (rule.flags & node_flags::special) != 0;
    }
    trees_.push_back(Span{root, groups[i], min_leaf_depth, max_depth});
  }
  usable_ = true;
}

template <typename T>
void Forest<T>::predict(const T* rows, std::size_t stride, std::size_t nrow, std::size_t used,
                        T* const* out) const {
  const ForestNode<T>* nodes = nodes_.data();
  const NodeRule* rules = rules_.data();
  const T* leaf_values = leaf_values_.data();
  used = std::min(used, trees_.size());
  // Lanes take (tree, row) pairs tree by tree, so every tree is read once for all the
  // rows, and each row still adds its trees in model order.
  const std::size_t pairs = used * nrow;
  std::size_t tree = 0, r = 0;
  // Pair p is tree p / nrow, row p % nrow; tree and r carry across batches. With nrow 3 and 2
  // trees, one batch of 6 gives lanes 0 to 2 tree 0 and lanes 3 to 5 tree 1.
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
    // A full batch walks together for its deepest tree's levels; a short last batch walks each
    // lane alone.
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
    // Lanes add in order, so each row gets its trees in model order; out needs a column for every
    // group a used tree names.
    for (std::size_t lane = 0; lane < count; ++lane) out[span[lane]->group][row_index[lane]] += leaf_values[at[lane]];
  }
}

template class Forest<float>;
template class Forest<double>;

}  // namespace ruvo
