// Fuzz target: a tree-ensemble model entry parsed and converted, then used for predictions and
// contributions over rows that straddle its split values.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tree.pb.h"
#include "flexible_type/ruvo_frame.hpp"
#include "proto_mutator.hpp"
#include "xgb/model_converter.hpp"

namespace {

namespace pb = ruvo::spec::TreeEnsembleModel;

constexpr std::size_t rows = 7;
// Larger models convert, but a frame of their columns is not what is being tested.
constexpr std::size_t most_features = 64;
constexpr int most_groups = 8;

// Cell values: missing, zeros, extremes, and each split value with its neighbours.
std::vector<double> cell_values(const pb::Model& message) {
  std::vector<double> values = {std::numeric_limits<double>::quiet_NaN(), 0.0, -0.0, 1.0, -1e30,
                                std::numeric_limits<double>::infinity()};
  for (const pb::Tree& tree : message.tree().trees()) {
    for (const pb::Node& node : tree.nodes()) {
      if (!node.has_inode() || values.size() > 64) continue;
      const double split = node.inode().split_value();
      values.insert(values.end(), {split, std::nextafter(split, -INFINITY), std::nextafter(split, INFINITY)});
    }
  }
  return values;
}

// Inputs, then one output per group, then (features + 1) contributions per group.
template <typename T>
ruvo::RuvoFrame make_frame(std::size_t features, std::size_t groups, const std::vector<double>& values) {
  ruvo::RuvoFrame frame;
  frame.nrow = rows;
  const auto type = sizeof(T) == 4 ? ruvo::flex_type_enum::FLOAT32 : ruvo::flex_type_enum::FLOAT64;
  const std::size_t columns = features + groups + (features + 1) * groups;
  for (std::size_t c = 0; c < columns; ++c) {
    frame.append("c" + std::to_string(c), type);
    frame.columns[c].resize(rows);
  }
  for (std::size_t f = 0; f < features; ++f) {
    auto& cells = frame.columns[f].get<T>();
    for (std::size_t r = 0; r < rows; ++r) cells[r] = static_cast<T>(values[(r * 7 + f * 3) % values.size()]);
  }
  return frame;
}

std::vector<std::size_t> indices(std::size_t begin, std::size_t count) {
  std::vector<std::size_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = begin + i;
  return out;
}

// Predictions and contributions as bytes; a refusal (invalid_argument) is an outcome too.
template <typename T, typename Tag>
std::string run(ruvo::Model& model, std::size_t features, std::size_t groups, const std::vector<double>& values,
                int ntree_limit) {
  ruvo::RuvoFrame frame = make_frame<T>(features, groups, values);
  std::string out;
  try {
    model.predict(frame, ntree_limit, indices(0, features), indices(features, groups), Tag{});
    model.booster->predict_contrib(frame, ntree_limit, indices(0, features),
                                   indices(features + groups, (features + 1) * groups), model.base_score, Tag{});
  } catch (const std::invalid_argument& error) {
    out = error.what();
  }
  for (std::size_t c = features; c < frame.columns.size(); ++c) {
    const auto& cells = frame.columns[c].get<T>();
    out.append(reinterpret_cast<const char*>(cells.data()), cells.size() * sizeof(T));
  }
  return out;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  std::mt19937 random(seed);
  pb::Model message;
  if (random() % 8 == 0 || !message.ParseFromArray(data, static_cast<int>(size))) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  ruvo::fuzz::ProtoMutator mutator(random, {"f0", "f1", ""});
  for (unsigned rounds = 1 + random() % 3; rounds > 0; --rounds) mutator.mutate(message);
  const std::string bytes = message.SerializeAsString();
  if (bytes.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, bytes.data(), bytes.size());
  return bytes.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<ruvo::Model> model;
  try {
    model = ruvo::TreeModel::fromProtobuf(bytes);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  pb::Model message;
  message.ParseFromString(bytes);
  const std::size_t features = model->feature_names.size();
  // An absent group count (0) means the one group 0.
  const int group_count = std::max(model->num_output_group, 1);
  if (features > most_features || group_count > most_groups) return 0;
  const auto groups = static_cast<std::size_t>(group_count);
  const std::vector<double> values = cell_values(message);
  // A tree limit is refused (logged) by a linear booster.
  std::vector<int> limits = {0};
  if (message.has_tree()) limits.insert(limits.end(), {1, message.tree().trees_size() / 2 + 1});
  for (const int limit : limits) {
    // The same call twice must give the same bits: nothing may read what no one wrote.
    if (run<float, ruvo::float_tree>(*model, features, groups, values, limit) !=
        run<float, ruvo::float_tree>(*model, features, groups, values, limit)) {
      __builtin_trap();
    }
    if (run<double, ruvo::double_tree>(*model, features, groups, values, limit) !=
        run<double, ruvo::double_tree>(*model, features, groups, values, limit)) {
      __builtin_trap();
    }
  }
  return 0;
}
