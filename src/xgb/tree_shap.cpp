// Path-dependent TreeSHAP over a compiled tree: one tree, one row at a time.
#include <cstddef>

#include "xgb/tree.hpp"

namespace ruvo {

void ExtendPath(PathElement* unique_path, unsigned int unique_depth, double zero_fraction,
                double one_fraction, int feature_index) {
  const unsigned int u = unique_depth;
  unique_path[u].feature_index = feature_index;
  unique_path[u].zero_fraction = zero_fraction;
  unique_path[u].one_fraction = one_fraction;
  unique_path[u].pweight = u == 0 ? 1.0 : 0.0;
  const double depth_plus_one = static_cast<double>(u + 1);
  for (int i = static_cast<int>(u) - 1; i >= 0; --i) {
    unique_path[i + 1].pweight +=
        static_cast<double>(i + 1) * (unique_path[i].pweight * one_fraction) / depth_plus_one;
    unique_path[i].pweight =
        static_cast<double>(u - i) * (unique_path[i].pweight * zero_fraction) / depth_plus_one;
  }
}

void UnwindPath(PathElement* unique_path, unsigned int unique_depth, unsigned int path_index) {
  const unsigned int u = unique_depth;
  const double one_fraction = unique_path[path_index].one_fraction;
  const double zero_fraction = unique_path[path_index].zero_fraction;
  double next_one_portion = unique_path[u].pweight;
  const double depth_plus_one = static_cast<double>(u + 1);
  for (int i = static_cast<int>(u) - 1; i >= 0; --i) {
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
  for (unsigned int i = path_index; i < u; ++i) {
    unique_path[i].feature_index = unique_path[i + 1].feature_index;
    unique_path[i].zero_fraction = unique_path[i + 1].zero_fraction;
    unique_path[i].one_fraction = unique_path[i + 1].one_fraction;
  }
}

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

std::size_t path_buffer_size(int max_depth) {
  const std::size_t m = static_cast<std::size_t>(max_depth) + 2;
  return m * (m + 1) / 2;
}

ShapWork::ShapWork(int max_depth)
    : path(path_buffer_size(max_depth), PathElement{0, 0, 0, 0}),
      share_stride(static_cast<std::size_t>(max_depth) + 2),
      sums(share_stride),
      with_one(share_stride),
      without_one(share_stride) {
  share.resize(share_stride * share_stride);
  for (std::size_t u = 0; u < share_stride; ++u)
    for (std::size_t i = 0; i < u; ++i)
      share[u * share_stride + i] = static_cast<double>(u - i) / static_cast<double>(u + 1);
  const std::size_t pairs = share_stride / 2 + 1;
  for (auto* lanes : {&one_fraction, &zero_fraction, &portion, &with_one_sum, &idle_zero_fraction,
                      &without_one_sum})
    lanes->resize(pairs);
}

namespace {

double_pair both(double value) { return double_pair{value, value}; }

}  // namespace

// The sums are independent chains of divisions, so they advance together, one step
// of each (two per instruction) at a time.
void unwound_path_sums(const PathElement* unique_path, unsigned int u, ShapWork& work) {
  std::size_t ones = 0;
  std::size_t zeros = 0;
  for (unsigned int k = 1; k <= u; ++k) {
    const PathElement& element = unique_path[k];
    if (element.one_fraction != 0) {
      work.with_one[ones] = k;
      work.one_fraction[ones / 2][ones % 2] = element.one_fraction;
      work.zero_fraction[ones / 2][ones % 2] = element.zero_fraction;
      ++ones;
    } else {
      work.without_one[zeros] = k;
      work.idle_zero_fraction[zeros / 2][zeros % 2] = element.zero_fraction;
      ++zeros;
    }
  }
  // A spare lane runs a harmless chain whose result is dropped.
  if (ones % 2) work.one_fraction[ones / 2][1] = work.zero_fraction[ones / 2][1] = 1;
  if (zeros % 2) work.idle_zero_fraction[zeros / 2][1] = 1;
  const std::size_t one_pairs = (ones + 1) / 2;
  const std::size_t zero_pairs = (zeros + 1) / 2;
  for (std::size_t m = 0; m < one_pairs; ++m) {
    work.portion[m] = both(unique_path[u].pweight);
    work.with_one_sum[m] = both(0);
  }
  for (std::size_t m = 0; m < zero_pairs; ++m) work.without_one_sum[m] = both(0);

  const double_pair depth_plus_one = both(static_cast<double>(u + 1));
  const double* shares = work.share.data() + u * work.share_stride;
  for (int i = static_cast<int>(u) - 1; i >= 0; --i) {
    const double_pair pweight = both(unique_path[i].pweight);
    const double_pair share = both(shares[i]);
    const double_pair step = both(static_cast<double>(i + 1));
    for (std::size_t m = 0; m < one_pairs; ++m) {
      const double_pair tmp = work.portion[m] * depth_plus_one / (step * work.one_fraction[m]);
      work.with_one_sum[m] += tmp;
      work.portion[m] = pweight - tmp * work.zero_fraction[m] * share;
    }
    for (std::size_t m = 0; m < zero_pairs; ++m)
      work.without_one_sum[m] += (pweight / work.idle_zero_fraction[m]) / share;
  }
  for (std::size_t m = 0; m < ones; ++m) work.sums[work.with_one[m]] = work.with_one_sum[m / 2][m % 2];
  for (std::size_t m = 0; m < zeros; ++m)
    work.sums[work.without_one[m]] = work.without_one_sum[m / 2][m % 2];
}

// What the recursion over one tree and one row reads, resolved once.
template <typename T>
struct Tree::ShapContext {
  const TreeNode<T>* nodes;
  const NodeRule* rules;
  const ShapNode* shap;
  const T* row;
  T* phi;
  ShapWork& work;
};

template <typename T>
void Tree::TreeShap(const ShapContext<T>& context, std::uint32_t node, unsigned int unique_depth,
                    PathElement* parent_unique_path, double parent_zero_fraction,
                    double parent_one_fraction, int parent_feature_index) const {
  PathElement* unique_path = parent_unique_path + unique_depth + 1;
  for (unsigned int i = 0; i <= unique_depth; ++i) unique_path[i] = parent_unique_path[i];
  ExtendPath(unique_path, unique_depth, parent_zero_fraction, parent_one_fraction,
             parent_feature_index);
  const ShapNode& shap = context.shap[node];
  if (shap.slot < 0) {
    unwound_path_sums(unique_path, unique_depth, context.work);
    for (unsigned int i = 1; i <= unique_depth; ++i) {
      const double w = context.work.sums[i];
      const PathElement& element = unique_path[i];
      T& entry = context.phi[element.feature_index];
      entry = static_cast<T>(static_cast<double>(entry) +
                             shap.leaf_value * (w * (element.one_fraction - element.zero_fraction)));
    }
    return;
  }
  // The hot child is the one the row takes, without the missing-type codes: for a
  // plain split that is the prediction test itself.
  const TreeNode<T>& current = context.nodes[node];
  const NodeRule& rule = context.rules[node];
  const T x = context.row[current.feature];
  const unsigned int hot = (rule.flags & node_flags::special) ? special_child(current, rule, x, false)
                                                              : !(x < current.value);
  const unsigned int cold = 1 - hot;
  const int split = shap.slot;
  double incoming_zero_fraction = 1;
  double incoming_one_fraction = 1;
  unsigned int path_index = 0;
  for (; path_index <= unique_depth; ++path_index) {
    if (unique_path[path_index].feature_index == split) break;
  }
  if (path_index != unique_depth + 1) {
    incoming_zero_fraction = unique_path[path_index].zero_fraction;
    incoming_one_fraction = unique_path[path_index].one_fraction;
    UnwindPath(unique_path, unique_depth, path_index);
    unique_depth -= 1;
  }
  TreeShap(context, current.child[hot], unique_depth + 1, unique_path,
           shap.zero_fraction[hot] * incoming_zero_fraction, incoming_one_fraction, split);
  TreeShap(context, current.child[cold], unique_depth + 1, unique_path,
           shap.zero_fraction[cold] * incoming_zero_fraction, 0.0, split);
}

template <typename T>
void Tree::CalculateContributions(const T* row, T* phi, std::size_t bias_slot, ShapWork& work) const {
  phi[bias_slot] = static_cast<T>(static_cast<double>(phi[bias_slot]) + expected_value);
  const Compiled<T>& tree = compiled<T>();
  const ShapContext<T> context{tree.nodes.data(), tree.rules.data(), shap_nodes_.data(), row, phi, work};
  TreeShap(context, 0, 0, work.path.data(), 1.0, 1.0, -1);
}

template void Tree::CalculateContributions<float>(const float*, float*, std::size_t, ShapWork&) const;
template void Tree::CalculateContributions<double>(const double*, double*, std::size_t,
                                                   ShapWork&) const;

}  // namespace ruvo
