// One decision tree laid out for scoring: flat node arrays per element type, TreeSHAP data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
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

// A node compiled for element type T. child[1] is the child that missing values
// take, child[0] the other one; a leaf points at itself in both, so a walk can run a
// fixed number of steps without testing for leaves.
//
// Most splits reduce to one test, "go to child[1] unless x' < value": x' is the
// row's value or its negation (the booster's rows hold both, so `feature` picks
// one), and value is the threshold rounded to T and adjusted (next value up, or
// negated) so that NaN, which compares false, lands on child[1]. Splits that do
// not reduce so are marked special in their NodeRule and follow the full rules.
template <typename T>
struct TreeNode {
  T value;  // test threshold, or the leaf value rounded to T
  std::int32_t feature;
  std::uint32_t child[2];
};

struct NodeRule {
  std::uint8_t flags;
  SplitCompare compare;  // special splits: the comparison with the rounded split value
  MissingCode missing;   // special splits: the missing-type code
};

namespace node_flags {
constexpr std::uint8_t special = 1;
constexpr std::uint8_t default_yes = 2;  // missing values take the yes child
constexpr std::uint8_t negated = 4;      // the test reads the negated feature value
}  // namespace node_flags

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

// Two doubles handled by one instruction (SSE2 on x86-64); each lane does plain
// IEEE double arithmetic, so results are those of scalar code.
typedef double double_pair __attribute__((vector_size(16)));

// Scratch space of TreeSHAP for trees up to a given depth, made once per call and
// reused for every tree and row. Its lanes hold two sibling leaves side by side.
struct ShapWork {
  explicit ShapWork(int max_depth);

  std::vector<PathElement> path;
  // share[u * share_stride + i] = (u - i) / (u + 1), as UnwoundPathSum forms it.
  std::vector<double> share;
  std::size_t share_stride;
  // The path weights of both leaves, and the unwound sum of each of their elements.
  std::vector<double_pair> weight, sums;
  // The element chains run in slots of two lanes: first those with a nonzero one
  // fraction (their elements, zero fractions, running portions and sums), then the others.
  struct Slot {
    unsigned int element[2];
  };
  std::vector<Slot> with_one, without_one;
  std::vector<double_pair> zero_fraction, portion, with_one_sum;
  std::vector<double_pair> idle_zero_fraction, without_one_sum;
};

// Two leaves whose paths extend one path of depth u - 1 by one element each, with
// the fractions of lane 0 and lane 1: their path weights into work.weight[0..u] and
// UnwoundPathSum of each element k from 1 to u into work.sums[k], lane by lane, with
// the arithmetic of ExtendPath and UnwoundPathSum. One fractions are 0 or 1.
void leaf_pair_sums(const PathElement* parent_path, unsigned int u, double_pair zero_fraction,
                    double_pair one_fraction, ShapWork& work);

class Tree {
 public:
  // Records in layout order; children positions must lie after their parent.
  Tree(const std::vector<TreeRecord>& records, double expected_value);

  // The depth below the root: 0 for a single leaf.
  int MaxDepth() const { return max_depth_; }
  std::size_t size() const { return shap_nodes_.size(); }
  // The distinct split features, ascending.
  const std::vector<std::int32_t>& split_features() const { return split_features_; }

  // Readies the tree for the booster's rows: feature f sits at slot_of_feature[f],
  // its negation at that slot + width. Done once, by the booster that owns the tree.
  void map_features(const std::vector<std::int32_t>& slot_of_feature, std::size_t width);
  // The slots of split_features() once mapped.
  const std::vector<std::int32_t>& split_slots() const { return split_slots_; }

  template <typename T>
  const std::vector<TreeNode<T>>& nodes() const {
    return compiled<T>().nodes;
  }
  template <typename T>
  const std::vector<NodeRule>& rules() const {
    return compiled<T>().rules;
  }

  // Adds the tree's value for rows [0, nrow) into out; row r's slots start at
  // rows + r * stride.
  template <typename T>
  void predict(const T* rows, std::size_t stride, std::size_t nrow, T* out) const;

  // Adds the tree's contributions for one row into phi (indexed by slot; the bias
  // term at phi[bias_slot]). work was made for at least MaxDepth().
  template <typename T>
  void CalculateContributions(const T* row, T* phi, std::size_t bias_slot, ShapWork& work) const;

  double expected_value;

 private:
  template <typename T>
  struct Compiled {
    std::vector<TreeNode<T>> nodes;
    std::vector<NodeRule> rules;
    bool any_special = false;
  };

  // What TreeSHAP reads of a node besides the walk: the leaf value in double; for a
  // split its feature slot and the share of its cover each child holds.
  struct ShapNode {
    double leaf_value;
    double zero_fraction[2];
    std::int32_t slot;  // -1 on leaves
  };

  template <typename T>
  const Compiled<T>& compiled() const {
    if constexpr (std::is_same_v<T, float>) {
      return float_nodes_;
    } else {
      return double_nodes_;
    }
  }

  template <typename T>
  struct ShapContext;

  template <typename T>
  void TreeShap(const ShapContext<T>& context, std::uint32_t node, unsigned int unique_depth,
                PathElement* unique_path) const;
  template <typename T>
  void ShapChild(const ShapContext<T>& context, std::uint32_t child, unsigned int unique_depth,
                 PathElement* unique_path, double zero_fraction, double one_fraction,
                 int feature_index) const;
  template <typename T>
  void ShapLeaves(const ShapContext<T>& context, const std::uint32_t (&leaves)[2], unsigned int lanes,
                  unsigned int unique_depth, const PathElement* unique_path, double_pair zero_fraction,
                  double_pair one_fraction, int feature_index) const;

  Compiled<float> float_nodes_;
  Compiled<double> double_nodes_;
  std::vector<ShapNode> shap_nodes_;
  std::vector<std::int32_t> split_features_;
  std::vector<std::int32_t> split_slots_;
  int max_depth_ = 0;
  int min_leaf_depth_ = 0;
};

// The child index a split sends x to, with the full rules: prediction applies the
// missing-type codes, TreeSHAP (apply_missing_type false) does not.
template <typename T>
inline unsigned int special_child(const TreeNode<T>& node, const NodeRule& rule, T x,
                                  bool apply_missing_type) {
  const bool default_yes = (rule.flags & node_flags::default_yes) != 0;
  if (x != x) {
    if (!apply_missing_type || rule.missing != MissingCode::NAN_AS_ZERO) return 1;
    x = T(0);
  } else if (apply_missing_type && rule.missing == MissingCode::ZERO_AS_NAN && x == T(0)) {
    return 1;
  }
  bool yes = false;
  switch (rule.compare) {
    case SplitCompare::LT: yes = x < node.value; break;
    case SplitCompare::GT: yes = x > node.value; break;
    case SplitCompare::LE: yes = x <= node.value; break;
    case SplitCompare::GE: yes = x >= node.value; break;
    case SplitCompare::EQ: yes = x == node.value; break;
  }
  return yes == default_yes ? 1 : 0;
}

}  // namespace ruvo
