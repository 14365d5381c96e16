// The XGBoost and LightGBM steps: contribution names, load checks, predictions and contribution columns.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../xgb/tree_test_util.hpp"
#include "step_rig.hpp"
#include "transform/transform_xgb.hpp"

namespace ruvo {
namespace {

using testing::Cells;
using testing::StepRig;
using test::leaf;
using test::split;
using test::tree_of;
namespace pb = spec::TreeEnsembleModel;

// Archive entry name under which build stores the model bytes; model_step points both op kinds at
// it, so the two must agree for a load to find the model.
constexpr const char* entry = "model.pb";

// Feature index f is bound to names[f], so names order fixes which column a split on feature f
// reads; tree_info gives the output group of each tree in order, and groups sets num_output_group,
// where 0 reaches the loader as an absent count.
pb::Model named_model(const std::vector<pb::Tree>& trees, const std::vector<std::string>& names,
                      const std::vector<int>& tree_info = {}, int groups = 1) {
  pb::Model model;
  model.set_num_output_group(groups);
  for (const pb::Tree& tree : trees) *model.mutable_tree()->add_trees() = tree;
  for (int group : tree_info) model.mutable_tree()->add_tree_info(group);
  for (std::size_t f = 0; f < names.size(); ++f) (*model.mutable_feature_map())[static_cast<int>(f)] = names[f];
  return model;
}

// A stump on feature 0 (x < 0.5 goes yes): covers 8, 3 and 5, leaves 1 and -1; its
// expected value -0.25 is the cover-weighted mean of the leaves.
pb::Tree stump() {
  // Expected value as the cover-weighted mean: (3 * 1 + 5 * -1) / 8 = -2 / 8 = -0.25.
  return tree_of({split(0, 0.5, 1, 2, 2, pb::LT, 8), leaf(1, 3), leaf(-1, 5)}, -0.25);
}

// Each inner vector of weights becomes one Weight message in order, bias values are appended in
// order, and features are named by index as in named_model.
pb::Model linear_model(const std::vector<std::vector<double>>& weights, const std::vector<double>& bias,
                       const std::vector<std::string>& names, int groups, double base_margin) {
  pb::Model model;
  model.set_num_output_group(groups);
  model.set_base_margin(base_margin);
  for (const auto& row : weights) {
    pb::Weight* weight = model.mutable_linear()->add_weights();
    for (double w : row) weight->add_weight(w);
  }
  for (double b : bias) model.mutable_linear()->add_bias(b);
  for (std::size_t f = 0; f < names.size(); ++f) (*model.mutable_feature_map())[static_cast<int>(f)] = names[f];
  return model;
}

// A template because xgb_op and lgbm_op are separate message types with the same two setters.
template <typename Op>
void point_at_entry(Op* op, int limit) {
  op->set_num_tree_limit(limit);
  op->set_file_name(entry);
}

// kind 31 fills xgb_op and any other value lgbm_op; limit 0 is passed through unchanged, and the
// tree-limit test shows 0 scoring every tree.
spec::Transformation model_step(int kind, const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs, int limit = 0) {
  spec::Transformation step;
  for (const auto& name : inputs) step.add_inputs(name);
  for (const auto& name : outputs) step.add_outputs(name);
  if (kind == 31) {
    point_at_entry(step.mutable_xgb_op(), limit);
  } else {
    point_at_entry(step.mutable_lgbm_op(), limit);
  }
  return step;
}

// Builds through the factory with the model under `entry`; ERROR lines go to rig.log.
std::unique_ptr<Transformbase> build(StepRig& rig, const spec::Transformation& step, const std::string& model_bytes,
                                     const ProducerMap& producers = {}, const std::set<std::string>& transformed = {}) {
  // The model bytes sit under entry, the only file the archive holds.
  const ArchiveFiles files{{entry, model_bytes}};
  ::testing::internal::CaptureStderr();
  try {
    auto transform = trans_gene(step, files, rig.column_map, "", producers, transformed, {}, nullptr);
    // stderr is read back on both paths so the capture is always ended and rig.log holds the ERROR
    // lines whether the load returns or throws; the catch rethrows so tests still see the
    // exception.
    rig.log = ::testing::internal::GetCapturedStderr();
    return transform;
  } catch (...) {
    rig.log = ::testing::internal::GetCapturedStderr();
    throw;
  }
}

std::unique_ptr<Transformbase> build(StepRig& rig, const spec::Transformation& step, const pb::Model& model,
                                     const ProducerMap& producers = {}, const std::set<std::string>& transformed = {}) {
  // Serializes the message and defers to the byte overload, which lets load tests pass unparseable
  // bytes directly.
  return build(rig, step, model.SerializeAsString(), producers, transformed);
}

// Besides collecting names in order, checks that every entry carries flags ShapleyTransform{1, 0},
// reporting the offending name on a mismatch.
std::vector<std::string> names_of(const ContribEntries& entries) {
  std::vector<std::string> names;
  for (const auto& [name, flags] : entries) {
    EXPECT_EQ(flags, (ShapleyTransform{1, 0})) << name;
    names.push_back(name);
  }
  return names;
}

// ---- Contribution names ----

struct NamesCase {
  std::string label;
  std::vector<std::string> features;
  std::vector<std::string> outputs;
  int groups;
  std::vector<std::string> expected;
};

// Lets gtest print a failing parameter by its label instead of as raw bytes.
void PrintTo(const NamesCase& c, std::ostream* out) { *out << c.label; }

// Producers: lx = log(x) in group 0; sx = sum(x, y); gx = log(x) in group 1; tx =
// log(x), listed as transformed; ax = log(lx), a chain of two.
class TreeModelContribNames : public ::testing::TestWithParam<NamesCase> {
 protected:
  // A producer step with only group and inputs; the map key supplies the name it produces, so no
  // outputs are set.
  static spec::Transformation producer(const std::vector<std::string>& inputs, int group_id) {
    spec::Transformation step;
    step.set_group_id(group_id);
    for (const auto& name : inputs) step.add_inputs(name);
    return step;
  }
  // These members are declared before producers, which stores their addresses; declaration order
  // fixes initialization order, so moving them below would store pointers to unbuilt objects.
  const spec::Transformation log_x = producer({"x"}, 0), sum_xy = producer({"x", "y"}, 0),
                             other_group = producer({"x"}, 1), log_lx = producer({"lx"}, 0);
  // tx reuses log_x, so it would lead back to x; only its place in transformed stops the walk at
  // tx.
  const ProducerMap producers{{"lx", &log_x}, {"sx", &sum_xy}, {"gx", &other_group}, {"tx", &log_x},
                              {"ax", &log_lx}};
  const std::set<std::string> transformed{"tx"};
};

TEST_P(TreeModelContribNames, NamesEachGroupsFeaturesThenItsBias) {
  const NamesCase& c = GetParam();
  spec::Transformation step;
  // The step is default-built, so its group id is the protobuf default 0; gx's producer in group 1
  // differs from it and ends that walk.
  EXPECT_EQ(get_pred_contrib_names(step, {}, c.outputs, c.features, producers, transformed, c.groups), c.expected);
}

// With one group and two outputs only p0 is named; lx leads to x in one step and ax in two (ax
// from lx from x), so both become contrib_x; sx has two inputs, gx another group and tx is
// transformed, so each keeps its own name.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeModelContribNames,
    ::testing::Values(
        NamesCase{"OneGroup", {"f0", "f1"}, {"p"}, 1, {"contrib_f0\tp", "contrib_f1\tp", "contrib_bias\tp"}},
        NamesCase{"TwoGroups", {"f0", "f1"}, {"p0", "p1"}, 2,
                  {"contrib_f0\tp0", "contrib_f1\tp0", "contrib_bias\tp0", "contrib_f0\tp1", "contrib_f1\tp1",
                   "contrib_bias\tp1"}},
        NamesCase{"OutputsPastTheGroupsNameNothing", {"f0"}, {"p0", "p1"}, 1, {"contrib_f0\tp0", "contrib_bias\tp0"}},
        NamesCase{"OneInputStepOfTheSameGroupLeadsBack", {"lx", "ax"}, {"p"}, 1,
                  {"contrib_x\tp", "contrib_x\tp", "contrib_bias\tp"}},
        NamesCase{"WalkStopsAtSeveralInputsAnotherGroupATransformedName", {"sx", "gx", "tx"}, {"p"}, 1,
                  {"contrib_sx\tp", "contrib_gx\tp", "contrib_tx\tp", "contrib_bias\tp"}}),
    [](const auto& info) { return info.param.label; });

TEST(TreeModelContribNamesWalk, AWalkThatNeverEndsStopsWithAWarning) {
  spec::Transformation in_place;
  in_place.add_inputs("x");
  // x is produced from x itself, a cycle of length one, so the walk can only end at its depth
  // limit.
  const ProducerMap producers{{"x", &in_place}};
  ::testing::internal::CaptureStderr();
  const auto names = get_pred_contrib_names(spec::Transformation(), {}, {"p"}, {"x"}, producers, {}, 1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The capped walk still names the feature by where it stopped, here x, and logs a WARN line
  // ending in the depth message.
  EXPECT_EQ(names, (std::vector<std::string>{"contrib_x\tp", "contrib_bias\tp"}));
  EXPECT_NE(log.find("[WARN]"), std::string::npos);
  EXPECT_NE(log.find(": Depth of computational graph exceeded\n"), std::string::npos);
}

// The name walk one step at a time, as written for a single feature.
std::string walked_base(const std::string& feature, const ProducerMap& producers) {
  // Reference walk: follow single-input producers until none applies or 10000 moves are made; it
  // checks neither groups nor transformed names, which these producers never trigger because all
  // are group 0 and transformed is empty.
  std::string current = feature;
  for (int steps = 0;; ++steps) {
    const auto producer = producers.find(current);
    if (producer == producers.end() || producer->second->inputs_size() != 1) break;
    // Checked after the lookup: a walk that reaches a name with no producer after exactly 10000
    // moves ends there, not one name early.
    if (steps == 10000) break;
    current = producer->second->inputs(0);
  }
  return current;
}

// Chains into a terminal, into cycles of lengths 1 to 3 (walk limit reached at each
// offset), and a chain longer than the limit: each name resolved once gives the
// same base as its own walk.
TEST(TreeModelContribNamesWalk, SharedChainsAndCyclesGiveTheNamesOfSeparateWalks) {
  // Pairs are (output, input): t1 from t0 up to t5 from t4, all ending at t0, which has no
  // producer.
  std::vector<std::pair<std::string, std::string>> edges;  // output <- input
  for (int i = 0; i < 5; ++i) edges.emplace_back("t" + std::to_string(i + 1), "t" + std::to_string(i));
  for (int length = 1; length <= 3; ++length) {
    const std::string c = "c" + std::to_string(length) + "_";
    // Cycle of this length: c_i is produced from c_(i+1 mod length).
    for (int i = 0; i < length; ++i) edges.emplace_back(c + std::to_string(i), c + std::to_string((i + 1) % length));
    // Tails enter the cycle at offset tail mod length, so capped walks end at different cycle
    // members; for length 3 a walk from c3_0 ends after 10000 moves at c3_(10000 mod 3) = c3_1.
    for (int tail = 1; tail <= 4; ++tail) edges.emplace_back(c + "tail" + std::to_string(tail), c + std::to_string(tail % length));
    edges.emplace_back(c + "tail" + "long", c + "tail" + "3");
  }
  // A chain of 10005 moves, longer than the walk limit.
  for (int i = 0; i < 10005; ++i) edges.emplace_back("l" + std::to_string(i + 1), "l" + std::to_string(i));
  std::vector<spec::Transformation> steps(edges.size());
  ProducerMap producers;
  std::vector<std::string> features;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    steps[i].add_inputs(edges[i].second);
    steps[i].add_outputs(edges[i].first);
    producers.emplace(edges[i].first, &steps[i]);
    // Chain names other than the five below stay out of the features, so the long chain adds only
    // five names.
    if (edges[i].first[0] != 'l') features.push_back(edges[i].first);
  }
  // Reversed so each chain and cycle is listed from its far end, ahead of the names its walk
  // passes through.
  std::reverse(features.begin(), features.end());
  // Traced through walked_base: l5000 and l9999 reach l0; l10000 reaches l0 in exactly 10000
  // moves; l10001 stops at l1 and l10005 at l5 when the limit hits.
  for (const char* name : {"l5000", "l10005", "l9999", "l10000", "l10001"}) features.push_back(name);

  std::vector<std::string> expected;
  for (const std::string& feature : features) expected.push_back("contrib_" + walked_base(feature, producers) + "\tp");
  expected.push_back("contrib_bias\tp");
  ::testing::internal::CaptureStderr();
  // stderr is captured only to keep the depth WARN lines of the capped walks out of the test
  // output; the text is dropped.
  EXPECT_EQ(get_pred_contrib_names(spec::Transformation(), {}, {"p"}, features, producers, {}, 1), expected);
  ::testing::internal::GetCapturedStderr();
}

// ---- Scoring ----

struct KindAndType {
  int kind;
  flex_type_enum type;
};

void PrintTo(const KindAndType& c, std::ostream* out) {
  *out << c.kind << " " << flex_type_enum_to_string(c.type);
}

class TreeModelStep : public ::testing::TestWithParam<KindAndType> {
 protected:
  // Converts doubles into a vector of T so expected values match the column's element type.
  template <typename T>
  static Cells cells(std::vector<double> values) {
    return std::vector<T>(values.begin(), values.end());
  }
  Cells typed(const std::vector<double>& values) const {
    // Any type other than FLOAT32 is built as double, which covers the two float types these tests
    // run.
    return GetParam().type == flex_type_enum::FLOAT32 ? cells<float>(values) : cells<double>(values);
  }
};

TEST_P(TreeModelStep, PredictsAndWritesContributionsOfEveryInputWithTheBiasLast) {
  const auto [kind, type] = GetParam();
  StepRig rig({{"a", type}, {"b", type}, {"y", type}}, 3);
  rig.set("a", typed({0.0, 1.0, testing::double_nan}));
  rig.set("b", typed({7.0, 8.0, 9.0}));
  // Worked values: a = 0 goes yes to leaf 1, a = 1 and NaN go to leaf -1; adding base_margin 0.5
  // gives 1.5, -0.5, -0.5.
  pb::Model model = named_model({stump()}, {"a"});
  model.set_base_margin(0.5);
  model.set_base_score(0.5);
  // "b" is no model feature: it still gets its (zero) contribution, before the bias.
  const auto transform = build(rig, model_step(kind, {"b", "a"}, {"y"}), model);
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(transform->type_case, static_cast<std::uint32_t>(kind));
  EXPECT_TRUE(transform->has_contrib);
  // A scoring step publishes contribution names but carries no cast op.
  EXPECT_FALSE(transform->contrib_op);
  // Model features come first in feature-map order, then the step's other inputs, then the bias,
  // whatever the step's input order {b, a}.
  EXPECT_EQ(names_of(transform->contrib_entries),
            (std::vector<std::string>{"contrib_a\ty", "contrib_b\ty", "contrib_bias\ty"}));

  // run returns the error text, empty on success; called without flags it writes predictions only,
  // so no contribution column appears.
  EXPECT_EQ(rig.run(*transform), "");
  // NaN takes the missing (no) child.
  EXPECT_VALUES(rig.get("y"), typed({1.5, -0.5, -0.5}));
  EXPECT_FALSE(rig.frame.contains("contrib_a\ty"));

  // Runs with contributions and with original features each write every contribution column; y is
  // zeroed first so each run must rewrite it.
  for (const auto& [contribs, original] : {std::pair{true, false}, std::pair{false, true}}) {
    rig.set("y", typed({0, 0, 0}));
    EXPECT_EQ(rig.run(*transform, contribs, original), "");
    EXPECT_VALUES(rig.get("y"), typed({1.5, -0.5, -0.5}));
    // The stump's expected value plus base_score; the base margin goes into predictions only.
    EXPECT_VALUES(rig.get("contrib_a\ty"), typed({1.25, -0.75, -0.75}));
    EXPECT_VALUES(rig.get("contrib_b\ty"), typed({0, 0, 0}));
    EXPECT_VALUES(rig.get("contrib_bias\ty"), typed({0.25, 0.25, 0.25}));
    // Contribution columns take the type of the scored columns.
    EXPECT_EQ(rig.frame.at("contrib_a\ty").type, type);
  }
}

TEST_P(TreeModelStep, TreeLimitCountsIterationsOfEveryGroup) {
  const auto [kind, type] = GetParam();
  // Trees of groups 0, 1, 0, 1: one leaf each, its value its expected value.
  std::vector<pb::Tree> trees;
  // A single-leaf tree puts its whole value in the bias contribution, which is why the bias
  // columns below equal the predictions.
  for (double value : {1.0, 2.0, 4.0, 8.0}) trees.push_back(tree_of({leaf(value)}, value));
  const pb::Model model = named_model(trees, {"a"}, {0, 1, 0, 1}, 2);
  // Limit 1 scores one iteration, the first tree of each group: p0 = 1, p1 = 2; limit 0 scores
  // all: p0 = 1 + 4 = 5, p1 = 2 + 8 = 10.
  for (const auto& [limit, expected0, expected1] : {std::tuple{1, 1.0, 2.0}, std::tuple{0, 5.0, 10.0}}) {
    StepRig rig({{"a", type}, {"p0", type}, {"p1", type}}, 1);
    const auto transform = build(rig, model_step(kind, {"a"}, {"p0", "p1"}, limit), model);
    EXPECT_EQ(names_of(transform->contrib_entries),
              (std::vector<std::string>{"contrib_a\tp0", "contrib_bias\tp0", "contrib_a\tp1", "contrib_bias\tp1"}));
    EXPECT_EQ(rig.run(*transform, true), "");
    EXPECT_VALUES(rig.get("p0"), typed({expected0}));
    EXPECT_VALUES(rig.get("p1"), typed({expected1}));
    EXPECT_VALUES(rig.get("contrib_bias\tp0"), typed({expected0}));
    EXPECT_VALUES(rig.get("contrib_bias\tp1"), typed({expected1}));
  }
}

TEST_P(TreeModelStep, LinearContributionsFollowTheStepsFeatureList) {
  const auto [kind, type] = GetParam();
  StepRig rig({{"a", type}, {"b", type}, {"c", type}, {"y", type}}, 2);
  rig.set("a", typed({1.0, testing::double_nan}));
  rig.set("b", typed({2.0, 4.0}));
  rig.set("c", typed({100.0, 100.0}));
  const auto transform =
      build(rig, model_step(kind, {"c", "b", "a"}, {"y"}), linear_model({{0.5, -0.25}}, {0.125}, {"a", "b"}, 1, 1.0));
  EXPECT_EQ(names_of(transform->contrib_entries),
            (std::vector<std::string>{"contrib_a\ty", "contrib_b\ty", "contrib_c\ty", "contrib_bias\ty"}));
  EXPECT_EQ(rig.run(*transform, true), "");
  // Each prediction is bias 0.125 plus base margin 1.0 plus the feature contributions, so 1.125 +
  // 0.5 - 0.5 and 1.125 - 1.0.
  EXPECT_VALUES(rig.get("y"), typed({1.125 + 0.5 - 0.5, 1.125 - 1.0}));
  EXPECT_VALUES(rig.get("contrib_a\ty"), typed({0.5, 0}));
  EXPECT_VALUES(rig.get("contrib_b\ty"), typed({-0.5, -1.0}));
  EXPECT_VALUES(rig.get("contrib_c\ty"), typed({0, 0}));
  // A linear model hands its base margin to the contributions.
  EXPECT_VALUES(rig.get("contrib_bias\ty"), typed({1.125, 1.125}));
}

TEST_P(TreeModelStep, FeaturesWithOneBaseNameGetAColumnEachTheNameKeepsTheLast) {
  const auto [kind, type] = GetParam();
  StepRig rig({{"a", type}, {"la", type}, {"y", type}}, 1);
  rig.set("a", typed({0.0}));
  rig.set("la", typed({1.0}));
  spec::Transformation log_a;
  log_a.add_inputs("a");
  const auto transform =
      build(rig, model_step(kind, {"a", "la"}, {"y"}), named_model({stump(), stump()}, {"la", "a"}), {{"la", &log_a}});
  EXPECT_EQ(names_of(transform->contrib_entries),
            (std::vector<std::string>{"contrib_a\ty", "contrib_a\ty", "contrib_bias\ty"}));
  const std::size_t columns = rig.frame.columns.size();
  EXPECT_EQ(rig.run(*transform, true), "");
  // Three columns, one per entry, although two entries share a name.
  EXPECT_EQ(rig.frame.columns.size(), columns + 3);
  // The trees split on feature 0, "la", which goes no; "a" has no split of its own.
  EXPECT_VALUES(rig.get("contrib_a\ty"), typed({0}));
  const flexible_col& first = rig.frame.columns[columns];
  // The first appended column holds la's part: la = 1 goes no to leaf -1, so each stump gives -1 -
  // (-0.25) = -0.75, twice -1.5.
  EXPECT_VALUES(type == flex_type_enum::FLOAT32 ? Cells(first.get<float>()) : Cells(first.get<double>()),
                typed({-1.5}));
}

TEST_P(TreeModelStep, AnAbsentGroupCountIsOneGroup) {
  const auto [kind, type] = GetParam();
  StepRig rig({{"a", type}, {"y", type}}, 1);
  // Group count 0 is passed as an absent count and served as one group; limit 1 then scores only
  // the first tree, giving 1.
  const pb::Model model = named_model({tree_of({leaf(1)}, 1), tree_of({leaf(2)}, 2)}, {"a"}, {}, 0);
  const auto transform = build(rig, model_step(kind, {"a"}, {"y"}, 1), model);
  EXPECT_EQ(names_of(transform->contrib_entries), (std::vector<std::string>{"contrib_a\ty", "contrib_bias\ty"}));
  EXPECT_EQ(rig.run(*transform, true), "");
  EXPECT_VALUES(rig.get("y"), typed({1}));
  EXPECT_VALUES(rig.get("contrib_bias\ty"), typed({1}));
}

INSTANTIATE_TEST_SUITE_P(KindsAndTypes, TreeModelStep,
                         ::testing::Values(KindAndType{31, flex_type_enum::FLOAT32},
                                           KindAndType{31, flex_type_enum::FLOAT64},
                                           KindAndType{32, flex_type_enum::FLOAT32},
                                           KindAndType{32, flex_type_enum::FLOAT64}),
                         [](const auto& info) {
                           // Readable instantiation names built from kind and column type.
                           return std::string(info.param.kind == 31 ? "XGBoost" : "LightGBM") +
                                  (info.param.type == flex_type_enum::FLOAT32 ? "Float32" : "Float64");
                         });

// ---- Load failures ----

struct LoadCase {
  std::string label;
  // Column schema the rig starts with, as name and type pairs.
  std::vector<std::pair<std::string, flex_type_enum>> columns;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // Built lazily so each case can return raw bytes, unparseable ones included.
  std::function<std::string()> model_bytes;
  std::string message;  // of the ERROR line and of the error thrown
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.label; }

constexpr flex_type_enum f32 = flex_type_enum::FLOAT32;
constexpr flex_type_enum f64 = flex_type_enum::FLOAT64;

// Serialized single-stump model over the given feature names and group count.
std::string stump_over(const std::vector<std::string>& names, int groups = 1) {
  return named_model({stump()}, names, {}, groups).SerializeAsString();
}

// Where the system would end the process: the load fails with a runtime error.
class TreeModelStepEndsTheLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(TreeModelStepEndsTheLoad, WithAnErrorLine) {
  const LoadCase& c = GetParam();
  for (int kind : {31, 32}) {
    StepRig rig(c.columns, 1);
    // The inner try checks the exact message before rethrowing, so EXPECT_THROW still sees the
    // runtime_error; both kinds must fail the same way.
    EXPECT_THROW(
        {
          try {
            build(rig, model_step(kind, c.inputs, c.outputs), c.model_bytes());
          } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
            throw;
          }
        },
        std::runtime_error);
    EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{c.message});
  }
}

// Inputs are listed each followed by ", ". In the gap case feature-map index 1 has no entry, so
// the message carries no feature name at that place.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeModelStepEndsTheLoad,
    ::testing::Values(
        LoadCase{"ModelFeatureNotAnInput", {{"a", f32}, {"b", f32}, {"c", f32}, {"y", f32}}, {"a", "b"}, {"y"},
                 [] { return stump_over({"a", "c"}); }, "Input feature c is missing in the input { a, b, }"},
        LoadCase{"GapInTheFeatureMap", {{"f0", f32}, {"f2", f32}, {"y", f32}}, {"f0", "f2"}, {"y"},
                 [] {
                   pb::Model model = named_model({stump()}, {"f0"});
                   (*model.mutable_feature_map())[2] = "f2";
                   return model.SerializeAsString();
                 },
                 "Input feature  is missing in the input { f0, f2, }"}),
    [](const auto& info) { return info.param.label; });

// Broken archive data fails the load with an invalid-argument error naming it.
class TreeModelStepRefusesTheModel : public ::testing::TestWithParam<LoadCase> {};

TEST_P(TreeModelStepRefusesTheModel, WithAnErrorLine) {
  const LoadCase& c = GetParam();
  StepRig rig(c.columns, 1);
  // Only kind 31 is built; the failure must be std::invalid_argument with its text also logged as
  // the single ERROR line.
  try {
    build(rig, model_step(31, c.inputs, c.outputs), c.model_bytes());
    ADD_FAILURE() << "loaded";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(error.what(), c.message);
  }
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{c.message});
}

// Bytes that do not parse, a negative group count, and a linear booster with one bias value for
// two groups.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeModelStepRefusesTheModel,
    ::testing::Values(
        LoadCase{"EntryDoesNotParse", {{"a", f32}, {"y", f32}}, {"a"}, {"y"}, [] { return std::string("\xff\xff"); },
                 "tree model: the entry does not parse as a tree-ensemble model"},
        LoadCase{"NegativeGroupCount", {{"a", f32}, {"y", f32}}, {"a"}, {"y"}, [] { return stump_over({"a"}, -2); },
                 "tree model: num_output_group is -2"},
        LoadCase{"LinearBiasPerGroupMismatch", {{"a", f32}, {"y", f32}}, {"a"}, {"y"},
                 [] { return linear_model({{1.0}}, {0.0}, {"a"}, 2, 0).SerializeAsString(); },
                 "tree model: the linear booster has 1 bias values for 2 output groups"}),
    [](const auto& info) { return info.param.label; });

TEST(TreeModelStepLoad, UnknownEntryOrColumnFailsWithMapAt) {
  StepRig rig({{"a", f32}, {"y", f32}}, 1);
  spec::Transformation step = model_step(31, {"a"}, {"y"});
  // Unknown entry name and unknown output column both throw std::out_of_range rather than logging
  // an ERROR line.
  step.mutable_xgb_op()->set_file_name("absent.pb");
  EXPECT_THROW(build(rig, step, stump_over({"a"})), std::out_of_range);
  EXPECT_THROW(build(rig, model_step(31, {"a"}, {"z"}), stump_over({"a"})), std::out_of_range);
}

// A configuration the step cannot serve loads with an ERROR line and fails when run.
class TreeModelStepCannotServe : public ::testing::TestWithParam<LoadCase> {};

TEST_P(TreeModelStepCannotServe, LogsAtLoadAndThrowsWhenRun) {
  const LoadCase& c = GetParam();
  for (int kind : {31, 32}) {
    StepRig rig(c.columns, 1);
    // Unlike the cases above, the load itself returns a transform; the fault surfaces at run time.
    const auto transform = build(rig, model_step(kind, c.inputs, c.outputs), c.model_bytes());
    std::string message = c.message;
    const std::size_t at = message.find("{kind}");
    // Replaces the six-character {kind} placeholder with the name of the op field the step uses.
    if (at != std::string::npos) message.replace(at, 6, kind == 31 ? "xgb_op" : "lgbm_op");
    EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{message});
    // Both run modes, with and without contributions, fail with the message logged at load.
    EXPECT_EQ(rig.run(*transform, true), message);
    EXPECT_EQ(rig.run(*transform), message);
  }
}

// The first input sets the scored float type and every other input and output must match it; tree
// models need at least one output per group, linear ones exactly one per group.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeModelStepCannotServe,
    ::testing::Values(
        LoadCase{"FirstInputNotAFloat", {{"a", flex_type_enum::INT32}, {"y", f32}}, {"a"}, {"y"},
                 [] { return stump_over({"a"}); }, "unknown feature type: int32"},
        LoadCase{"FeatureOfAnotherFloatType", {{"a", f32}, {"b", f64}, {"y", f32}}, {"a", "b"}, {"y"},
                 [] { return stump_over({"a", "b"}); }, "{kind} scores float32 columns, but column b is float64"},
        LoadCase{"ExtraInputOfAnotherType", {{"a", f64}, {"s", flex_type_enum::STRING}, {"y", f64}}, {"a", "s"}, {"y"},
                 [] { return stump_over({"a"}); }, "{kind} scores float64 columns, but column s is string"},
        LoadCase{"OutputOfAnotherType", {{"a", f64}, {"y", f32}}, {"a"}, {"y"}, [] { return stump_over({"a"}); },
                 "{kind} scores float64 columns, but column y is float32"},
        LoadCase{"FewerOutputsThanGroups", {{"a", f32}, {"y", f32}}, {"a"}, {"y"},
                 [] { return stump_over({"a"}, 2); },
                 "{kind}: the model has 2 output groups and needs at least one output per group, the step names 1"},
        LoadCase{"LinearWithAnOutputPastItsGroups", {{"a", f32}, {"y", f32}, {"z", f32}}, {"a"}, {"y", "z"},
                 [] { return linear_model({{1.0}}, {0.0}, {"a"}, 1, 0).SerializeAsString(); },
                 "{kind}: the model has 1 output groups and needs exactly one output per group, the step names 2"},
        LoadCase{"NoOutput", {{"a", f32}}, {"a"}, {}, [] { return stump_over({"a"}); },
                 "{kind} transform needs 1 input(s) and 1 output(s), the step names 1 and 0"}),
    [](const auto& info) { return info.param.label; });

TEST(TreeModelStepLoad, AnUnservedTypeStillPublishesItsContributionNames) {
  StepRig rig({{"a", flex_type_enum::INT64}, {"y", f64}}, 1);
  // An int64 input cannot be scored, yet the load still fills has_contrib and the contribution
  // names.
  const auto transform = build(rig, model_step(32, {"a"}, {"y"}), stump_over({"a"}));
  EXPECT_TRUE(transform->has_contrib);
  EXPECT_EQ(names_of(transform->contrib_entries), (std::vector<std::string>{"contrib_a\ty", "contrib_bias\ty"}));
}

}  // namespace
}  // namespace ruvo
