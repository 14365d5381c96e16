// Converting a serialized tree-ensemble model entry into a checked, scoring-ready model.
#pragma once

#include <memory>
#include <string>

#include "Tree.pb.h"
#include "xgb/booster.hpp"

namespace ruvo {
namespace TreeModel {

// Every overload throws std::invalid_argument naming what is wrong when the message
// is not a usable model: no booster, a broken tree, a group or feature out of range.
std::shared_ptr<Model> fromProtobuf(const std::string& bytes);
std::shared_ptr<Model> fromProtobuf(const spec::TreeEnsembleModel::Model& model);
std::unique_ptr<TreeBooster> fromProtobuf(const spec::TreeEnsembleModel::TreeBooster& booster);
std::unique_ptr<LinearBooster> fromProtobuf(const spec::TreeEnsembleModel::LinearBooster& booster);
std::unique_ptr<Tree> from_protobuf(const spec::TreeEnsembleModel::Tree& tree);

// Deepest tree accepted: TreeSHAP's path buffer grows with the square of the depth.
constexpr int max_tree_depth = 1024;
// Most unnamed positions that gaps between feature_map keys may leave.
constexpr std::int64_t max_feature_gaps = 65536;

}  // namespace TreeModel
}  // namespace ruvo
