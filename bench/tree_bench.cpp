// Prediction and TreeSHAP throughput on 500 complete depth-8 trees over 50 features.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>

#include "Tree.pb.h"
#include "flexible_type/ruvo_frame.hpp"
#include "xgb/model_converter.hpp"

namespace {

namespace pb = ruvo::spec::TreeEnsembleModel;

// Each depth-8 tree has 255 internal nodes and 256 leaves, 511 nodes in all.
constexpr int tree_count = 500;
constexpr int depth = 8;
constexpr int feature_count = 50;

// Complete trees in breadth-first order: node n has children 2n + 1 and 2n + 2.
// Splits at normal quantiles, missing values to a random side, covers halving.
const std::shared_ptr<ruvo::Model>& ensemble() {
  // Built on the first call and shared by every benchmark; the fixed seed makes every run score
  // the same trees.
  static const std::shared_ptr<ruvo::Model> model = [] {
    std::mt19937 rng(42);
    std::normal_distribution<double> threshold(0.0, 0.7);
    std::uniform_int_distribution<int> feature(0, feature_count - 1);
    std::uniform_real_distribution<double> value(-0.1, 0.1);
    pb::Model message;
    message.set_num_output_group(1);
    message.set_base_margin(0.5);
    message.set_base_score(0.5);
    for (int f = 0; f < feature_count; ++f) (*message.mutable_feature_map())[f] = "f" + std::to_string(f);
    // Nodes 0 to 254 split and nodes 255 to 510 are leaves, because their children 2n + 1 and 2n +
    // 2 would fall past node 510.
    const int internal = (1 << depth) - 1;
    for (int t = 0; t < tree_count; ++t) {
      pb::Tree* tree = message.mutable_tree()->add_trees();
      for (int n = 0; n < 2 * internal + 1; ++n) {
        pb::Node* node = tree->add_nodes();
        node->set_id(n);
        // level is floor(log2(n + 1)): node 0 is level 0, nodes 1 and 2 are level 1, node 255 is
        // level 8. data_count is then 1024 / 2^level, which gives 1024 at the root and 4 at each
        // leaf.
        const int level = static_cast<int>(std::log2(n + 1));
        node->set_data_count(std::ldexp(1024.0, -level));
        if (n >= internal) {
          node->mutable_lnode()->set_value(value(rng));
          continue;
        }
        pb::INode* split = node->mutable_inode();
        split->set_split_feature(feature(rng));
        split->set_split_value(threshold(rng));
        split->set_type(pb::LT);
        split->set_yes(2 * n + 1);
        split->set_no(2 * n + 2);
        // Each split sends missing values to a child chosen at random.
        split->set_missing(rng() % 2 ? 2 * n + 1 : 2 * n + 2);
      }
      // Every tree is tagged with group 0, matching num_output_group 1 above.
      message.mutable_tree()->add_tree_info(0);
    }
    return ruvo::TreeModel::fromProtobuf(message.SerializeAsString());
  }();
  return model;
}

template <typename T>
ruvo::RuvoFrame input_frame(std::size_t rows, std::size_t extra_columns) {
  std::mt19937 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  ruvo::RuvoFrame frame;
  frame.nrow = rows;
  // A T of 4 bytes gives FLOAT32 columns, and any other size gives FLOAT64.
  const auto type = sizeof(T) == 4 ? ruvo::flex_type_enum::FLOAT32 : ruvo::flex_type_enum::FLOAT64;
  for (std::size_t c = 0; c < feature_count + extra_columns; ++c) {
    frame.append("c" + std::to_string(c), type);
    // Columns from feature_count onward are appended but not filled here; they are the columns the
    // model writes to.
    if (c >= feature_count) continue;
    // About 2% of cells are NaN, so missing-value branches are taken. The rest are standard
    // normal, a scale close to the thresholds drawn with a deviation of 0.7.
    for (T& cell : frame.columns[c].get<T>())
      cell = uniform(rng) < 0.02 ? std::numeric_limits<T>::quiet_NaN() : static_cast<T>(normal(rng));
  }
  return frame;
}

std::vector<std::size_t> range(std::size_t begin, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = begin; i < end; ++i) out.push_back(i);
  return out;
}

template <typename T, typename Tag>
void BM_Predict(benchmark::State& state) {
  const auto& model = ensemble();
  const auto rows = static_cast<std::size_t>(state.range(0));
  // One extra column, index feature_count (50), receives the predictions.
  ruvo::RuvoFrame frame = input_frame<T>(rows, 1);
  const auto inputs = range(0, feature_count);
  for (auto _ : state) {
    // Columns 0 to 49 are the inputs, and {feature_count} names column 50 as the single output.
    model->predict(frame, 0, inputs, {feature_count}, Tag{});
    benchmark::DoNotOptimize(frame.columns[feature_count].get<T>().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

template <typename T, typename Tag>
void BM_Contributions(benchmark::State& state) {
  const auto& model = ensemble();
  const auto rows = static_cast<std::size_t>(state.range(0));
  // feature_count + 1 extra columns, 51, at indices 50 to 100, receive the contributions.
  ruvo::RuvoFrame frame = input_frame<T>(rows, feature_count + 1);
  const auto inputs = range(0, feature_count);
  // range(50, 101) gives the 51 contribution column indices.
  const auto contribs = range(feature_count, 2 * feature_count + 1);
  for (auto _ : state) {
    // Calls the booster directly and passes it the model's base_score.
    model->booster->predict_contrib(frame, 0, inputs, contribs, model->base_score, Tag{});
    benchmark::DoNotOptimize(frame.columns[feature_count].get<T>().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

// Arg sets the row count, which is read back through state.range(0). Each pair times the same
// trees over float and over double cells.
BENCHMARK_TEMPLATE(BM_Predict, float, ruvo::float_tree)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Predict, double, ruvo::double_tree)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Contributions, float, ruvo::float_tree)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Contributions, double, ruvo::double_tree)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
