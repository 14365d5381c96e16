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

template <typename T>
void Tree::TreeShap(const T* row, T* phi, std::uint32_t node, unsigned int unique_depth,
                    PathElement* parent_unique_path, double parent_zero_fraction,
                    double parent_one_fraction, int parent_feature_index) const {
  PathElement* unique_path = parent_unique_path + unique_depth + 1;
  for (unsigned int i = 0; i <= unique_depth; ++i) unique_path[i] = parent_unique_path[i];
  ExtendPath(unique_path, unique_depth, parent_zero_fraction, parent_one_fraction,
             parent_feature_index);
  const ShapNode& shap = shap_nodes_[node];
  if (shap.slot < 0) {
    for (unsigned int i = 1; i <= unique_depth; ++i) {
      const double w = UnwoundPathSum(unique_path, unique_depth, i);
      const PathElement& element = unique_path[i];
      T& entry = phi[element.feature_index];
      entry = static_cast<T>(static_cast<double>(entry) +
                             shap.leaf_value * (w * (element.one_fraction - element.zero_fraction)));
    }
    return;
  }
  // The hot child is the one the row takes, without the missing-type codes: for a
  // plain split that is the prediction test itself.
  const Compiled<T>& tree = compiled<T>();
  const TreeNode<T>& current = tree.nodes[node];
  const NodeRule& rule = tree.rules[node];
  const T x = row[current.feature];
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
  TreeShap(row, phi, current.child[hot], unique_depth + 1, unique_path,
           shap.zero_fraction[hot] * incoming_zero_fraction, incoming_one_fraction, split);
  TreeShap(row, phi, current.child[cold], unique_depth + 1, unique_path,
           shap.zero_fraction[cold] * incoming_zero_fraction, 0.0, split);
}

template <typename T>
void Tree::CalculateContributions(const T* row, T* phi, std::size_t bias_slot,
                                  PathElement* path) const {
  phi[bias_slot] = static_cast<T>(static_cast<double>(phi[bias_slot]) + expected_value);
  TreeShap(row, phi, 0, 0, path, 1.0, 1.0, -1);
}

template void Tree::CalculateContributions<float>(const float*, float*, std::size_t,
                                                  PathElement*) const;
template void Tree::CalculateContributions<double>(const double*, double*, std::size_t,
                                                   PathElement*) const;

}  // namespace ruvo
