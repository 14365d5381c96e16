// Path-dependent TreeSHAP over a compiled tree: one tree, one row at a time, sibling leaves together.
#include <cstddef>

#include "xgb/tree.hpp"

namespace ruvo {

// Appends an element at index unique_depth and redistributes the pweights so entry i weighs
// subsets of size i among the u + 1 path features: each old weight sends a one_fraction share up
// to i + 1 and keeps a zero_fraction share at i.
void ExtendPath(PathElement* unique_path, unsigned int unique_depth, double zero_fraction,
                double one_fraction, int feature_index) {
  const unsigned int u = unique_depth;
  unique_path[u].feature_index = feature_index;
  unique_path[u].zero_fraction = zero_fraction;
  unique_path[u].one_fraction = one_fraction;
  // The first element starts the recursion with weight 1; later ones start empty and collect from
  // their lower neighbour in the loop.
  unique_path[u].pweight = u == 0 ? 1.0 : 0.0;
  const double depth_plus_one = static_cast<double>(u + 1);
  // Walking from the top down lets entry i + 1 take its addition before entry i is overwritten, so
  // each update reads the old weight of entry i.
  for (int i = static_cast<int>(u) - 1; i >= 0; --i) {
    unique_path[i + 1].pweight +=
        static_cast<double>(i + 1) * (unique_path[i].pweight * one_fraction) / depth_plus_one;
    unique_path[i].pweight =
        static_cast<double>(u - i) * (unique_path[i].pweight * zero_fraction) / depth_plus_one;
  }
}

// Inverts ExtendPath for the element at path_index, leaving a path of depth unique_depth - 1; the
// caller must lower its depth itself.
void UnwindPath(PathElement* unique_path, unsigned int unique_depth, unsigned int path_index) {
  const unsigned int u = unique_depth;
  const double one_fraction = unique_path[path_index].one_fraction;
  const double zero_fraction = unique_path[path_index].zero_fraction;
  double next_one_portion = unique_path[u].pweight;
  const double depth_plus_one = static_cast<double>(u + 1);
  for (int i = static_cast<int>(u) - 1; i >= 0; --i) {
    // A zero one_fraction means no weight moved up when the element was added, so each weight only
    // divides back by its zero share.
    if (one_fraction != 0) {
      const double tmp = unique_path[i].pweight;
      unique_path[i].pweight =
          next_one_portion * depth_plus_one / (static_cast<double>(i + 1) * one_fraction);
      next_one_portion = tmp - unique_path[i].pweight * zero_fraction *
                                   static_cast<double>(u - i) / depth_plus_one;
    } else {
      unique_path[i].pweight = unique_path[i].pweight * depth_plus_one /
                               (zero_fraction * static_cast<double>(u - i));
    }
  }
  // Only identity and fractions shift down; the pweights were already rebuilt in place by the loop
  // above.
  for (unsigned int i = path_index; i < u; ++i) {
    unique_path[i].feature_index = unique_path[i + 1].feature_index;
    unique_path[i].zero_fraction = unique_path[i + 1].zero_fraction;
    unique_path[i].one_fraction = unique_path[i + 1].one_fraction;
  }
}

// Returns the sum of the pweights UnwindPath would produce for path_index, without changing the
// path.
double UnwoundPathSum(const PathElement* unique_path, unsigned int unique_depth,
                      unsigned int path_index) {
  const unsigned int u = unique_depth;
  const double one_fraction = unique_path[path_index].one_fraction;
  const double zero_fraction = unique_path[path_index].zero_fraction;
  double next_one_portion = unique_path[u].pweight;
  double total = 0;
  const double depth_plus_one = static_cast<double>(u + 1);
  for (int i = static_cast<int>(u) - 1; i >= 0; --i) {
    const double share = static_cast<double>(u - i) / depth_plus_one;
    if (one_fraction != 0) {
      const double tmp =
          next_one_portion * depth_plus_one / (static_cast<double>(i + 1) * one_fraction);
      total += tmp;
      next_one_portion = unique_path[i].pweight - tmp * zero_fraction * share;
    } else {
      total += (unique_path[i].pweight / zero_fraction) / share;
    }
  }
  return total;
}

// Each nested path starts unique_depth + 2 past its parent's, so the buffer is a triangular number
// of elements: max_depth 2 gives m 4 and 10 elements.
std::size_t path_buffer_size(int max_depth) {
  const std::size_t m = static_cast<std::size_t>(max_depth) + 2;
  return m * (m + 1) / 2;
}

ShapWork::ShapWork(int max_depth)
    : path(path_buffer_size(max_depth), PathElement{0, 0, 0, 0}),
      share_stride(static_cast<std::size_t>(max_depth) + 2) {
  // share[u * stride + i] is (u - i) / (u + 1) for i below u, e.g. u 3 and i 1 give 0.5; pair_sums
  // reads row u when the depth is not fixed.
  share.resize(share_stride * share_stride);
  for (std::size_t u = 0; u < share_stride; ++u)
    for (std::size_t i = 0; i < u; ++i)
      share[u * share_stride + i] = static_cast<double>(u - i) / static_cast<double>(u + 1);
  // These lanes are indexed by path element or chain number, at most max_depth + 2 of each.
  for (auto* lanes : {&weight, &sums, &zero_fraction, &portion, &with_one_sum,
                      &idle_zero_fraction, &without_one_sum})
    lanes->resize(share_stride);
  with_one.resize(share_stride);
  without_one.resize(share_stride);
}

namespace {

double_pair both(double value) { return double_pair{value, value}; }

}  // namespace

// Sibling leaves share every path element but the last, so each slot mostly runs
// the same element of both leaves; the sums are independent chains of divisions,
// so all slots advance together, one step of each at a time. With the depth fixed
// at compile time the steps unroll and divisions by powers of two become exact
// multiplications.
template <unsigned int fixed_depth>
void pair_sums(const PathElement* parent_path, unsigned int depth, double_pair zero_fraction,
               double_pair one_fraction, ShapWork& work) {
  // u is the depth of both leaf paths; parent_path holds elements 0 to u - 1, and the pair
  // arguments give each leaf's element u.
  const unsigned int u = fixed_depth ? fixed_depth : depth;
  double_pair* weight = work.weight.data();
  const double_pair depth_plus_one = both(static_cast<double>(u + 1));
  // This runs ExtendPath for both leaves at once into weight, leaving parent_path untouched:
  // weight[u] starts empty and each weight[i] is set before the next step adds to it.
  weight[u] = both(0);
#pragma GCC unroll 16
  for (int i = static_cast<int>(u) - 1; i >= 0; --i) {
    const double_pair parent_weight = both(parent_path[i].pweight);
    weight[i + 1] += both(static_cast<double>(i + 1)) * (parent_weight * one_fraction) / depth_plus_one;
    weight[i] = both(static_cast<double>(u - i)) * (parent_weight * zero_fraction) / depth_plus_one;
  }

  std::size_t ones = 0;
  std::size_t zeros = 0;
  // Element 0 is the root's placeholder and is never credited, so sorting starts at 1; shared
  // elements have the same kind in both lanes.
  for (unsigned int k = 1; k < u; ++k) {
    const PathElement& element = parent_path[k];
    if (element.one_fraction != 0) {
      work.with_one[ones] = ShapWork::Slot{{k, k}};
      work.zero_fraction[ones] = both(element.zero_fraction);
      ++ones;
    } else {
      work.without_one[zeros] = ShapWork::Slot{{k, k}};
      work.idle_zero_fraction[zeros] = both(element.zero_fraction);
      ++zeros;
    }
  }
  // The last elements may differ in kind: a lane whose last element is of the other
  // kind runs a harmless chain whose result lands in the unused element 0.
  const bool one[2] = {one_fraction[0] != 0, one_fraction[1] != 0};
  if (one[0] || one[1]) {
    work.with_one[ones] = ShapWork::Slot{{one[0] ? u : 0, one[1] ? u : 0}};
    // A lane sent to element 0 gets zero fraction 1 so its divisions stay finite.
    work.zero_fraction[ones] = double_pair{one[0] ? zero_fraction[0] : 1, one[1] ? zero_fraction[1] : 1};
    ++ones;
  }
  if (!one[0] || !one[1]) {
    work.without_one[zeros] = ShapWork::Slot{{one[0] ? 0 : u, one[1] ? 0 : u}};
    work.idle_zero_fraction[zeros] = double_pair{one[0] ? 1 : zero_fraction[0], one[1] ? 1 : zero_fraction[1]};
    ++zeros;
  }

  for (std::size_t m = 0; m < ones; ++m) {
    // Each with-one chain starts from the top weight, as UnwoundPathSum does, and uses the shares
    // of leaf path depth u.
    work.portion[m] = weight[u];
    work.with_one_sum[m] = both(0);
  }
  for (std::size_t m = 0; m < zeros; ++m) work.without_one_sum[m] = both(0);
  const double* shares = work.share.data() + u * work.share_stride;
  // A nonzero one fraction is 1, so the step times it is the step itself.
#pragma GCC unroll 16
  for (int i = static_cast<int>(u) - 1; i >= 0; --i) {
    const double_pair pweight = weight[i];
    const double_pair share =
        both(fixed_depth ? static_cast<double>(u - i) / static_cast<double>(u + 1) : shares[i]);
    const double_pair step = both(static_cast<double>(i + 1));
    // Every chain reads the same weight[i]; only its zero fraction and running portion differ,
    // which lets them advance side by side.
    for (std::size_t m = 0; m < ones; ++m) {
      const double_pair tmp = work.portion[m] * depth_plus_one / step;
      work.with_one_sum[m] += tmp;
      work.portion[m] = pweight - tmp * work.zero_fraction[m] * share;
    }
    // This is UnwoundPathSum's branch for a zero one fraction.
    for (std::size_t m = 0; m < zeros; ++m)
      work.without_one_sum[m] += (pweight / work.idle_zero_fraction[m]) / share;
  }
  // sums[k][lane] now holds the unwound sum for element k of that lane's leaf; ShapLeaves reads
  // elements 1 to u.
  for (unsigned int lane = 0; lane < 2; ++lane) {
    for (std::size_t m = 0; m < ones; ++m)
      work.sums[work.with_one[m].element[lane]][lane] = work.with_one_sum[m][lane];
    for (std::size_t m = 0; m < zeros; ++m)
      work.sums[work.without_one[m].element[lane]][lane] = work.without_one_sum[m][lane];
  }
}

void leaf_pair_sums(const PathElement* parent_path, unsigned int u, double_pair zero_fraction,
                    double_pair one_fraction, ShapWork& work) {
  // u is at least 1, since callers pass the parent path depth plus one; depths above 8 take the
  // runtime-depth version.
  switch (u) {
    case 1: return pair_sums<1>(parent_path, u, zero_fraction, one_fraction, work);
    case 2: return pair_sums<2>(parent_path, u, zero_fraction, one_fraction, work);
    case 3: return pair_sums<3>(parent_path, u, zero_fraction, one_fraction, work);
    case 4: return pair_sums<4>(parent_path, u, zero_fraction, one_fraction, work);
    case 5: return pair_sums<5>(parent_path, u, zero_fraction, one_fraction, work);
    case 6: return pair_sums<6>(parent_path, u, zero_fraction, one_fraction, work);
    case 7: return pair_sums<7>(parent_path, u, zero_fraction, one_fraction, work);
    case 8: return pair_sums<8>(parent_path, u, zero_fraction, one_fraction, work);
    default: return pair_sums<0>(parent_path, u, zero_fraction, one_fraction, work);
  }
}

// What the recursion over one tree and one row reads, resolved once.
template <typename T>
struct Tree::ShapContext {
  const TreeNode<T>* nodes;
  const NodeRule* rules;
  const ShapNode* shap;
  // The row is read through feature slots, negated columns included, as predict reads it.
  const T* row;
  // phi is indexed by slot and only added to; the bias sits at the slot CalculateContributions is
  // given.
  T* phi;
  // Holds the path buffer and the pair_sums lanes, reused through the whole recursion.
  ShapWork& work;
};

// unique_path holds the path of the split `node`, of depth unique_depth.
template <typename T>
void Tree::TreeShap(const ShapContext<T>& context, std::uint32_t node, unsigned int unique_depth,
                    PathElement* unique_path) const {
  // The hot child is the one the row takes, without the missing-type codes: for a
  // plain split that is the prediction test itself.
  const ShapNode& shap = context.shap[node];
  const TreeNode<T>& current = context.nodes[node];
  const NodeRule& rule = context.rules[node];
  const T x = context.row[current.feature];
  // Special nodes defer to special_child with false as its last argument; plain nodes use the same
  // less-than test as prediction.
  const unsigned int hot = (rule.flags & node_flags::special) ? special_child(current, rule, x, false)
                                                              : !(x < current.value);
  const unsigned int cold = 1 - hot;
  const int split = shap.slot;
  double incoming_zero_fraction = 1;
  double incoming_one_fraction = 1;
  unsigned int path_index = 0;
  // Element 0 has feature -1 and split is a slot, never negative, so the search can only match an
  // ancestor split on the same slot.
  for (; path_index <= unique_depth; ++path_index) {
    if (unique_path[path_index].feature_index == split) break;
  }
  // A repeated feature is unwound from the path and its fractions carried into this split, so each
  // feature appears in the path at most once.
  if (path_index != unique_depth + 1) {
    incoming_zero_fraction = unique_path[path_index].zero_fraction;
    incoming_one_fraction = unique_path[path_index].one_fraction;
    UnwindPath(unique_path, unique_depth, path_index);
    unique_depth -= 1;
  }
  const std::uint32_t hot_child = current.child[hot];
  const std::uint32_t cold_child = current.child[cold];
  // Each child's zero fraction is its cover share times what an earlier split on the same feature
  // left; the cold child gets one fraction 0 since the row does not go there.
  const double hot_zero_fraction = shap.zero_fraction[hot] * incoming_zero_fraction;
  const double cold_zero_fraction = shap.zero_fraction[cold] * incoming_zero_fraction;
  // Two leaf children share one pair_sums call, the hot leaf in lane 0 so it adds first.
  if (context.shap[hot_child].slot < 0 && context.shap[cold_child].slot < 0) {
    ShapLeaves(context, {hot_child, cold_child}, 2, unique_depth + 1, unique_path,
               double_pair{hot_zero_fraction, cold_zero_fraction}, double_pair{incoming_one_fraction, 0.0},
               split);
    return;
  }
  // The hot subtree runs before the cold one, which fixes the order in which terms reach phi.
  ShapChild(context, hot_child, unique_depth, unique_path, hot_zero_fraction, incoming_one_fraction, split);
  ShapChild(context, cold_child, unique_depth, unique_path, cold_zero_fraction, 0.0, split);
}

// A child of a split whose path, of depth unique_depth, is unique_path.
template <typename T>
void Tree::ShapChild(const ShapContext<T>& context, std::uint32_t child, unsigned int unique_depth,
                     PathElement* unique_path, double zero_fraction, double one_fraction,
                     int feature_index) const {
  // A leaf child takes one lane; both lanes get the same values and lane 1 is ignored.
  if (context.shap[child].slot < 0) {
    ShapLeaves(context, {child, child}, 1, unique_depth + 1, unique_path, both(zero_fraction),
               both(one_fraction), feature_index);
    return;
  }
  // The copy goes past the parent's elements, so the parent path stays intact for the sibling
  // after this subtree extends and unwinds its own copy.
  PathElement* child_path = unique_path + unique_depth + 2;
  for (unsigned int i = 0; i <= unique_depth; ++i) child_path[i] = unique_path[i];
  ExtendPath(child_path, unique_depth + 1, zero_fraction, one_fraction, feature_index);
  TreeShap(context, child, unique_depth + 1, child_path);
}

// The first `lanes` of two leaves whose paths, of depth unique_depth, extend
// parent_path by one element each; the leaf of lane 0 adds its terms first.
template <typename T>
void Tree::ShapLeaves(const ShapContext<T>& context, const std::uint32_t (&leaves)[2], unsigned int lanes,
                      unsigned int unique_depth, const PathElement* parent_path, double_pair zero_fraction,
                      double_pair one_fraction, int feature_index) const {
  ShapWork& work = context.work;
  // Fills work.sums for elements 1 to unique_depth of both leaf paths.
  leaf_pair_sums(parent_path, unique_depth, zero_fraction, one_fraction, work);
  for (unsigned int lane = 0; lane < lanes; ++lane) {
    const double leaf_value = context.shap[leaves[lane]].leaf_value;
    for (unsigned int k = 1; k < unique_depth; ++k) {
      const double w = work.sums[k][lane];
      const PathElement& element = parent_path[k];
      // Each shared element credits its own slot with leaf value times weight times one minus zero
      // fraction; the sum runs in double and rounds to T once per term.
      T& entry = context.phi[element.feature_index];
      entry = static_cast<T>(static_cast<double>(entry) +
                             leaf_value * (w * (element.one_fraction - element.zero_fraction)));
    }
    // The last element is this leaf's own, with per-lane fractions, and credits the parent split's
    // slot feature_index.
    const double w = work.sums[unique_depth][lane];
    T& entry = context.phi[feature_index];
    entry = static_cast<T>(static_cast<double>(entry) +
                           leaf_value * (w * (one_fraction[lane] - zero_fraction[lane])));
  }
}

template <typename T>
void Tree::CalculateContributions(const T* row, T* phi, std::size_t bias_slot, ShapWork& work) const {
  // The bias slot gets the tree's expected value even for a single leaf; phi only accumulates, so
  // the caller must zero it.
  phi[bias_slot] = static_cast<T>(static_cast<double>(phi[bias_slot]) + expected_value);
  // A single leaf has no path element, so it adds nothing more.
  if (shap_nodes_[0].slot < 0) return;
  const Compiled<T>& tree = compiled<T>();
  const ShapContext<T> context{tree.nodes.data(), tree.rules.data(), shap_nodes_.data(), row, phi, work};
  PathElement* root_path = work.path.data();
  // The root path is one placeholder element with feature -1, fractions 1 and weight 1, at the
  // start of the path buffer.
  ExtendPath(root_path, 0, 1.0, 1.0, -1);
  TreeShap(context, 0, 0, root_path);
}

// Only float and double are instantiated.
template void Tree::CalculateContributions<float>(const float*, float*, std::size_t, ShapWork&) const;
template void Tree::CalculateContributions<double>(const double*, double*, std::size_t,
                                                   ShapWork&) const;

}  // namespace ruvo
