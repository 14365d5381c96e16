// The tree booster: sums of tree outputs per output group, and TreeSHAP contributions.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "xgb/booster.hpp"

namespace ruvo {
namespace {

// Calls below this many rows walk tree-interleaved rather than row-interleaved.
constexpr std::size_t small_batch = 16;
// Their rows fit on the stack up to this many cells.
constexpr std::size_t small_batch_cells = 1024;

}  // namespace

std::size_t trees_in_limit(long long limit, std::size_t total) {
  if (limit >= 1 && static_cast<unsigned long long>(limit) <= total) return static_cast<std::size_t>(limit);
  return total;
}

int tree_limit_product(int limit, int groups) {
  const long long product = static_cast<long long>(limit) * groups;
  return static_cast<int>(std::clamp<long long>(product, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

TreeBooster::TreeBooster(std::vector<std::unique_ptr<Tree>>& trees_in,
                         const std::vector<int>& tree_info_in)
    : tree_info(tree_info_in.begin(), tree_info_in.end()) {
  if (trees_in.size() != tree_info_in.size())
    throw std::invalid_argument("a tree booster needs one output group per tree");
  for (std::size_t i = 0; i < trees_in.size(); ++i) {
    if (!trees_in[i]) throw std::invalid_argument("tree " + std::to_string(i) + " is empty");
    if (tree_info[i] < 0)
      throw std::invalid_argument("tree " + std::to_string(i) + " has a negative output group");
  }
  trees = std::move(trees_in);
  trees_in.clear();
  trees_in.resize(trees.size());
  for (const auto& tree : trees)
    used_features_.insert(used_features_.end(), tree->split_features().begin(),
                          tree->split_features().end());
  std::sort(used_features_.begin(), used_features_.end());
  used_features_.erase(std::unique(used_features_.begin(), used_features_.end()), used_features_.end());
  slot_of_feature_.assign(used_features_.empty() ? 0 : static_cast<std::size_t>(used_features_.back()) + 1, -1);
  for (std::size_t slot = 0; slot < used_features_.size(); ++slot)
    slot_of_feature_[used_features_[slot]] = static_cast<std::int32_t>(slot);
  for (const auto& tree : trees) tree->map_features(slot_of_feature_, used_features_.size());
  float_forest_ = Forest<float>(trees, tree_info);
  double_forest_ = Forest<double>(trees, tree_info);
}

template <typename T>
void TreeBooster::copy_rows(const FeatureColumns<T>& input, std::size_t start, std::size_t count,
                            std::size_t stride, T* rows) const {
  const std::size_t width = used_features_.size();
  for (std::size_t slot = 0; slot < width; ++slot) {
    const T* column = input.columns[used_features_[slot]] + start;
    T* cell = rows + slot;
    for (std::size_t r = 0; r < count; ++r, cell += stride) {
      cell[0] = column[r];
      cell[width] = -column[r];
    }
  }
}

std::vector<long long> TreeBooster::contribution_sources(std::size_t features, std::size_t groups) const {
  const std::size_t width = used_features_.size();
  std::vector<long long> source((features + 1) * groups, -1);
  for (std::size_t c = 0; c < source.size(); ++c) {
    const std::size_t group = c / (features + 1);
    const std::size_t k = c % (features + 1);
    if (k == features)
      source[c] = static_cast<long long>(group * (width + 1) + width);
    else if (k < slot_of_feature_.size() && slot_of_feature_[k] >= 0)
      source[c] = static_cast<long long>(group * (width + 1) + slot_of_feature_[k]);
  }
  return source;
}

void TreeBooster::check_inputs(std::size_t count) const {
  if (!used_features_.empty() && static_cast<std::size_t>(used_features_.back()) >= count)
    throw std::invalid_argument("the trees split on feature " + std::to_string(used_features_.back()) +
                                " but only " + std::to_string(count) + " input columns were given");
}

template <typename T>
void TreeBooster::predict_(const FeatureColumns<T>& input, const OutputColumns<T>& output,
                           int ntree) const {
  const std::size_t used = trees_in_limit(ntree, trees.size());
  check_inputs(input.count);
  for (std::size_t i = 0; i < used; ++i) {
    if (static_cast<std::size_t>(tree_info[i]) >= output.count)
      throw std::invalid_argument("tree " + std::to_string(i) + " adds to output group " +
                                  std::to_string(tree_info[i]) + " but only " +
                                  std::to_string(output.count) + " output columns were given");
  }
  // Rows are copied block by block into row-major rows over the features the trees
  // use, each followed by its negation (some splits test that), so every tree walks
  // a small, dense block. A block is large enough that the trees, which stream
  // through the cache once per block, cost little beside the walks.
  const std::size_t width = used_features_.size();
  const std::size_t stride = std::max<std::size_t>(2 * width, 1);  // leaves read slot 0
  // A few rows take several trees at once instead: too few rows to overlap the walks.
  if (input.nrow < small_batch && forest<T>().usable()) {
    T small_rows[small_batch_cells];
    std::vector<T> large_rows;
    T* rows = small_rows;
    if (input.nrow * stride > small_batch_cells) {
      large_rows.resize(input.nrow * stride);
      rows = large_rows.data();
    }
    if (width == 0) std::fill(rows, rows + input.nrow, T(0));
    copy_rows(input, 0, input.nrow, stride, rows);
    forest<T>().predict(rows, stride, input.nrow, used, output.columns);
    return;
  }
  // No larger than the call needs: a one-row call must not pay for a full block.
  const std::size_t block = std::min<std::size_t>(
      std::clamp<std::size_t>((256 << 10) / (stride * sizeof(T)), 64, 4096), std::max<std::size_t>(input.nrow, 1));
  std::vector<T> rows(block * stride, T(0));
  for (std::size_t start = 0; start < input.nrow; start += block) {
    const std::size_t count = std::min(block, input.nrow - start);
    copy_rows(input, start, count, stride, rows.data());
    for (std::size_t i = 0; i < used; ++i)
      trees[i]->predict(rows.data(), stride, count, output.columns[tree_info[i]] + start);
  }
}

template <typename T>
void TreeBooster::predict_contrib_(const FeatureColumns<T>& input, const OutputColumns<T>& contrib,
                                   int ntree, double base) const {
  const std::size_t used = trees_in_limit(ntree, trees.size());
  const std::size_t features = input.count;
  check_inputs(features);
  if (contrib.count == 0 || contrib.count % (features + 1) != 0)
    throw std::invalid_argument("contributions of " + std::to_string(features) +
                                " input columns need a positive multiple of " +
                                std::to_string(features + 1) + " columns, not " +
                                std::to_string(contrib.count));
  const std::size_t groups = contrib.count / (features + 1);
  // Contributions are summed per row and group over slots; slot `width` is the
  // bias term. Rows go in blocks, tree by tree, so each tree stays in cache for a
  // whole block; a row still takes its trees in model order.
  const std::size_t width = used_features_.size();
  const std::size_t stride = std::max<std::size_t>(2 * width, 1);
  const std::size_t sum_stride = width + 1;
  const std::vector<long long> source = contribution_sources(features, groups);
  int depth = 0;
  for (std::size_t i = 0; i < used; ++i) depth = std::max(depth, trees[i]->MaxDepth());
  ShapWork work(depth);
  const std::size_t block = std::min<std::size_t>(
      std::clamp<std::size_t>((64 << 10) / ((stride + groups * sum_stride) * sizeof(T)), 1, 64),
      std::max<std::size_t>(input.nrow, 1));
  std::vector<T> rows(block * stride, T(0));
  std::vector<T> phi(sum_stride, T(0));
  std::vector<T> sums(block * groups * sum_stride);
  for (std::size_t start = 0; start < input.nrow; start += block) {
    const std::size_t count = std::min(block, input.nrow - start);
    copy_rows(input, start, count, stride, rows.data());
    std::fill(sums.begin(), sums.end(), T(0));
    for (std::size_t i = 0; i < used; ++i) {
      const auto group = static_cast<std::size_t>(tree_info[i]);
      if (group >= groups) continue;
      const Tree& tree = *trees[i];
      // Only the slots the tree splits on can change: the others stay 0, and adding
      // 0 to a sum that started at +0 changes nothing.
      const std::vector<std::int32_t>& slots = tree.split_slots();
      for (std::size_t r = 0; r < count; ++r) {
        for (std::int32_t slot : slots) phi[slot] = T(0);
        phi[width] = T(0);
        tree.CalculateContributions(rows.data() + r * stride, phi.data(), width, work);
        T* sum = sums.data() + (r * groups + group) * sum_stride;
        for (std::int32_t slot : slots) sum[slot] += phi[slot];
        sum[width] += phi[width];
      }
    }
    for (std::size_t r = 0; r < count; ++r) {
      T* row_sums = sums.data() + r * groups * sum_stride;
      for (std::size_t g = 0; g < groups; ++g) {
        T& bias = row_sums[g * sum_stride + width];
        bias = static_cast<T>(static_cast<double>(bias) + base);
      }
      for (std::size_t c = 0; c < contrib.count; ++c)
        contrib.columns[c][start + r] = source[c] < 0 ? T(0) : row_sums[static_cast<std::size_t>(source[c])];
    }
  }
}

template void TreeBooster::predict_<float>(const FeatureColumns<float>&, const OutputColumns<float>&,
                                           int) const;
template void TreeBooster::predict_<double>(const FeatureColumns<double>&,
                                            const OutputColumns<double>&, int) const;
template void TreeBooster::predict_contrib_<float>(const FeatureColumns<float>&,
                                                   const OutputColumns<float>&, int, double) const;
template void TreeBooster::predict_contrib_<double>(const FeatureColumns<double>&,
                                                    const OutputColumns<double>&, int, double) const;

}  // namespace ruvo
