// The XGBoost and LightGBM steps: tree-model predictions and their contribution columns.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "transform/transform_base.hpp"
#include "xgb/booster.hpp"

namespace ruvo {

// The contribution column names of a tree-model step: for each output group g in
// turn, "contrib_<base name of feature i>\t<output g>" for every entry of the
// feature list, then "contrib_bias\t<output g>". A feature's base name is found by
// walking back through the one-input steps of the same group that produced it.
// Needs at least `groups` outputs.
std::vector<std::string> get_pred_contrib_names(const spec::Transformation& step,
                                                const std::vector<std::string>& inputs,
                                                const std::vector<std::string>& outputs,
                                                const std::vector<std::string>& features,
                                                const ProducerMap& producers,
                                                const std::set<std::string>& transformed, int groups);

// The step's operation for T = float or double: predictions into the output
// columns on every call; with either contribution flag, the contribution columns
// named by `contrib_entries` appended afresh and filled.
template <typename T>
TransformOp get_tree_model_func(const std::vector<std::size_t>& input_cols,
                                const std::vector<std::size_t>& output_cols, std::shared_ptr<Model> model,
                                int ntree_limit, const ContribEntries& contrib_entries, bool has_contrib);

}  // namespace ruvo
