// Linear booster: missing values, bias rounding, contribution layout, tree-limit error line.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tree_test_util.hpp"
#include "xgb/model_converter.hpp"

namespace ruvo {
namespace {

using namespace test;

// Missing cells are NaN. The expected sums below skip them, so a missing feature adds nothing
// rather than its weight times a value.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// One row per output group, each holding one weight per feature f0 to f2; bias holds one entry per
// group.
const std::vector<std::vector<double>> weights{{0.5, -2.0, 0.25}, {1.5, 3.0, -0.75}};
const std::vector<double> bias{0.125, -1.0};

// Builds a two-group linear model. feature_map names all three features because the converter
// refuses weight rows that weigh more features than feature_map names.
std::shared_ptr<Model> linear(double base_margin = 0.0) {
  pb::Model model;
  model.set_num_output_group(2);
  model.set_base_margin(base_margin);
  for (const auto& row : weights) {
    pb::Weight* weight = model.mutable_linear()->add_weights();
    for (double w : row) weight->add_weight(w);
  }
  for (double b : bias) model.mutable_linear()->add_bias(b);
  for (int f = 0; f < 3; ++f) (*model.mutable_feature_map())[f] = "f" + std::to_string(f);
  return TreeModel::fromProtobuf(model);
}

// Column-major: inputs[f][r] is feature f of row r. Row 0 is (1.0, 2.0, missing), and row 2 has
// only feature 1.
const std::vector<std::vector<double>> inputs{{1.0, nan, -3.0}, {2.0, 0.5, nan}, {nan, 4.0, nan}};

template <typename T>
std::vector<std::vector<T>> typed(const std::vector<std::vector<double>>& columns) {
  std::vector<std::vector<T>> out;
  for (const auto& column : columns) out.emplace_back(column.begin(), column.end());
  return out;
}

template <typename T, typename Tag>
void expect_predictions() {
  // The two columns appended after the three inputs, indices 3 and 4, each receive one output
  // group.
  RuvoFrame frame = frame_of<T>(typed<T>(inputs), 2);
  linear(0.5)->predict(frame, 0, {0, 1, 2}, {3, 4}, Tag{});
  for (int g = 0; g < 2; ++g) {
    for (std::size_t r = 0; r < 3; ++r) {
      // Group 0, row 0: 0.5 + 0.125 + 0.5 × 1.0 − 2.0 × 2.0 = −2.875, and the missing f2 adds
      // nothing.
      double expected = 0.5 + bias[g];
      for (int f = 0; f < 3; ++f)
        if (!std::isnan(inputs[f][r])) expected += weights[g][f] * inputs[f][r];
      EXPECT_NEAR(column<T>(frame, 3 + g)[r], expected, 1e-6) << "group " << g << " row " << r;
    }
  }
}

TEST(LinearBooster, PredictsBaseMarginBiasAndTheNonMissingWeightedSum) {
  expect_predictions<float, float_tree>();
  expect_predictions<double, double_tree>();
}

TEST(LinearBooster, Float64BiasTermKeepsFloat32Precision) {
  // With every input missing, each output is just the base margin plus the group's bias.
  RuvoFrame frame = frame_of<double>({{nan}, {nan}, {nan}}, 2);
  linear(0.1)->predict(frame, 0, {0, 1, 2}, {3, 4}, double_tree{});
  // The float64 output equals 0.1 + 0.125 rounded to float32 and widened, not the exact double
  // sum.
  EXPECT_EQ(column<double>(frame, 3)[0], static_cast<double>(static_cast<float>(0.1 + 0.125)));
  EXPECT_EQ(column<double>(frame, 4)[0], static_cast<double>(static_cast<float>(0.1 - 1.0)));

  pb::Model zero_bias;
  zero_bias.set_base_margin(0.1);
  zero_bias.set_num_output_group(1);
  zero_bias.mutable_linear()->add_weights()->add_weight(1.0);
  zero_bias.mutable_linear()->add_bias(0.0);
  (*zero_bias.mutable_feature_map())[0] = "f0";
  RuvoFrame single = frame_of<double>({{nan}}, 1);
  TreeModel::fromProtobuf(zero_bias)->predict(single, 0, {0}, {1}, double_tree{});
  // 0.10000000149011612 is 0.1 rounded to float32 and widened, so the base margin is rounded even
  // when the bias is zero.
  EXPECT_EQ(column<double>(single, 1)[0], 0.10000000149011612);
}

TEST(LinearBooster, TreeLimitIsLoggedAndIgnored) {
  RuvoFrame frame = frame_of<double>(inputs, 2);
  testing::internal::CaptureStderr();
  linear()->predict(frame, 2, {0, 1, 2}, {3, 4}, double_tree{});
  const std::string log = testing::internal::GetCapturedStderr();
  // The limit shown is what the booster received: the step's limit times the groups.
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  EXPECT_NE(log.find("'num of tree limit' (4) cannot be defined when using a linear booster"),
            std::string::npos)
      << log;
  // Row 0 with base margin 0: the output is the full bias plus the weighted sum, as if no limit
  // had been given.
  EXPECT_EQ(column<double>(frame, 3)[0], 0.125 + 0.5 * 1.0 - 2.0 * 2.0);
}

// Contributions of the model's three features, then of an input the step appended
// (no weight: it contributes 0 even when infinite), then the bias term; per group.
template <typename T, typename Tag>
void expect_contributions() {
  auto columns = typed<T>(inputs);
  columns.push_back({std::numeric_limits<T>::infinity(), T(1), T(-2)});
  // Four inputs and two groups need 2 × (4 + 1) = 10 contribution columns (4 to 13), plus two
  // prediction columns (14 and 15).
  RuvoFrame frame = frame_of<T>(columns, 10 + 2);
  auto model = linear(0.5);
  model->booster->predict_contrib(frame, 0, {0, 1, 2, 3}, range(4, 14), model->base_score, Tag{});
  model->predict(frame, 0, {0, 1, 2, 3}, {14, 15}, Tag{});
  for (int g = 0; g < 2; ++g) {
    for (std::size_t r = 0; r < 3; ++r) {
      double sum = 0;
      for (int f = 0; f < 5; ++f) {
        // Contribution columns run group by group, five per group: the four inputs in step order,
        // then the bias column.
        const T value = column<T>(frame, 4 + g * 5 + f)[r];
        double expected = 0;
        if (f < 3 && !std::isnan(inputs[f][r])) expected = weights[g][f] * inputs[f][r];
        // The bias column also carries the base margin, because a linear model's base_score is its
        // base margin.
        if (f == 4) expected = bias[g] + 0.5;
        EXPECT_NEAR(value, expected, 1e-6) << "group " << g << " feature " << f << " row " << r;
        sum += value;
      }
      EXPECT_NEAR(sum, column<T>(frame, 14 + g)[r], 1e-5);
    }
  }
}

TEST(LinearBooster, ContributionsFollowTheStepsFeatureListAndAddUp) {
  expect_contributions<float, float_tree>();
  expect_contributions<double, double_tree>();
}

TEST(LinearBooster, ContributionCallRejectsAColumnCountOfAnotherLayout) {
  RuvoFrame frame = frame_of<double>(inputs, 6);
  // Six columns fit no layout of three inputs plus one bias column per group.
  EXPECT_THROW(linear()->booster->predict_contrib(frame, 0, {0, 1, 2}, range(3, 9), 0, double_tree{}),
               std::invalid_argument);
}

}  // namespace
}  // namespace ruvo
