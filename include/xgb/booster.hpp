// Tree and linear boosters and the models that own them: prediction and contributions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "xgb/forest.hpp"
#include "xgb/tree.hpp"

namespace ruvo {

struct RuvoFrame;

// Tags that choose the element type of a call: float32 or float64 columns.
struct float_tree {};
struct double_tree {};

// The columns of one call, resolved from frame indices once per call.
template <typename T>
struct FeatureColumns {
  const T* const* columns;  // column k holds feature k of the step's feature list
  std::size_t count;
  std::size_t nrow;
};

template <typename T>
struct OutputColumns {
  T* const* columns;
  std::size_t count;
};

// The number of trees a tree limit selects: the limit when 1 <= limit <= total, else all.
std::size_t trees_in_limit(long long limit, std::size_t total);

// limit * groups, saturated to the int range, as the boosters receive it.
int tree_limit_product(int limit, int groups);

class Booster {
 public:
  virtual void predict(RuvoFrame& frame, int ntree, const std::vector<std::size_t>& input_cols,
                       const std::vector<std::size_t>& output_cols, float_tree) = 0;
  virtual void predict_contrib(RuvoFrame& frame, int ntree,
                               const std::vector<std::size_t>& input_cols,
                               const std::vector<std::size_t>& contrib_cols, double base,
                               float_tree) = 0;
  virtual void predict(RuvoFrame& frame, int ntree, const std::vector<std::size_t>& input_cols,
                       const std::vector<std::size_t>& output_cols, double_tree) = 0;
  virtual void predict_contrib(RuvoFrame& frame, int ntree,
                               const std::vector<std::size_t>& input_cols,
                               const std::vector<std::size_t>& contrib_cols, double base,
                               double_tree) = 0;
  virtual int getType() = 0;
  virtual ~Booster() = default;
  virtual bool has_treeshap() const = 0;
};

// The frame-facing operations of a booster: each call resolves its frame columns
// into typed cell pointers once (checking index, type and length) and hands them to
// the booster's predict_ or predict_contrib_ for that element type.
template <typename Derived>
class FrameBooster : public Booster {
 public:
  void predict(RuvoFrame& frame, int ntree, const std::vector<std::size_t>& input_cols,
               const std::vector<std::size_t>& output_cols, float_tree) override;
  void predict_contrib(RuvoFrame& frame, int ntree, const std::vector<std::size_t>& input_cols,
                       const std::vector<std::size_t>& contrib_cols, double base,
                       float_tree) override;
  void predict(RuvoFrame& frame, int ntree, const std::vector<std::size_t>& input_cols,
               const std::vector<std::size_t>& output_cols, double_tree) override;
  void predict_contrib(RuvoFrame& frame, int ntree, const std::vector<std::size_t>& input_cols,
                       const std::vector<std::size_t>& contrib_cols, double base,
                       double_tree) override;

 private:
  template <typename T>
  void predict_frame(RuvoFrame& frame, int ntree, const std::vector<std::size_t>& input_cols,
                     const std::vector<std::size_t>& output_cols);
  template <typename T>
  void predict_contrib_frame(RuvoFrame& frame, int ntree, const std::vector<std::size_t>& input_cols,
                             const std::vector<std::size_t>& contrib_cols, double base);
};

class TreeBooster : public FrameBooster<TreeBooster> {
 public:
  // Takes the trees over (the caller's entries are left empty); tree_info has one
  // group per tree.
  TreeBooster(std::vector<std::unique_ptr<Tree>>& trees, const std::vector<int>& tree_info);

  int getType() override { return 0; }
  bool has_treeshap() const override { return true; }

  // Adds the first trees_in_limit(ntree) trees into output column tree_info[i].
  template <typename T>
  void predict_(const FeatureColumns<T>& input, const OutputColumns<T>& output, int ntree) const;
  // Assigns (F + 1) x G contribution columns, group by group, each group's bias last.
  template <typename T>
  void predict_contrib_(const FeatureColumns<T>& input, const OutputColumns<T>& contrib,
                        int ntree, double base) const;

  std::vector<std::unique_ptr<Tree>> trees;
  std::vector<std::int32_t> tree_info;

 private:
  void check_inputs(std::size_t count) const;
  // For contribution column c (group-major, F + 1 per group): its position among a
  // row's per-group slot sums (width + 1 per group, the bias last), or -1 for an
  // input no tree splits on, whose contribution is 0.
  std::vector<long long> contribution_sources(std::size_t features, std::size_t groups) const;
  // Rows [start, start + count) as row-major slots: each used feature, then its
  // negation `width` slots later (some split tests read that).
  template <typename T>
  void copy_rows(const FeatureColumns<T>& input, std::size_t start, std::size_t count,
                 std::size_t stride, T* rows) const;

  // Features some tree splits on, ascending; trees address them by slot.
  std::vector<std::int32_t> used_features_;
  std::vector<std::int32_t> slot_of_feature_;  // -1 for features no tree splits on

  // The trees once more, in one array per element type, for calls of a few rows.
  template <typename T>
  const Forest<T>& forest() const {
    if constexpr (std::is_same_v<T, float>) {
      return float_forest_;
    } else {
      return double_forest_;
    }
  }
  Forest<float> float_forest_;
  Forest<double> double_forest_;
};

class LinearBooster : public FrameBooster<LinearBooster> {
 public:
  // weights is feature-major: entry f * G + g for G = bias.size() groups.
  LinearBooster(std::vector<float> weights, std::vector<float> bias);

  int getType() override { return 1; }
  bool has_treeshap() const override { return true; }

  // Inputs past the model's features (the step appends them) carry weight 0.
  template <typename T>
  void predict_(const FeatureColumns<T>& input, const OutputColumns<T>& output, int ntree) const;
  // (F + 1) x G columns laid out by the given inputs, F = input.count; base is
  // rounded to T before it is added.
  template <typename T>
  void predict_contrib_(const FeatureColumns<T>& input, const OutputColumns<T>& contrib,
                        int ntree, double base) const;

  std::size_t num_features() const { return bias.empty() ? 0 : weights.size() / bias.size(); }

  std::vector<float> weights;
  std::vector<float> bias;
};

// A converted tree-ensemble model: a tree booster plus the model-wide terms.
class Model {
 public:
  Model(std::unique_ptr<Booster> booster, int num_output_group, double base_margin,
        std::vector<std::string> feature_names, double base_score);

  virtual void predict(RuvoFrame& frame, int ntree_limit, const std::vector<std::size_t>& input_cols,
                       const std::vector<std::size_t>& output_cols, float_tree);
  virtual void predict(RuvoFrame& frame, int ntree_limit, const std::vector<std::size_t>& input_cols,
                       const std::vector<std::size_t>& output_cols, double_tree);
  virtual ~Model() = default;
  bool has_treeshap() const { return booster->has_treeshap(); }

  std::unique_ptr<Booster> booster;
  int num_output_group;
  double base_margin;
  std::vector<std::string> feature_names;
  double base_score;

 protected:
  // The booster's sums over tree_limit_product(ntree_limit, num_output_group) trees,
  // and the base margin added before them (linear) or after them (trees).
  template <typename T, typename Tag>
  void predict_with_margin(RuvoFrame& frame, int ntree_limit, const std::vector<std::size_t>& input_cols,
                           const std::vector<std::size_t>& output_cols, bool margin_first);
  template <typename T>
  void add_base_margin(RuvoFrame& frame, const std::vector<std::size_t>& output_cols) const;
};

// A linear booster's model: the base margin goes in before the booster's sums.
class LinearModel : public Model {
 public:
  using Model::Model;
  void predict(RuvoFrame& frame, int ntree_limit, const std::vector<std::size_t>& input_cols,
               const std::vector<std::size_t>& output_cols, float_tree) override;
  void predict(RuvoFrame& frame, int ntree_limit, const std::vector<std::size_t>& input_cols,
               const std::vector<std::size_t>& output_cols, double_tree) override;
  ~LinearModel() override = default;
};

}  // namespace ruvo
