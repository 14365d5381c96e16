// Models: a booster's sums plus the base margin, added after (trees) or before (linear).
#include <stdexcept>

#include "xgb/booster.hpp"
#include "xgb/frame_columns.hpp"

namespace ruvo {

Model::Model(std::unique_ptr<Booster> booster_in, int num_output_group, double base_margin,
             std::vector<std::string> feature_names, double base_score)
    : booster(std::move(booster_in)),
      num_output_group(num_output_group),
      base_margin(base_margin),
      feature_names(std::move(feature_names)),
      base_score(base_score) {
  if (!booster) throw std::invalid_argument("a model needs a booster");
}

template <typename T, typename Tag>
void Model::predict_with_margin(RuvoFrame& frame, int ntree_limit,
                                const std::vector<std::size_t>& input_cols,
                                const std::vector<std::size_t>& output_cols, bool margin_first) {
  if (margin_first) add_base_margin<T>(frame, output_cols);
  booster->predict(frame, tree_limit_product(ntree_limit, num_output_group), input_cols, output_cols,
                   Tag{});
  if (!margin_first) add_base_margin<T>(frame, output_cols);
}

template <typename T>
void Model::add_base_margin(RuvoFrame& frame, const std::vector<std::size_t>& output_cols) const {
  // The sum is formed in double, then stored in the column's type.
  for (std::size_t index : output_cols) {
    T* out = column_cells<T>(frame, index);
    for (std::size_t r = 0; r < frame.nrow; ++r)
      out[r] = static_cast<T>(static_cast<double>(out[r]) + base_margin);
  }
}

void Model::predict(RuvoFrame& frame, int ntree_limit, const std::vector<std::size_t>& input_cols,
                    const std::vector<std::size_t>& output_cols, float_tree) {
  predict_with_margin<float, float_tree>(frame, ntree_limit, input_cols, output_cols, false);
}

void Model::predict(RuvoFrame& frame, int ntree_limit, const std::vector<std::size_t>& input_cols,
                    const std::vector<std::size_t>& output_cols, double_tree) {
  predict_with_margin<double, double_tree>(frame, ntree_limit, input_cols, output_cols, false);
}

// The linear booster adds its bias to the base margin already in the outputs, so
// the order decides which sums are rounded.
void LinearModel::predict(RuvoFrame& frame, int ntree_limit, const std::vector<std::size_t>& input_cols,
                          const std::vector<std::size_t>& output_cols, float_tree) {
  predict_with_margin<float, float_tree>(frame, ntree_limit, input_cols, output_cols, true);
}

void LinearModel::predict(RuvoFrame& frame, int ntree_limit, const std::vector<std::size_t>& input_cols,
                          const std::vector<std::size_t>& output_cols, double_tree) {
  predict_with_margin<double, double_tree>(frame, ntree_limit, input_cols, output_cols, true);
}

}  // namespace ruvo
