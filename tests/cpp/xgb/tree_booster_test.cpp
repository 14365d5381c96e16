// Tree prediction: split rules in both element types, tree limits, groups, random ensembles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tree_test_util.hpp"
#include "xgb/model_converter.hpp"

namespace ruvo {
namespace {

using namespace test;

// Infinities and NaN appear in the tables below both as split values and as inputs.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// type and missing_type are raw SplitType and MissingType numbers, so out-of-range values can be
// tested. missing_yes makes the yes child the missing child.
struct SplitCase {
  const char* name;
  int type;
  int missing_type;
  bool missing_yes;
  double split_value;
  double x;
  bool yes_float;  // expected branch for float32 columns
  // Expected branch for float64 columns. It differs from yes_float only where float32 rounding
  // changes the comparison.
  bool yes_double;
};

class SplitRule : public testing::TestWithParam<SplitCase> {};

template <typename T>
bool takes_yes(const SplitCase& c) {
  // Missing child 1 is the yes leaf and 2 is the no leaf.
  const int missing = c.missing_yes ? 1 : 2;
  pb::Model model = tree_model({tree_of({split(0, c.split_value, 1, 2, missing,
                                               static_cast<pb::SplitType>(c.type), 1,
                                               static_cast<pb::INode::MissingType>(c.missing_type)),
                                         leaf(1), leaf(2)})},
                               1);
  auto converted = TreeModel::fromProtobuf(model);
  // The single input cell is converted to T, so a float32 run sees x already rounded.
  RuvoFrame frame = frame_of<T>({{static_cast<T>(c.x)}}, 1);
  // The tag is float_tree for a 4-byte T and double_tree otherwise. A tag that does not match the
  // column type is refused, as WrongElementType shows.
  converted->predict(frame, 0, {0}, {1}, std::conditional_t<sizeof(T) == 4, float_tree, double_tree>{});
  const T value = column<T>(frame, 1)[0];
  // Any value other than 1 or 2 means the prediction did not come from exactly one of the two
  // leaves.
  EXPECT_TRUE(value == 1 || value == 2) << value;
  return value == 1;
}

TEST_P(SplitRule, ChoosesTheBranch) {
  EXPECT_EQ(takes_yes<float>(GetParam()), GetParam().yes_float);
  EXPECT_EQ(takes_yes<double>(GetParam()), GetParam().yes_double);
}

// LeFloatOnlyAfterRounding compares 0.1 with 0.1 rounded to float32 and widened: equal in float32,
// larger in float64. LeSplitOverflowsFloat's 1e300 split becomes infinity in float32, so x = inf
// goes yes only there. A NaN split fails every comparison and goes no. Missing types 0 and 3, and
// out-of-range 7, send NaN to the missing child. Type 1 compares NaN as zero, and type 2 also
// sends ±0 to the missing child.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitRule,
    testing::Values(
        SplitCase{"LtBelow", pb::LT, 0, false, 0.5, 0.25, true, true},
        SplitCase{"LtEqual", pb::LT, 0, true, 0.5, 0.5, false, false},
        SplitCase{"GtEqual", pb::GT, 0, true, 0.5, 0.5, false, false},
        SplitCase{"GtAbove", pb::GT, 0, false, 0.5, 0.75, true, true},
        SplitCase{"LeEqual", pb::LE, 0, false, 0.5, 0.5, true, true},
        SplitCase{"LeAbove", pb::LE, 0, true, 0.5, 0.75, false, false},
        SplitCase{"GeEqual", pb::GE, 0, false, 0.5, 0.5, true, true},
        SplitCase{"GeBelow", pb::GE, 0, true, 0.5, 0.25, false, false},
        SplitCase{"EqEqual", pb::EQ, 0, false, 0.5, 0.5, true, true},
        SplitCase{"EqOther", pb::EQ, 0, true, 0.5, 0.25, false, false},
        SplitCase{"UnknownTypeIsLt", 0, 0, true, 0.5, 0.5, false, false},
        SplitCase{"OutOfRangeTypeIsLt", 9, 0, false, 0.5, 0.25, true, true},
        // The split value is rounded to float32 before a float32 comparison.
        SplitCase{"LeRoundedSplit", pb::LE, 0, false, 0.1, 0.1, true, true},
        SplitCase{"LtRoundedSplit", pb::LT, 0, true, 0.1, 0.1, false, false},
        SplitCase{"LeFloatOnlyAfterRounding", pb::LE, 0, false, 0.1, 0.10000000149011612, true, false},
        SplitCase{"LeSplitOverflowsFloat", pb::LE, 0, false, 1e300, inf, true, false},
        SplitCase{"LeInfinity", pb::LE, 0, false, inf, inf, true, true},
        SplitCase{"GtInfinity", pb::GT, 0, true, inf, inf, false, false},
        SplitCase{"LeMinusInfinity", pb::LE, 0, false, -inf, -inf, true, true},
        SplitCase{"LeMinusInfinityAbove", pb::LE, 0, true, -inf, -1e30, false, false},
        SplitCase{"LeZeroNegativeZero", pb::LE, 0, false, 0.0, -0.0, true, true},
        SplitCase{"LtNegativeZeroSplit", pb::LT, 0, true, -0.0, 0.0, false, false},
        SplitCase{"NanSplitLt", pb::LT, 0, true, nan, 1, false, false},
        SplitCase{"NanSplitLe", pb::LE, 0, true, nan, 1, false, false},
        SplitCase{"NanSplitGe", pb::GE, 0, true, nan, 1, false, false},
        SplitCase{"NanSplitEq", pb::EQ, 0, true, nan, 1, false, false},
        SplitCase{"NanToDefaultYes", pb::LT, 0, true, 0.5, nan, true, true},
        SplitCase{"NanToDefaultNo", pb::LE, 0, false, 0.5, nan, false, false},
        SplitCase{"NanNoChangeDefault", pb::GE, 3, true, 0.5, nan, true, true},
        SplitCase{"NanOutOfRangeMissingType", pb::LT, 7, false, 0.5, nan, false, false},
        SplitCase{"NanAsZeroCompared", pb::LT, 1, false, 0.5, nan, true, true},
        SplitCase{"NanAsZeroComparedNo", pb::GT, 1, true, 0.5, nan, false, false},
        SplitCase{"NanWithZeroAsNan", pb::LT, 2, false, 0.5, nan, false, false},
        SplitCase{"ZeroAsNan", pb::LT, 2, false, 0.5, 0.0, false, false},
        SplitCase{"NegativeZeroAsNan", pb::GE, 2, true, 0.5, -0.0, true, true},
        SplitCase{"ZeroComparedOtherwise", pb::LT, 0, false, 0.5, 0.0, true, true},
        SplitCase{"ZeroComparedWithNanAsZero", pb::LT, 1, false, 0.5, -0.0, true, true}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// Every comparison, either missing child and each missing type, on thresholds and
// values at the edges of both element types, against the rules read off the message.
template <typename T>
void expect_edge_values_follow_the_rules() {
  // Seventeen edge values serve both as thresholds and as the input column: the largest double and
  // float, the smallest float denormal, signed zeros, 0.1 and others.
  const double max = std::numeric_limits<double>::max();
  const double float_max = std::numeric_limits<float>::max();
  const double tiny = std::numeric_limits<float>::denorm_min();
  const std::vector<double> edges{nan, inf, -inf, 0.0, -0.0, max, -max, float_max, -float_max,
                                  1e300, -1e300, tiny, -tiny, 0.1, -0.1, 0.5, 1.0};
  std::vector<T> values;
  // The whole list becomes one input column of T, one row per edge value.
  for (double edge : edges) values.push_back(static_cast<T>(edge));
  // Split types 0 to 6, missing types 0 to 3, both missing children and every threshold give 7 × 4
  // × 2 × 17 = 952 one-split models.
  for (int type = 0; type <= 6; ++type) {
    for (int missing_type = 0; missing_type <= 3; ++missing_type) {
      for (int missing = 1; missing <= 2; ++missing) {
        for (double threshold : edges) {
          const pb::Tree tree = tree_of({split(0, threshold, 1, 2, missing, static_cast<pb::SplitType>(type), 1,
                                               static_cast<pb::INode::MissingType>(missing_type)),
                                         leaf(1), leaf(2)});
          auto model = TreeModel::fromProtobuf(tree_model({tree}, 1));
          RuvoFrame frame = frame_of<T>({values}, 1);
          model->predict(frame, 0, {0}, {1}, std::conditional_t<sizeof(T) == 4, float_tree, double_tree>{});
          for (std::size_t r = 0; r < values.size(); ++r) {
            // reference_goes_yes judges the value against the message node rather than the
            // converted records. ASSERT_EQ stops at the first mismatch.
            const T expected = reference_goes_yes(tree.nodes(0), values[r]) ? 1 : 2;
            ASSERT_EQ(column<T>(frame, 1)[r], expected)
                << "type " << type << " missing type " << missing_type << " missing child " << missing
                << " threshold " << threshold << " x " << values[r];
          }
        }
      }
    }
  }
}

TEST(SplitRule, EdgeValuesFollowTheRulesFloat32) { expect_edge_values_follow_the_rules<float>(); }
TEST(SplitRule, EdgeValuesFollowTheRulesFloat64) { expect_edge_values_follow_the_rules<double>(); }

// Eight one-leaf trees worth 1, 2, 4, ... 128, alternating between two groups.
struct LimitCase {
  // limit is the per-step tree limit; group0 and group1 are the expected sums of the two output
  // columns.
  int limit;
  double group0;
  double group1;
};

class TreeLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(TreeLimit, UsesTheFirstTreesOfTheLimitTimesGroups) {
  std::vector<pb::Tree> trees;
  for (int i = 0; i < 8; ++i) trees.push_back(tree_of({leaf(std::ldexp(1.0, i))}));
  // Even trees (1, 4, 16, 64) go to group 0 and odd trees (2, 8, 32, 128) to group 1, so all eight
  // trees give 85 and 170.
  auto model = TreeModel::fromProtobuf(tree_model(trees, 1, {0, 1, 0, 1, 0, 1, 0, 1}, 2));
  RuvoFrame frame = frame_of<double>({{0.0}}, 2);
  // Limit L uses the first L × 2 trees. Limit 1 gives 1 and 2; limit 3 gives 1 + 4 + 16 = 21 and 2
  // + 8 + 32 = 42. Limits of 4 and more, 0, and negatives use all eight.
  model->predict(frame, GetParam().limit, {0}, {1, 2}, double_tree{});
  EXPECT_EQ(column<double>(frame, 1)[0], GetParam().group0);
  EXPECT_EQ(column<double>(frame, 2)[0], GetParam().group1);
}

INSTANTIATE_TEST_SUITE_P(Table, TreeLimit,
                         testing::Values(LimitCase{0, 85, 170}, LimitCase{-1, 85, 170},
                                         LimitCase{5, 85, 170}, LimitCase{1, 1, 2},
                                         LimitCase{3, 21, 42}, LimitCase{4, 85, 170},
                                         LimitCase{std::numeric_limits<int>::max(), 85, 170},
                                         LimitCase{std::numeric_limits<int>::min(), 85, 170}));

TEST(TreeLimitProduct, SaturatesInsteadOfOverflowing) {
  // Multiplies the step's limit by the group count, clamping to int's range instead of wrapping; a
  // zero count gives 0.
  EXPECT_EQ(tree_limit_product(3, 2), 6);
  EXPECT_EQ(tree_limit_product(std::numeric_limits<int>::max(), 2), std::numeric_limits<int>::max());
  EXPECT_EQ(tree_limit_product(std::numeric_limits<int>::min(), 3), std::numeric_limits<int>::min());
  EXPECT_EQ(tree_limit_product(5, 0), 0);
}

// Rows in several blocks, the last one partial; or so few that trees are walked side by side.
template <typename T>
void expect_ensemble_matches_walker(unsigned seed, std::size_t rows) {
  // Fixed seeds keep the random trees and columns the same on every run, so failures reproduce.
  std::mt19937 rng(seed);
  constexpr int features = 6;
  constexpr int groups = 3;
  std::vector<pb::Tree> trees;
  std::vector<int> tree_info;
  // 43 trees spread over three groups by i % 3, giving groups of 15, 14 and 14 trees.
  for (int i = 0; i < 43; ++i) {
    trees.push_back(RandomTree(rng, features - 1, 1 + i % 7).tree);
    tree_info.push_back(i % groups);
  }
  // All six input columns are named in feature_map and are passed to predict.
  pb::Model message = tree_model(trees, features, tree_info, groups);
  message.set_base_margin(0.3);
  auto model = TreeModel::fromProtobuf(message);
  const auto columns = random_columns<T>(rng, features, rows);
  RuvoFrame frame = frame_of<T>(columns, groups);
  model->predict(frame, 0, range(0, features), range(features, features + groups),
                 std::conditional_t<sizeof(T) == 4, float_tree, double_tree>{});
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<T> row;
    for (const auto& column : columns) row.push_back(column[r]);
    std::vector<T> sums(groups, T(0));
    for (std::size_t i = 0; i < trees.size(); ++i)
      sums[tree_info[i]] += static_cast<T>(reference_leaf(trees[i], row));
    for (int g = 0; g < groups; ++g) {
      // The base margin is added in double to the group's T sum, and the result is rounded back to
      // T.
      const T expected = static_cast<T>(static_cast<double>(sums[g]) + 0.3);
      ASSERT_EQ(column<T>(frame, features + g)[r], expected) << "row " << r << " group " << g;
    }
  }
}

TEST(TreeBooster, RandomEnsembleMatchesWalkerFloat32) { expect_ensemble_matches_walker<float>(7, 1000); }
TEST(TreeBooster, RandomEnsembleMatchesWalkerFloat64) { expect_ensemble_matches_walker<double>(11, 1000); }
TEST(TreeBooster, FewRowsMatchWalkerFloat32) { expect_ensemble_matches_walker<float>(13, 15); }
TEST(TreeBooster, FewRowsMatchWalkerFloat64) { expect_ensemble_matches_walker<double>(17, 1); }

// Archives cannot hold such a tree (the converter refuses it), but a booster built
// directly can, and must still score it.
TEST(TreeBooster, NodeReachedFromTwoSplitsScoresFewAndManyRows) {
  // A split record holds its threshold in value and the layout positions of its yes and no
  // children.
  auto split_record = [](double value, std::uint32_t yes, std::uint32_t no) {
    TreeRecord record;
    record.leaf = false;
    record.value = value;
    record.cover = 1;
    record.yes = yes;
    record.no = no;
    return record;
  };
  // A leaf record: only value and cover are set, and the rest keep TreeRecord's defaults.
  auto leaf_record = [](double value) {
    TreeRecord record;
    record.value = value;
    record.cover = 1;
    return record;
  };
  std::vector<std::unique_ptr<Tree>> trees;
  // Node 2 is the yes child of node 1 and the no child of node 0.
  trees.push_back(std::make_unique<Tree>(
      std::vector<TreeRecord>{split_record(0.5, 1, 2), split_record(0.25, 2, 3), leaf_record(10), leaf_record(20)}, 0));
  // Built without the converter, so the shared node is not refused; tree_info {0} puts the tree in
  // group 0.
  const TreeBooster booster(trees, {0});
  // With yes taken below the threshold: 0.1 goes yes, then yes to node 2 (10); 0.3 goes yes, then
  // no to node 3 (20); 0.7 goes no, straight to node 2 (10).
  const std::vector<double> inputs{0.1, 0.3, 0.7}, expected{10, 20, 10};
  // A small and a large row count, so both the few-rows and the many-rows paths meet the shared
  // node.
  for (const std::size_t rows : {std::size_t{3}, std::size_t{300}}) {
    std::vector<double> cells, out(rows, 0);
    for (std::size_t r = 0; r < rows; ++r) cells.push_back(inputs[r % 3]);
    const double* columns[] = {cells.data()};
    double* outputs[] = {out.data()};
    // predict_ takes raw column pointers: one input column of rows cells and one output column,
    // which starts at zero.
    booster.predict_(FeatureColumns<double>{columns, 1, rows}, OutputColumns<double>{outputs, 1}, 0);
    for (std::size_t r = 0; r < rows; ++r) ASSERT_EQ(out[r], expected[r % 3]) << "row " << r;
  }
}

TEST(TreeBooster, LeafValuesRoundToFloat32BeforeTheyAreAdded) {
  auto model = TreeModel::fromProtobuf(
      tree_model({tree_of({leaf(0.1)}), tree_of({leaf(0.2)}), tree_of({leaf(1e-9)})}, 1));
  RuvoFrame frame = frame_of<float>({{0.0f}}, 1);
  model->predict(frame, 0, {0}, {1}, float_tree{});
  // Each leaf is rounded to float32 before the float additions. 1e-9f is below half a float32 step
  // near 0.3, so it vanishes from the sum.
  EXPECT_EQ(column<float>(frame, 1)[0], 0.1f + 0.2f + 1e-9f);
}

TEST(TreeBooster, OutputsAddToWhatTheColumnsHold) {
  auto model = TreeModel::fromProtobuf(tree_model({tree_of({leaf(2)})}, 1));
  // No output columns are appended: column 1 already holds 5.0 and receives the leaf's 2.
  RuvoFrame frame = frame_of<double>({{0.0}, {5.0}});
  model->predict(frame, 0, {0}, {1}, double_tree{});
  // The prediction is added to the existing cell, 5 + 2 = 7, not written over it.
  EXPECT_EQ(column<double>(frame, 1)[0], 7.0);
}

struct MisuseCase {
  const char* name;
  std::function<void()> call;
  const char* message;
};

class BoosterMisuse : public testing::TestWithParam<MisuseCase> {};

// Only std::invalid_argument is caught; any other exception escapes and fails the test.
TEST_P(BoosterMisuse, FailsWithoutTouchingMemoryOutsideTheColumns) {
  try {
    GetParam().call();
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
  }
}

// Two named features and a split on feature 1, so at least two input columns are needed.
std::shared_ptr<Model> stump_on_feature_one() {
  return TreeModel::fromProtobuf(
      tree_model({tree_of({split(1, 0.5, 1, 2, 1), leaf(1), leaf(2)})}, 2, {0}, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoosterMisuse,
    testing::Values(
        MisuseCase{"TooFewInputs",
                   [] {
                     // Only one input column, while the tree reads feature 1.
                     RuvoFrame frame = frame_of<double>({{1.0}}, 1);
                     stump_on_feature_one()->predict(frame, 0, {0}, {1}, double_tree{});
                   },
                   "the trees split on feature 1 but only 1 input columns were given"},
        MisuseCase{"GroupWithoutOutput",
                   [] {
                     // tree_info puts the only tree in group 1 of two, but only one output column
                     // is given.
                     auto model = TreeModel::fromProtobuf(tree_model({tree_of({leaf(1)})}, 1, {1}, 2));
                     RuvoFrame frame = frame_of<double>({{1.0}}, 1);
                     model->predict(frame, 0, {0}, {1}, double_tree{});
                   },
                   "tree 0 adds to output group 1 but only 1 output columns were given"},
        MisuseCase{"ContributionColumnsNotAMultiple",
                   [] {
                     // Two inputs plus the bias column make three contribution columns per group,
                     // so four columns are refused.
                     RuvoFrame frame = frame_of<double>({{1.0}, {1.0}}, 4);
                     stump_on_feature_one()->booster->predict_contrib(frame, 0, {0, 1}, {2, 3, 4, 5}, 0,
                                                                      double_tree{});
                   },
                   "need a positive multiple of 3 columns, not 4"},
        MisuseCase{"WrongElementType",
                   [] {
                     // The columns hold doubles, but float_tree asks for float32.
                     RuvoFrame frame = frame_of<double>({{1.0}, {1.0}}, 1);
                     stump_on_feature_one()->predict(frame, 0, {0, 1}, {2}, float_tree{});
                   },
                   "column 0 holds float64 cells, not float32"},
        MisuseCase{"ColumnOutsideFrame",
                   [] {
                     // The frame has three columns, two inputs and one output, so index 9 is out
                     // of range.
                     RuvoFrame frame = frame_of<double>({{1.0}, {1.0}}, 1);
                     stump_on_feature_one()->predict(frame, 0, {0, 1}, {9}, double_tree{});
                   },
                   "column index 9 is outside the frame's 3 columns"},
        MisuseCase{"ShortColumn",
                   [] {
                     RuvoFrame frame = frame_of<double>({{1.0, 2.0}, {1.0, 2.0}}, 1);
                     // Shrinking column 1 to one cell leaves it shorter than the frame's two rows.
                     frame.columns[1].get<double>().resize(1);
                     stump_on_feature_one()->predict(frame, 0, {0, 1}, {2}, double_tree{});
                   },
                   "column 1 holds fewer cells than the 2 rows of the frame"}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ruvo
