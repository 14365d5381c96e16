// Tree-model conversion: feature names, breadth-first layout, boosters, refused messages.
#include "xgb/model_converter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "tree_test_util.hpp"

namespace ruvo {
namespace {

using namespace test;

// A reference dynamic_cast throws std::bad_cast when the booster is not a TreeBooster, so a wrong
// booster kind fails the calling test.
const TreeBooster& tree_booster_of(const Model& model) {
  return dynamic_cast<const TreeBooster&>(*model.booster);
}

// The converted tree of a one-tree model; the model stays alive with the test.
struct OneTree {
  // The message is wrapped in a model with four named features, so splits on features 0 to 3 pass
  // the converter's feature check.
  explicit OneTree(const pb::Tree& message) : model(TreeModel::fromProtobuf(tree_model({message}, 4))) {}
  const Tree* operator->() const { return tree_booster_of(*model).trees.at(0).get(); }
  std::shared_ptr<Model> model;
};

// Record positions of a split's children in the layout; child[1] is the missing child.
std::uint32_t yes_child(const OneTree& tree, std::size_t i) {
  // default_yes means the missing slot child[1] is also the yes child, so the two slots swap
  // roles.
  const bool default_yes = tree->rules<double>()[i].flags & node_flags::default_yes;
  return tree->nodes<double>()[i].child[default_yes ? 1 : 0];
}
std::uint32_t no_child(const OneTree& tree, std::size_t i) {
  // Mirror of yes_child: the no child sits in child[0] exactly when default_yes is set.
  const bool default_yes = tree->rules<double>()[i].flags & node_flags::default_yes;
  return tree->nodes<double>()[i].child[default_yes ? 0 : 1];
}

TEST(ModelConverter, FeatureNamesStandAtTheirKeysWithGapsEmpty) {
  pb::Model model = tree_model({tree_of({leaf(1)})}, 0);
  (*model.mutable_feature_map())[0] = "a";
  (*model.mutable_feature_map())[2] = "c";
  // Key 1 is absent from feature_map, so its slot in the dense name list stays empty.
  EXPECT_EQ(TreeModel::fromProtobuf(model)->feature_names, (std::vector<std::string>{"a", "", "c"}));
}

TEST(ModelConverter, ModelFieldsByBoosterKind) {
  // One named feature, no tree_info and three output groups. Going through the serialized form
  // exercises the byte-string overload.
  pb::Model model = tree_model({tree_of({leaf(1)})}, 1, {}, 3);
  model.set_base_margin(0.25);
  model.set_base_score(0.75);
  auto trees = TreeModel::fromProtobuf(model.SerializeAsString());
  EXPECT_EQ(trees->num_output_group, 3);
  EXPECT_EQ(trees->base_margin, 0.25);
  EXPECT_EQ(trees->base_score, 0.75);
  EXPECT_EQ(trees->booster->getType(), 0);
  EXPECT_TRUE(trees->has_treeshap());
  EXPECT_EQ(dynamic_cast<LinearModel*>(trees.get()), nullptr);

  pb::Model linear;
  linear.set_base_margin(0.25);
  linear.set_base_score(0.75);
  // One bias and one empty weight row, with no named features, is enough for a linear model to
  // convert.
  linear.mutable_linear()->add_bias(0);
  linear.mutable_linear()->add_weights();
  auto converted = TreeModel::fromProtobuf(linear);
  EXPECT_NE(dynamic_cast<LinearModel*>(converted.get()), nullptr);
  EXPECT_EQ(converted->booster->getType(), 1);
  EXPECT_EQ(converted->base_score, 0.25);  // the linear bias term takes the base margin
}

TEST(ModelConverter, SingleLeafTree) {
  const OneTree tree(tree_of({leaf(0.5, 3)}, 0.125));
  ASSERT_EQ(tree->size(), 1u);
  EXPECT_EQ(tree->MaxDepth(), 0);
  // A lone leaf becomes record 0 at depth 0; expected_value comes from tree_of's second argument.
  EXPECT_EQ(tree->nodes<double>()[0].value, 0.5);
  EXPECT_EQ(tree->expected_value, 0.125);
}

// Message order: root, no leaf (value 2), yes split's two leaves (3, 4), yes split.
// Laid out breadth-first by links: root, yes split, no leaf, then 3 and 4.
TEST(ModelConverter, LayoutFollowsLinksBreadthFirstNotMessageOrder) {
  // The arguments are split(feature, value, yes, no, missing). The root's yes child is message
  // node 4 and its no child is message node 1, so node 4 takes layout slot 1.
  const OneTree tree(tree_of({split(0, 0.5, 4, 1, 4), leaf(2), leaf(3), leaf(4),
                                        split(1, 0.5, 2, 3, 3)}));
  const auto& nodes = tree->nodes<double>();
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(yes_child(tree, 0), 1u);
  EXPECT_EQ(no_child(tree, 0), 2u);
  EXPECT_EQ(yes_child(tree, 1), 3u);
  EXPECT_EQ(no_child(tree, 1), 4u);
  EXPECT_EQ(nodes[2].value, 2);
  EXPECT_EQ(nodes[3].value, 3);
  EXPECT_EQ(nodes[4].value, 4);
  // Depth counts split levels: the root, then the yes split, then its leaves.
  EXPECT_EQ(tree->MaxDepth(), 2);
}

TEST(ModelConverter, SameYesAndNoChildIsLaidOutOnce) {
  // Yes, no and missing all name message node 1. It gets one record, and both child slots point to
  // it.
  const OneTree tree(tree_of({split(0, 0.5, 1, 1, 1), leaf(5)}));
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ(tree->nodes<float>()[0].child[0], 1u);
  EXPECT_EQ(tree->nodes<float>()[0].child[1], 1u);
}

TEST(ModelConverter, MissingDirectionFromTheMissingChild) {
  // missing 1 names the yes child, 2 names the no child, and 0 names neither, which is logged. The
  // split's final argument, 77, appears after 'NO' in that log line.
  auto default_yes = [](int missing) {
    testing::internal::CaptureStderr();
    const OneTree tree(
        tree_of({split(0, 0.5, 1, 2, missing, pb::LT, 1, pb::INode::UNSPECIFIED, 77), leaf(1), leaf(2)}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Binary node cannot be made") != std::string::npos, missing == 0) << log;
    if (missing == 0) {
      EXPECT_NE(log.find("[ERROR]"), std::string::npos);
      EXPECT_NE(log.find("'NO' 77\n"), std::string::npos) << log;
    }
    return (tree->rules<double>()[0].flags & node_flags::default_yes) != 0;
  };
  EXPECT_TRUE(default_yes(1));
  EXPECT_FALSE(default_yes(2));
  EXPECT_TRUE(default_yes(0));  // neither child: logged, and the yes child is taken
}

TEST(ModelConverter, NodeWithoutTypeIsLoggedAndScoresZero) {
  pb::Node typeless;
  typeless.set_id(42);
  testing::internal::CaptureStderr();
  // The root sends values below 0.5 to the typeless node and the rest to leaf 3.
  auto model = TreeModel::fromProtobuf(tree_model({tree_of({split(0, 0.5, 1, 2, 1), typeless, leaf(3)})}, 1));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("unknown node type 42"), std::string::npos) << log;
  RuvoFrame frame = frame_of<double>({{0.0, 1.0}}, 1);
  model->predict(frame, 0, {0}, {1}, double_tree{});
  // Row 0 (0.0) reaches the typeless node and scores 0; row 1 (1.0) reaches leaf 3.
  EXPECT_EQ(column<double>(frame, 1), (std::vector<double>{0.0, 3.0}));

  // A typeless root is logged too, and conversion still returns a model rather than throwing.
  pb::Model root_typeless = tree_model({tree_of({typeless})}, 1);
  testing::internal::CaptureStderr();
  model = TreeModel::fromProtobuf(root_typeless);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown node type 42"), std::string::npos);
}

TEST(ModelConverter, TreesBeyondTreeInfoBelongToGroupZero) {
  auto model = TreeModel::fromProtobuf(tree_model({tree_of({leaf(1)}), tree_of({leaf(2)}),
                                                   tree_of({leaf(3)})}, 1, {1}, 2));
  // tree_info names group 1 for the first tree only; the other two trees are filled in as group 0.
  EXPECT_EQ(tree_booster_of(*model).tree_info, (std::vector<std::int32_t>{1, 0, 0}));
}

TEST(ModelConverter, LinearWeightsAreFeatureMajorFloat32) {
  pb::Model model;
  model.set_num_output_group(2);
  pb::LinearBooster* linear = model.mutable_linear();
  for (const auto& row : {std::vector<double>{0.1, 0.2, 0.3}, std::vector<double>{1.1, 1.2, 1.3}}) {
    pb::Weight* weight = linear->add_weights();
    for (double w : row) weight->add_weight(w);
  }
  linear->add_bias(0.5);
  linear->add_bias(-0.5);
  for (int f = 0; f < 3; ++f) (*model.mutable_feature_map())[f] = "f" + std::to_string(f);
  auto converted = TreeModel::fromProtobuf(model);
  const auto& booster = dynamic_cast<const LinearBooster&>(*converted->booster);
  // Weights are stored feature-major at index feature × groups + group: feature 0 of both groups
  // (0.1, 1.1), then feature 1, then feature 2, each rounded to float32.
  EXPECT_EQ(booster.weights, (std::vector<float>{0.1f, 1.1f, 0.2f, 1.2f, 0.3f, 1.3f}));
  EXPECT_EQ(booster.bias, (std::vector<float>{0.5f, -0.5f}));
}

// One refusal case: name becomes the test-name suffix, make builds the message, and message must
// be a substring of the thrown error.
struct BrokenModel {
  const char* name;
  std::function<pb::Model()> make;
  const char* message;
};

pb::Model linear_model(std::vector<std::vector<double>> rows, std::vector<double> bias, int features) {
  pb::Model model;
  model.set_num_output_group(static_cast<int>(bias.size()));
  // mutable_linear() is called up front, so a model with no rows and no bias still has a linear
  // booster, as the LinearWithoutBias case needs.
  model.mutable_linear();
  for (const auto& row : rows) {
    pb::Weight* weight = model.mutable_linear()->add_weights();
    for (double w : row) weight->add_weight(w);
  }
  for (double b : bias) model.mutable_linear()->add_bias(b);
  for (int f = 0; f < features; ++f) (*model.mutable_feature_map())[f] = "f" + std::to_string(f);
  return model;
}

// `depth` splits, each with a leaf as its no child and the next split as its yes child.
pb::Model chain(int depth) {
  std::vector<pb::Node> nodes;
  for (int i = 0; i < depth; ++i) {
    // Split i sits at position 2i. Its no and missing child is the leaf at 2i + 1, and its yes
    // child is at 2i + 2: the next split or, after the last one, the final leaf.
    nodes.push_back(split(0, 0.5, 2 * i + 2, 2 * i + 1, 2 * i + 1));
    nodes.push_back(leaf(i));
  }
  nodes.push_back(leaf(0));
  return tree_model({tree_of(nodes)}, 1);
}

// Every level's two splits both lead to both splits of the next level.
pb::Model diamonds(int levels) {
  // The root's children are the two level-0 splits at positions 1 and 2; level L's splits sit at 1
  // + 2L and 2 + 2L.
  std::vector<pb::Node> nodes{split(0, 0.5, 1, 2, 1)};
  for (int level = 0; level < levels; ++level) {
    // Position of the next level's first split. After the last level it is the first of the two
    // leaves, so diamonds(30) ends with leaves at 61 and 62.
    const int next = 1 + 2 * (level + 1);
    nodes.push_back(split(0, 0.5, next, next + 1, next));
    nodes.push_back(split(0, 0.5, next, next + 1, next));
  }
  nodes.push_back(leaf(1));
  nodes.push_back(leaf(2));
  return tree_model({tree_of(nodes)}, 1);
}

class ModelConverterRefuses : public testing::TestWithParam<BrokenModel> {};

TEST_P(ModelConverterRefuses, WithAnErrorNamingTheFault) {
  // The message goes through serialization, so it is the byte-string entry point, including
  // parsing, that must refuse it.
  const std::string bytes = GetParam().make().SerializeAsString();
  testing::internal::CaptureStderr();
  try {
    TreeModel::fromProtobuf(bytes);
    // Capture is stopped before FAIL, so a capture left open does not swallow the next test's
    // stderr.
    testing::internal::GetCapturedStderr();
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
    EXPECT_NE(log.find(std::string("[ERROR]")), std::string::npos) << log;
    // The refusal must also be logged after an [ERROR] tag, with the same text as the exception.
    EXPECT_NE(log.find(error.what()), std::string::npos) << log;
  }
}

TEST(ModelConverter, TruncatedEntryIsRefused) {
  const std::string bytes = tree_model({tree_of({split(0, 0.5, 1, 2, 1), leaf(1), leaf(2)})}, 1).SerializeAsString();
  testing::internal::CaptureStderr();
  // Dropping the last three bytes leaves a message that fails to parse. It is refused and logged
  // with "does not parse".
  EXPECT_THROW(TreeModel::fromProtobuf(bytes.substr(0, bytes.size() - 3)), std::invalid_argument);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("does not parse"), std::string::npos);
}

// A valid leaf shared by the refusal cases, so each case breaks only the part it names.
const pb::Node fine_leaf = leaf(1);

TEST(ModelConverter, AbsentOutputGroupCountStillHasGroupZero) {
  // An output-group count of 0 is accepted and kept as 0, while trees still go to group 0. The
  // GroupPastTheOneImpliedGroup case shows the count acting as 1 in the checks.
  const auto model = TreeModel::fromProtobuf(tree_model({tree_of({fine_leaf})}, 1, {}, 0));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->num_output_group, 0);
}

// Each case must make fromProtobuf throw std::invalid_argument with its text. The cases cover
// booster kind, tree links and depth, output groups, feature indices and keys, and linear shapes.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelConverterRefuses,
    testing::Values(
        BrokenModel{"NoBooster", [] { return pb::Model(); }, "unknown booster type"},
        BrokenModel{"TreeWithoutNodes", [] { return tree_model({pb::Tree()}, 1); }, "tree 0 has no nodes"},
        BrokenModel{"ChildPastTheEnd",
                    [] { return tree_model({tree_of({split(0, 0.5, 1, 5, 1), fine_leaf})}, 1); },
                    "tree 0 node 0 (id 0) names child position 5 outside the tree's 2 nodes"},
        BrokenModel{"NegativeChild",
                    [] { return tree_model({tree_of({split(0, 0.5, -1, 1, 1), fine_leaf})}, 1); },
                    "names child position -1"},
        BrokenModel{"SelfLoop",
                    [] { return tree_model({tree_of({split(0, 0.5, 0, 1, 1), fine_leaf})}, 1); },
                    "leads back to its ancestor node 0"},
        BrokenModel{"Cycle",
                    [] {
                      // Node 1's no child is position 0, the root, which closes a cycle of two
                      // splits.
                      return tree_model({tree_of({split(0, 0.5, 1, 2, 1), split(0, 0.5, 2, 0, 2), fine_leaf})}, 1);
                    },
                    "node 1 (id 0) leads back to its ancestor node 0"},
        BrokenModel{"TooDeep", [] { return chain(TreeModel::max_tree_depth + 1); }, "deeper than 1024 levels"},
        // A node of two parents would be laid out once per path: 2^30 records here.
        BrokenModel{"SharedLeaf",
                    [] {
                      // Both splits, at positions 1 and 2, name the leaves at 3 and 4. Three named
                      // features let the splits on features 1 and 2 pass.
                      return tree_model({tree_of({split(0, 0.5, 1, 2, 1), split(1, 0.5, 3, 4, 3),
                                                  split(2, 0.5, 3, 4, 4), leaf(5), leaf(6)})},
                                        3);
                    },
                    "tree 0 node 3 (id 0) is reached from two parents, node 2 (id 0) and node 1 (id 0)"},
        BrokenModel{"SharedNodes", [] { return diamonds(30); },
                    "tree 0 node 61 (id 0) is reached from two parents, node 60 (id 0) and node 59 (id 0)"},
        BrokenModel{"TreeInfoLongerThanTrees",
                    [] { return tree_model({tree_of({fine_leaf})}, 1, {0, 0}); },
                    "tree_info has 2 entries for 1 trees"},
        BrokenModel{"GroupPastOutputGroups",
                    [] { return tree_model({tree_of({fine_leaf}), tree_of({fine_leaf})}, 1, {0, 2}, 2); },
                    "tree 1 belongs to output group 2 but the model has 2 output groups"},
        BrokenModel{"GroupPastTheOneImpliedGroup", [] { return tree_model({tree_of({fine_leaf})}, 1, {1}, 0); },
                    "tree 0 belongs to output group 1 but the model has 1 output groups"},
        BrokenModel{"NegativeGroup", [] { return tree_model({tree_of({fine_leaf})}, 1, {-1}); },
                    "negative output group -1"},
        BrokenModel{"SplitFeatureOutsideFeatureList",
                    [] { return tree_model({tree_of({split(2, 0.5, 1, 1, 1), fine_leaf})}, 2); },
                    "tree 0 splits on feature 2 but feature_map names 2 features"},
        // Refused before any per-feature table is sized by it.
        BrokenModel{"LargestSplitFeature",
                    [] { return tree_model({tree_of({split(2147483647, 0.5, 1, 1, 1), fine_leaf})}, 2); },
                    "tree 0 splits on feature 2147483647 but feature_map names 2 features"},
        BrokenModel{"NegativeSplitFeature",
                    [] { return tree_model({tree_of({split(-3, 0.5, 1, 1, 1), fine_leaf})}, 2); },
                    "splits on the negative feature -3"},
        BrokenModel{"NegativeFeatureKey",
                    [] {
                      // feature_map keys are signed, so a negative key reaches the converter and
                      // must be refused.
                      pb::Model model = tree_model({tree_of({fine_leaf})}, 1);
                      (*model.mutable_feature_map())[-2] = "x";
                      return model;
                    },
                    "feature_map has the negative key -2"},
        BrokenModel{"HugeFeatureKey",
                    [] {
                      // A single key this large would leave about two billion unnamed slots in the
                      // dense name list.
                      pb::Model model = tree_model({tree_of({fine_leaf})}, 1);
                      (*model.mutable_feature_map())[2000000000] = "x";
                      return model;
                    },
                    "feature_map key 2000000000 leaves more than 65536 unnamed"},
        BrokenModel{"LinearWithoutBias", [] { return linear_model({}, {}, 0); }, "no bias values"},
        BrokenModel{"LinearRowsUnlikeBias", [] { return linear_model({{1, 2}}, {0, 0}, 2); },
                    "1 weight rows for 2 bias values"},
        BrokenModel{"LinearRagged", [] { return linear_model({{1, 2}, {1}}, {0, 0}, 2); },
                    "linear weight row 1 has 1 entries, row 0 has 2"},
        BrokenModel{"LinearWeightsPastFeatures", [] { return linear_model({{1, 2, 3}}, {0}, 2); },
                    "weighs 3 features but feature_map names 2"}),
    [](const testing::TestParamInfo<BrokenModel>& info) { return info.param.name; });

}  // namespace
}  // namespace ruvo
