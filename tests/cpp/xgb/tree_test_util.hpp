// Test helpers: tree-model messages built in code, float frames, a walker over the message.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "Tree.pb.h"
#include "flexible_type/ruvo_frame.hpp"

namespace ruvo {
namespace test {

namespace pb = spec::TreeEnsembleModel;

inline pb::Node leaf(double value, double cover = 1, int id = 0) {
  pb::Node node;
  node.set_id(id);
  node.mutable_lnode()->set_value(value);
  node.set_data_count(cover);
  return node;
}

inline pb::Node split(int feature, double value, int yes, int no, int missing,
                      pb::SplitType type = pb::LT, double cover = 1,
                      pb::INode::MissingType missing_type = pb::INode::UNSPECIFIED, int id = 0) {
  pb::Node node;
  node.set_id(id);
  pb::INode* inode = node.mutable_inode();
  inode->set_split_feature(feature);
  inode->set_split_value(value);
  inode->set_type(type);
  inode->set_yes(yes);
  inode->set_no(no);
  inode->set_missing(missing);
  inode->set_missing_type(missing_type);
  node.set_data_count(cover);
  return node;
}

inline pb::Tree tree_of(const std::vector<pb::Node>& nodes, double expected_value = 0) {
  pb::Tree tree;
  for (const pb::Node& node : nodes) *tree.add_nodes() = node;
  tree.set_expected_value(expected_value);
  return tree;
}

// A tree model over features "f0".."f{n-1}".
inline pb::Model tree_model(const std::vector<pb::Tree>& trees, int features,
                            const std::vector<int>& tree_info = {}, int groups = 1) {
  pb::Model model;
  model.set_num_output_group(groups);
  for (const pb::Tree& tree : trees) *model.mutable_tree()->add_trees() = tree;
  for (int group : tree_info) model.mutable_tree()->add_tree_info(group);
  for (int f = 0; f < features; ++f) (*model.mutable_feature_map())[f] = "f" + std::to_string(f);
  return model;
}

// A frame whose first columns hold the given values, then `extra` zero columns.
template <typename T>
RuvoFrame frame_of(const std::vector<std::vector<T>>& columns, std::size_t extra = 0) {
  RuvoFrame frame;
  frame.nrow = columns.empty() ? 0 : columns[0].size();
  const flex_type_enum type = sizeof(T) == 4 ? flex_type_enum::FLOAT32 : flex_type_enum::FLOAT64;
  for (std::size_t c = 0; c < columns.size() + extra; ++c) {
    frame.append("c" + std::to_string(c), type);
    if (c < columns.size()) frame.columns[c].get<T>() = columns[c];
  }
  return frame;
}

inline std::vector<std::size_t> range(std::size_t begin, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = begin; i < end; ++i) out.push_back(i);
  return out;
}

template <typename T>
const std::vector<T>& column(const RuvoFrame& frame, std::size_t index) {
  return frame.columns[index].get<T>();
}

// The branch a value takes at a split, read straight off the message. With
// `apply_missing_type` false it is the TreeSHAP choice (no missing-type codes).
template <typename T>
bool reference_goes_yes(const pb::Node& node, T x, bool apply_missing_type = true) {
  const pb::INode& split = node.inode();
  const bool default_yes = split.missing() == split.yes();
  const int missing_type = apply_missing_type ? split.missing_type() : 0;
  if (std::isnan(x)) {
    if (missing_type != 1) return default_yes;
    x = 0;
  } else if (missing_type == 2 && x == 0) {
    return default_yes;
  }
  const T s = static_cast<T>(split.split_value());
  switch (split.type()) {
    case pb::GT: return x > s;
    case pb::LE: return x <= s;
    case pb::GE: return x >= s;
    case pb::EQ: return x == s;
    default: return x < s;
  }
}

template <typename T>
double reference_leaf(const pb::Tree& tree, const std::vector<T>& row) {
  int position = 0;
  while (tree.nodes(position).has_inode()) {
    const pb::Node& node = tree.nodes(position);
    position = reference_goes_yes(node, row[node.inode().split_feature()]) ? node.inode().yes()
                                                                            : node.inode().no();
  }
  return tree.nodes(position).lnode().value();
}

// A random tree of the given depth: nodes in depth-first order (not the layout
// order), covers consistent (a split's cover is its children's sum), every split
// type and missing setting (or only those that keep NaN on the missing child and
// compare zeros), split values on a coarse grid so that ties occur.
struct RandomTree {
  RandomTree(std::mt19937& rng, int features, int max_depth, bool any_missing_type = true)
      : rng_(rng), features_(features), any_missing_type_(any_missing_type) {
    grow(max_depth);
  }
  pb::Tree tree;

 private:
  double grow(int depth) {
    const int position = tree.nodes_size();
    pb::Node* node = tree.add_nodes();
    node->set_id(1000 + position);
    if (depth == 0 || std::uniform_int_distribution<int>(0, 5)(rng_) == 0) {
      node->mutable_lnode()->set_value(std::uniform_real_distribution<double>(-1, 1)(rng_));
      node->set_data_count(std::uniform_int_distribution<int>(1, 20)(rng_));
      return node->data_count();
    }
    pb::INode* split = node->mutable_inode();
    split->set_split_feature(std::uniform_int_distribution<int>(0, features_ - 1)(rng_));
    split->set_split_value(std::uniform_int_distribution<int>(-4, 4)(rng_) * 0.25 + 0.1);
    split->set_type(static_cast<pb::SplitType>(std::uniform_int_distribution<int>(0, 6)(rng_)));
    const int missing_type = std::uniform_int_distribution<int>(0, 4)(rng_);
    split->set_missing_type(static_cast<pb::INode::MissingType>(
        any_missing_type_ || missing_type == 3 ? missing_type : 0));
    const bool missing_yes = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
    split->set_yes(tree.nodes_size());
    const double yes_cover = grow(depth - 1);
    split = tree.mutable_nodes(position)->mutable_inode();
    split->set_no(tree.nodes_size());
    const double no_cover = grow(depth - 1);
    split = tree.mutable_nodes(position)->mutable_inode();
    split->set_missing(missing_yes ? split->yes() : split->no());
    tree.mutable_nodes(position)->set_data_count(yes_cover + no_cover);
    return yes_cover + no_cover;
  }
  std::mt19937& rng_;
  int features_;
  bool any_missing_type_;
};

// Row values drawn from the split grid, zeros of both signs and NaN.
template <typename T>
std::vector<std::vector<T>> random_columns(std::mt19937& rng, int features, std::size_t rows) {
  std::vector<std::vector<T>> columns(features, std::vector<T>(rows));
  std::uniform_int_distribution<int> pick(0, 12);
  for (auto& column : columns) {
    for (T& value : column) {
      const int k = pick(rng);
      if (k == 0) value = std::numeric_limits<T>::quiet_NaN();
      else if (k == 1) value = T(-0.0);
      else if (k == 2) value = T(0.0);
      else value = static_cast<T>((k - 7) * 0.25 + 0.1);
    }
  }
  return columns;
}

}  // namespace test
}  // namespace ruvo
