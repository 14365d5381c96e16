// TreeSHAP against exact Shapley values by subset enumeration, additivity, groups, limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tree_test_util.hpp"
#include "xgb/model_converter.hpp"

namespace ruvo {
namespace {

using namespace test;

// NaN input for the missing-type test; every comparison with it is false, so only the
// missing-child rule decides its branch.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// E[f(x) | x_S] along the tree: a split on a feature in S follows the row, any
// other split averages its children weighted by cover.
double expectation(const pb::Tree& tree, int position, const std::vector<double>& row, unsigned subset) {
  // Recurses from `position` down to the leaves; `subset` is a bitmask of known features, bit f
  // standing for feature f.
  const pb::Node& node = tree.nodes(position);
  if (!node.has_inode()) return node.lnode().value();
  const pb::INode& split = node.inode();
  if (subset >> split.split_feature() & 1u) {
    // Passing false drops the missing-type codes, so a NaN always takes the missing child, the
    // same choice TreeSHAP makes.
    const bool yes = reference_goes_yes(node, row[split.split_feature()], false);
    return expectation(tree, yes ? split.yes() : split.no(), row, subset);
  }
  // Divides by the parent's own cover, which equals the children's sum only when covers are
  // consistent; for the stump below, (4·1 + 6·(−1)) / 10 = −0.2.
  const double yes_cover = tree.nodes(split.yes()).data_count();
  const double no_cover = tree.nodes(split.no()).data_count();
  return (yes_cover * expectation(tree, split.yes(), row, subset) +
          no_cover * expectation(tree, split.no(), row, subset)) /
         node.data_count();
}

// Exact Shapley values of v(S) = expectation over subset S: phi_i adds the weight
// |S|!(F−|S|−1)!/F! times v(S∪{i}) − v(S) for every S without i. That is 2^F subsets per feature,
// so F must stay small.
std::vector<double> brute_force_shapley(const pb::Tree& tree, const std::vector<double>& row) {
  const int features = static_cast<int>(row.size());
  std::vector<double> factorial(features + 1, 1.0);
  for (int i = 1; i <= features; ++i) factorial[i] = factorial[i - 1] * i;
  std::vector<double> phi(features, 0.0);
  for (int i = 0; i < features; ++i) {
    // The unsigned shift needs fewer than 32 features.
    for (unsigned subset = 0; subset < (1u << features); ++subset) {
      if (subset >> i & 1u) continue;
      const int size = __builtin_popcount(subset);
      // For F = 2 and an empty S, the weight is 0!·1!/2! = 0.5.
      const double weight = factorial[size] * factorial[features - size - 1] / factorial[features];
      phi[i] += weight * (expectation(tree, 0, row, subset | 1u << i) - expectation(tree, 0, row, subset));
    }
  }
  return phi;
}

// 4-byte element types pick the float32 tree tag, all others the float64 one.
template <typename T>
using tag_of = std::conditional_t<sizeof(T) == 4, float_tree, double_tree>;

// Contributions of a model over the given input columns: (F + 1) x groups columns.
template <typename T>
RuvoFrame contributions(const Model& model, const std::vector<std::vector<T>>& columns, int groups,
                        int ntree = 0) {
  // Inputs fill the first F columns; each group then gets F contribution columns followed by its
  // bias column, so with one group the bias sits at column 2F.
  const std::size_t features = columns.size();
  const std::size_t count = (features + 1) * groups;
  RuvoFrame frame = frame_of<T>(columns, count);
  // ntree caps how many trees take part; in the group test below, 2 keeps the first two trees.
  model.booster->predict_contrib(frame, ntree, range(0, features), range(features, features + count),
                                 model.base_score, tag_of<T>{});
  return frame;
}

// Two sibling leaves side by side get the path weights of ExtendPath and the sums of
// UnwoundPathSum to the last bit, lane by lane, on paths with one fractions 0 and 1
// and zero fractions of every size, whatever kind each last element is.
TEST(TreeShap, LeafPairSumsMatchOneLeafAtATime) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> fraction(0.001, 1.0);
  const double last_ones[][2] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
  for (unsigned int depth = 1; depth <= 12; ++depth) {
    ShapWork work(static_cast<int>(depth));
    std::vector<PathElement> parent(depth + 1);
    // The first element is the root entry, with feature −1 and both fractions 1.
    ExtendPath(parent.data(), 0, 1, 1, -1);
    for (unsigned int u = 1; u < depth; ++u)
      ExtendPath(parent.data(), u, fraction(rng), rng() % 2 ? 1.0 : 0.0, static_cast<int>(u));
    for (const auto& last_one : last_ones) {
      const double_pair zero_fraction{fraction(rng), fraction(rng)};
      // Computes both sibling leaves in one pass, each lane with its own zero and one fraction;
      // the lane loop below redoes each leaf alone.
      leaf_pair_sums(parent.data(), depth, zero_fraction, double_pair{last_one[0], last_one[1]}, work);
      for (unsigned int lane = 0; lane < 2; ++lane) {
        // A fresh copy per lane, since ExtendPath writes into the path.
        std::vector<PathElement> path = parent;
        ExtendPath(path.data(), depth, zero_fraction[lane], last_one[lane], static_cast<int>(depth));
        for (unsigned int i = 0; i <= depth; ++i)
          ASSERT_EQ(work.weight[i][lane], path[i].pweight) << "depth " << depth << " i " << i;
        for (unsigned int k = 1; k <= depth; ++k)
          ASSERT_EQ(work.sums[k][lane], UnwoundPathSum(path.data(), depth, k))
              << "depth " << depth << " k " << k << " lane " << lane;
      }
    }
  }
}

TEST(TreeShap, StumpSplitsTheLeafValueFromTheCoverWeightedMean) {
  auto model = TreeModel::fromProtobuf(
      tree_model({tree_of({split(0, 0.5, 1, 2, 1, pb::LT, 10), leaf(1, 4), leaf(-1, 6)}, -0.2)}, 1));
  RuvoFrame frame = contributions<double>(*model, {{0.0, 1.0}}, 1);
  // The leaves 1 (cover 4) and −1 (cover 6) have mean −0.2. Row 0.0 < 0.5 goes yes, giving 1 −
  // (−0.2) = 1.2; row 1.0 goes no, giving −1 − (−0.2) = −0.8; the bias column holds the stored
  // expected value.
  EXPECT_NEAR(column<double>(frame, 1)[0], 1.2, 1e-15);
  EXPECT_NEAR(column<double>(frame, 1)[1], -0.8, 1e-15);
  EXPECT_EQ(column<double>(frame, 2), (std::vector<double>{-0.2, -0.2}));
}

TEST(TreeShap, MatchesExactShapleyValuesOfTheConditionalExpectation) {
  std::mt19937 rng(3);
  constexpr int features = 5;  // the trees use four of them: the fifth gets 0
  for (int t = 0; t < 40; ++t) {
    // These trees draw every missing setting; brute force ignores the codes just as TreeSHAP does.
    const pb::Tree tree = RandomTree(rng, features - 1, 1 + t % 5).tree;
    auto model = TreeModel::fromProtobuf(tree_model({tree}, features));
    const auto columns = random_columns<double>(rng, features, 20);
    RuvoFrame frame = contributions<double>(*model, columns, 1);
    for (std::size_t r = 0; r < 20; ++r) {
      std::vector<double> row;
      // Gathers row r across the columns, since brute_force_shapley takes one row.
      for (const auto& column : columns) row.push_back(column[r]);
      const std::vector<double> expected = brute_force_shapley(tree, row);
      for (int f = 0; f < features; ++f)
        ASSERT_NEAR(column<double>(frame, features + f)[r], expected[f], 1e-12)
            << "tree " << t << " row " << r << " feature " << f;
      // The bias is compared with the stored expected value, not a recomputed mean.
      ASSERT_EQ(column<double>(frame, 2 * features)[r], tree.expected_value());
    }
  }
}

// With each tree's expected value its cover-weighted mean and the base score equal to
// the base margin, a row's contributions to a group add up to its prediction.
template <typename T>
void expect_additivity(double tolerance) {
  std::mt19937 rng(5);
  constexpr int features = 4;
  constexpr int groups = 2;
  std::vector<pb::Tree> trees;
  std::vector<int> tree_info;
  for (int i = 0; i < 30; ++i) {
    // false keeps only the settings that send NaN to the missing child and compare zeros, so
    // prediction and TreeSHAP walk the same branches.
    pb::Tree tree = RandomTree(rng, features, 1 + i % 6, false).tree;
    // With an empty subset no split follows the row, so the zero row is never read and the result
    // is the cover-weighted mean.
    tree.set_expected_value(expectation(tree, 0, std::vector<double>(features), 0));
    trees.push_back(tree);
    // Trees alternate: even indices go to group 0, odd ones to group 1.
    tree_info.push_back(i % groups);
  }
  pb::Model message = tree_model(trees, features, tree_info, groups);
  message.set_base_margin(0.7);
  message.set_base_score(0.7);
  auto model = TreeModel::fromProtobuf(message);
  const auto columns = random_columns<T>(rng, features, 300);
  RuvoFrame frame = contributions<T>(*model, columns, groups, tree_limit_product(0, groups));
  const std::size_t outputs = frame.columns.size();
  // Two prediction columns go after every contribution column, at `outputs` and `outputs + 1`.
  frame.append("p0", frame.columns[0].type);
  frame.append("p1", frame.columns[0].type);
  model->predict(frame, 0, range(0, features), {outputs, outputs + 1}, tag_of<T>{});
  for (std::size_t r = 0; r < 300; ++r) {
    for (int g = 0; g < groups; ++g) {
      double sum = 0;
      // Group g's block starts at F + g(F+1), and k = F is its bias; with F = 4, group 1 spans
      // columns 9 to 13.
      for (int k = 0; k <= features; ++k) sum += column<T>(frame, features + g * (features + 1) + k)[r];
      ASSERT_NEAR(sum, column<T>(frame, outputs + g)[r], tolerance) << "row " << r << " group " << g;
    }
  }
}

TEST(TreeShap, ContributionsAddUpToThePredictionFloat64) { expect_additivity<double>(1e-12); }
// Float32 rounding builds up over 30 trees, hence the looser bound.
TEST(TreeShap, ContributionsAddUpToThePredictionFloat32) { expect_additivity<float>(1e-4); }

// NaN as zero and zero as missing apply to predictions only: TreeSHAP sends a NaN to
// the missing child and compares a zero.
TEST(TreeShap, MissingTypeCodesAreNotApplied) {
  // The missing child is 2 (no). TreeSHAP sends NaN there, giving −1 − (−0.2) = −0.8, where a
  // NaN-as-zero prediction would go yes. It compares zero as 0 < 0.5 and goes yes, giving 1.2,
  // where a zero-as-NaN prediction would go no.
  for (auto missing_type : {pb::INode::TREAT_NAN_AS_ZERO, pb::INode::TREAT_ZERO_AS_NAN}) {
    auto model = TreeModel::fromProtobuf(tree_model(
        {tree_of({split(0, 0.5, 1, 2, 2, pb::LT, 10, missing_type), leaf(1, 4), leaf(-1, 6)})}, 1));
    RuvoFrame frame = contributions<double>(*model, {{nan, 0.0}}, 1);
    EXPECT_NEAR(column<double>(frame, 1)[0], -0.8, 1e-15) << missing_type;
    EXPECT_NEAR(column<double>(frame, 1)[1], 1.2, 1e-15) << missing_type;
  }
}

// Trees 0 and 2 add to group 0, tree 1 to group 1; the base goes into both bias terms.
TEST(TreeShap, GroupsTakeTheirOwnTreesAndTheLimitCountsTrees) {
  // Each tree has two leaves of cover 1, so its cover-weighted mean is 0 while its stored expected
  // value differs. The contributions are therefore the leaf values themselves, and each bias is 10
  // plus the stored values of that group's trees.
  pb::Model message = tree_model({tree_of({split(0, 0.5, 1, 2, 1, pb::LT, 2), leaf(1, 1), leaf(-1, 1)}, 0.5),
                                  tree_of({split(1, 0.5, 1, 2, 1, pb::LT, 2), leaf(3, 1), leaf(-3, 1)}, 0.25),
                                  tree_of({split(1, 0.5, 1, 2, 1, pb::LT, 2), leaf(2, 1), leaf(-2, 1)}, 0.125)},
                                 2, {0, 1, 0}, 2);
  message.set_base_score(10);
  auto model = TreeModel::fromProtobuf(message);
  RuvoFrame all = contributions<double>(*model, {{0.0}, {1.0}}, 2);
  std::vector<double> row;
  // Columns 2 to 4 are group 0's f0, f1 and bias, and 5 to 7 are group 1's. f0 = 0 goes yes in
  // tree 0 (1), and f1 = 1 goes no in trees 1 and 2 (−3, −2); group 0's bias is 10 + 0.5 + 0.125.
  for (std::size_t c = 2; c < 8; ++c) row.push_back(column<double>(all, c)[0]);
  EXPECT_EQ(row, (std::vector<double>{1, -2, 10.625, 0, -3, 10.25}));

  // A limit of 2 drops tree 2: group 0 loses its f1 term and 0.125 of its bias.
  RuvoFrame limited = contributions<double>(*model, {{0.0}, {1.0}}, 2, 2);
  row.clear();
  for (std::size_t c = 2; c < 8; ++c) row.push_back(column<double>(limited, c)[0]);
  EXPECT_EQ(row, (std::vector<double>{1, 0, 10.5, 0, -3, 10.25}));
}

TEST(TreeShap, SingleLeafTreeGivesOnlyItsExpectedValue) {
  // A single leaf of value 4 has no splits, so nothing goes to f0 and the bias is the stored 1.5,
  // not the leaf value.
  auto model = TreeModel::fromProtobuf(tree_model({tree_of({leaf(4, 3)}, 1.5)}, 1));
  RuvoFrame frame = contributions<float>(*model, {{1.0f}}, 1);
  EXPECT_EQ(column<float>(frame, 1)[0], 0.0f);
  EXPECT_EQ(column<float>(frame, 2)[0], 1.5f);
}

TEST(TreeShap, Float32AndFloat64AgreeUpToFloat32Rounding) {
  std::mt19937 rng(9);
  constexpr int features = 4;
  std::vector<pb::Tree> trees;
  for (int i = 0; i < 20; ++i) trees.push_back(RandomTree(rng, features, 6).tree);
  auto model = TreeModel::fromProtobuf(tree_model(trees, features));
  const auto columns = random_columns<double>(rng, features, 100);
  std::vector<std::vector<float>> narrow;
  // Each input is rounded to float32 once; both runs use the same model.
  for (const auto& column : columns) narrow.emplace_back(column.begin(), column.end());
  RuvoFrame wide_frame = contributions<double>(*model, columns, 1);
  RuvoFrame narrow_frame = contributions<float>(*model, narrow, 1);
  // Starts at F to skip the input columns and compare every contribution and bias column.
  for (std::size_t c = features; c < wide_frame.columns.size(); ++c)
    for (std::size_t r = 0; r < 100; ++r)
      ASSERT_NEAR(column<float>(narrow_frame, c)[r], column<double>(wide_frame, c)[r], 1e-5);
}

}  // namespace
}  // namespace ruvo
