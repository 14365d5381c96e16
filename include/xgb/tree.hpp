// One decision tree laid out for scoring: flat node arrays per element type, TreeSHAP data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruvo {

// Comparison codes of a split: the row goes to the yes child when x OP split value.
enum class SplitCompare : std::uint8_t { LT = 0, GT = 1, LE = 2, GE = 3, EQ = 4 };

// Missing-type codes of a split.
enum class MissingCode : std::uint8_t { UNSPECIFIED = 0, NAN_AS_ZERO = 1, ZERO_AS_NAN = 2, NO_CHANGE = 3 };

// One node as the converter lays it out, before it is compiled per element type.
// Records sit in breadth-first order; a record's children always follow it.
struct TreeRecord {
  bool leaf = true;
  double value = 0;  // leaf value, or split value
  double cover = 0;
  std::int32_t feature = 0;  // split feature: position in the model's feature list
  SplitCompare compare = SplitCompare::LT;
  MissingCode missing = MissingCode::UNSPECIFIED;
  bool missing_to_yes = true;
  std::uint32_t yes = 0;  // record positions of the children
  std::uint32_t no = 0;
};

// A node compiled for element type T. child[0] is the yes child, child[1] the no
// child; a leaf points at itself in both, so a walk can run a fixed number of steps.
template <typename T>
struct TreeNode {
  // Plain splits test x < value: an LE split stores the next value up in T, so the
  // common tests need no code switch. Everything else is flagged special.
  T value;
  std::int32_t feature;  // slot of the feature in the booster's feature rows
  std::uint32_t child[2];
  std::uint8_t flags;
  SplitCompare compare;  // special splits only
  MissingCode missing;   // special splits only
};

namespace tree_node_flags {
constexpr std::uint8_t leaf = 1;
constexpr std::uint8_t default_yes = 2;  // missing values take the yes child
constexpr std::uint8_t special = 4;      // compare with the full rules (code, missing type)
}  // namespace tree_node_flags

// One entry of the unique path of TreeSHAP.
struct PathElement {
  std::int32_t feature_index;
  double zero_fraction;
  double one_fraction;
  double pweight;
};

void ExtendPath(PathElement* unique_path, unsigned int unique_depth, double zero_fraction,
                double one_fraction, int feature_index);
void UnwindPath(PathElement* unique_path, unsigned int unique_depth, unsigned int path_index);
double UnwoundPathSum(const PathElement* unique_path, unsigned int unique_depth,
                      unsigned int path_index);

// Number of path elements TreeSHAP needs for a tree of the given depth.
std::size_t path_buffer_size(int max_depth);

class Tree {
 public:
  // Records in layout order; children positions must lie after their parent.
  Tree(const std::vector<TreeRecord>& records, double expected_value);

  // The depth below the root: 0 for a single leaf.
  int MaxDepth() const { return max_depth_; }
  std::size_t size() const { return shap_nodes_.size(); }
  // The distinct split features, ascending.
  const std::vector<std::int32_t>& split_features() const { return split_features_; }
  // Rewrites every split feature f as slot_of_feature[f], the position of f in the
  // rows the booster builds; done once by the booster that takes the tree over.
  void map_features(const std::vector<std::int32_t>& slot_of_feature);
  const std::vector<std::int32_t>& split_slots() const { return split_slots_; }

  template <typename T>
  const std::vector<TreeNode<T>>& nodes() const;

  // Adds the tree's value for rows [0, nrow) into out; row r's features start at
  // rows + r * stride, indexed by slot.
  template <typename T>
  void predict(const T* rows, std::size_t stride, std::size_t nrow, T* out) const;

  // Adds the tree's contributions for one row into phi (indexed by slot; the bias
  // term at phi[bias_slot]). path holds path_buffer_size(MaxDepth()) elements.
  template <typename T>
  void CalculateContributions(const T* row, T* phi, std::size_t bias_slot,
                              PathElement* path) const;

  double expected_value;

 private:
  // What TreeSHAP reads of a node besides the walk: the leaf value in double, and
  // for a split the share of its cover that each child holds.
  struct ShapNode {
    double leaf_value;
    double zero_fraction[2];
  };

  template <typename T>
  void TreeShap(const T* row, T* phi, std::uint32_t node, unsigned int unique_depth,
                PathElement* parent_unique_path, double parent_zero_fraction,
                double parent_one_fraction, int parent_feature_index) const;

  std::vector<TreeNode<float>> float_nodes_;
  std::vector<TreeNode<double>> double_nodes_;
  std::vector<ShapNode> shap_nodes_;
  std::vector<std::int32_t> split_features_;
  std::vector<std::int32_t> split_slots_;
  int max_depth_ = 0;
};

// Which child a value takes at a split, as prediction decides: missing types apply.
template <typename T>
inline bool goes_yes(const TreeNode<T>& node, T x) {
  if ((node.flags & tree_node_flags::special) == 0) {
    // NaN compares false, so it needs the default only when that is the yes child.
    return (x < node.value) | ((x != x) & ((node.flags & tree_node_flags::default_yes) != 0));
  }
  if (x != x) {
    if (node.missing != MissingCode::NAN_AS_ZERO) return (node.flags & tree_node_flags::default_yes) != 0;
    x = T(0);
  } else if (node.missing == MissingCode::ZERO_AS_NAN && x == T(0)) {
    return (node.flags & tree_node_flags::default_yes) != 0;
  }
  switch (node.compare) {
    case SplitCompare::LT: return x < node.value;
    case SplitCompare::GT: return x > node.value;
    case SplitCompare::LE: return x <= node.value;
    case SplitCompare::GE: return x >= node.value;
    case SplitCompare::EQ: return x == node.value;
  }
  return false;
}

}  // namespace ruvo
