// Contribution display names and columns: the documented examples and edge cases.
#include "pipeline/contrib_names.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ruvo {
namespace {

// One row of the original-feature matrix: a raw contribution name and the original features it
// spreads into. The test turns it into a spec::OrigMatrixSparseRow that carries names only, with
// no weights.
struct OrigRow {
  std::string raw_feature_name;
  std::vector<std::string> orig_feature_names;
};

// Inputs to build_contrib_names and the three results expected from it. When labels is empty, the
// problem pointer passed is null; nested goes straight through as the last argument.
struct NamesCase {
  std::string label;
  ContribNames published;
  std::vector<std::string> outputs;
  std::vector<std::string> features;
  std::optional<std::vector<std::string>> labels;  // a supervised problem with these target labels
  std::vector<OrigRow> orig_rows;
  bool nested;
  bool single_target;
  std::vector<std::string> display_names;
  std::vector<ContribEntry> columns;
};

// Tags expected on each column. published_for gives every name model, and the cases expect mapped
// on columns of original features and fill_in on the columns listed for plain features.
constexpr ShapleyTransform model{1, 0};
constexpr ShapleyTransform mapped{1, 1};
constexpr ShapleyTransform fill_in{0, 1};

// Publishes the cross product of features and outputs as "contrib_<feature>\t<output>", all tagged
// model. For example, {x, bias} by {p.a, p.b, p.c} gives six names, and a repeated pair just
// overwrites its entry.
ContribNames published_for(const std::vector<std::string>& features, const std::vector<std::string>& outputs) {
  ContribNames names;
  for (const auto& feature : features) {
    for (const auto& output : outputs) names["contrib_" + feature + "\t" + output] = model;
  }
  return names;
}

// Across these cases, one or two outputs make single_target true and keep only the target, where
// two outputs give the greater name (y.1 over y.0, b over a). Display names sort by bytes, with
// any name ending in bias last. Original features appear without the contrib_ prefix and carry a
// mapped tag. With more outputs, each feature gets a fill_in column per output: before that
// output's group when target labels are known, and after all groups otherwise.
std::vector<NamesCase> cases() {
  // Outputs named p.a to p.c; the expected display names pair each feature with .a, .b or .c, as
  // in contrib_x.a.
  const std::vector<std::string> multinomial = {"p.a", "p.b", "p.c"};
  // In OriginalFeatureLosesItsLabel, the original feature x.a keeps its label in the display list
  // but its column drops it, so contrib_x\tp.a appears a second time after the fill_in. In
  // RepeatedOriginalColumnIsListedOnce, two rows naming raw add a single raw entry.
  // NestedMakesNoFillIns and NameEndingInNoOutputGivesNothing both end with empty lists.
  return {
      {"Binomial",
       {{"contrib_age\ty.0", model},
        {"contrib_age\ty.1", model},
        {"contrib_bias\ty.0", model},
        {"contrib_bias\ty.1", model},
        {"contrib_income\ty.1", model}},
       {"y.0", "y.1"},
       {"age", "income"},
       std::nullopt,
       {{"contrib_income", {"salary", "bonus"}}},
       false,
       true,
       {"bonus", "contrib_age", "contrib_income", "salary", "contrib_bias"},
       {{"contrib_bonus\ty.1", mapped},
        {"contrib_age\ty.1", model},
        {"contrib_income\ty.1", model},
        {"contrib_salary\ty.1", mapped},
        {"contrib_bias\ty.1", model}}},
      {"MultinomialWithLabels",
       published_for({"x", "bias"}, multinomial),
       multinomial,
       {"x"},
       std::vector<std::string>{"a", "b", "c"},
       {},
       false,
       false,
       {"contrib_x.a", "contrib_x.a", "contrib_bias.a", "contrib_x.b", "contrib_x.b", "contrib_bias.b",
        "contrib_x.c", "contrib_x.c", "contrib_bias.c"},
       {{"contrib_x\tp.a", fill_in},
        {"contrib_x\tp.a", model},
        {"contrib_bias\tp.a", model},
        {"contrib_x\tp.b", fill_in},
        {"contrib_x\tp.b", model},
        {"contrib_bias\tp.b", model},
        {"contrib_x\tp.c", fill_in},
        {"contrib_x\tp.c", model},
        {"contrib_bias\tp.c", model}}},
      {"MultinomialWithoutProblem",
       published_for({"x", "bias"}, multinomial),
       multinomial,
       {"x"},
       std::nullopt,
       {},
       false,
       false,
       {"contrib_x.a", "contrib_bias.a", "contrib_x.b", "contrib_bias.b", "contrib_x.c", "contrib_bias.c",
        "contrib_x.a", "contrib_x.b", "contrib_x.c"},
       {{"contrib_x\tp.a", model},
        {"contrib_bias\tp.a", model},
        {"contrib_x\tp.b", model},
        {"contrib_bias\tp.b", model},
        {"contrib_x\tp.c", model},
        {"contrib_bias\tp.c", model},
        {"contrib_x\tp.a", fill_in},
        {"contrib_x\tp.b", fill_in},
        {"contrib_x\tp.c", fill_in}}},
      {"OriginalFeatureLosesItsLabel",
       {{"contrib_t\tp.a", model}},
       multinomial,
       {"x"},
       std::vector<std::string>{"a", "b", "c"},
       {{"contrib_t.a", {"x.a"}}},
       false,
       false,
       {"contrib_x.a", "contrib_t.a", "x.a", "contrib_x.b", "contrib_x.c"},
       {{"contrib_x\tp.a", fill_in},
        {"contrib_t\tp.a", model},
        {"contrib_x\tp.a", mapped},
        {"contrib_x\tp.b", fill_in},
        {"contrib_x\tp.c", fill_in}}},
      {"NothingPublishedSingleOutput", {}, {"y"}, {"x"}, std::nullopt, {}, false, true, {}, {}},
      {"ZeroOutputs", published_for({"x"}, {"y"}), {}, {"x"}, std::nullopt, {{"contrib_x", {"z"}}}, false, false,
       {}, {}},
      {"NestedMakesNoFillIns", {}, multinomial, {"x"}, std::nullopt, {}, true, false, {}, {}},
      {"GreaterOfTwoOutputsIsTheTarget",
       {{"contrib_x\ta", model}, {"contrib_x\tb", model}},
       {"b", "a"},
       {"x"},
       std::nullopt,
       {},
       false,
       true,
       {"contrib_x"},
       {{"contrib_x\tb", model}}},
      {"PublishedOriginalFeatureDropsPrefix",
       {{"contrib_x\ty", mapped}},
       {"y"},
       {"x"},
       std::nullopt,
       {},
       false,
       true,
       {"x"},
       {{"contrib_x\ty", mapped}}},
      {"AnythingEndingInBiasSortsLast",
       {{"contrib_unbias\ty", model}, {"contrib_zeta\ty", model}, {"contrib_alpha\ty", model}},
       {"y"},
       {},
       std::nullopt,
       {},
       false,
       true,
       {"contrib_alpha", "contrib_zeta", "contrib_unbias"},
       {{"contrib_alpha\ty", model}, {"contrib_zeta\ty", model}, {"contrib_unbias\ty", model}}},
      {"RepeatedOriginalColumnIsListedOnce",
       {{"contrib_a\ty", model}, {"contrib_b\ty", model}},
       {"y"},
       {},
       std::nullopt,
       {{"contrib_a", {"raw"}}, {"contrib_b", {"raw"}}},
       false,
       true,
       {"contrib_a", "contrib_b", "raw"},
       {{"contrib_a\ty", model}, {"contrib_b\ty", model}, {"contrib_raw\ty", mapped}}},
      {"NameEndingInNoOutputGivesNothing", {{"contrib_x\tz", model}}, {"y"}, {"x"}, std::nullopt, {}, false, true,
       {}, {}},
  };
}

// Runs build_contrib_names once per NamesCase.
class ContribNamesTest : public ::testing::TestWithParam<NamesCase> {};

TEST_P(ContribNamesTest, ListsTheExpectedNamesAndColumns) {
  const NamesCase& c = GetParam();
  // Stays null without labels, so build_contrib_names sees no problem at all rather than a problem
  // with no labels.
  std::unique_ptr<spec::Problem> problem;
  if (c.labels) {
    problem = std::make_unique<spec::Problem>();
    for (const auto& label : *c.labels) problem->mutable_supervised_detail()->mutable_target()->add_labels(label);
  }
  // Each OrigRow becomes a sparse row whose entries hold only an original feature name.
  google::protobuf::RepeatedPtrField<spec::OrigMatrixSparseRow> orig_matrix;
  for (const OrigRow& row : c.orig_rows) {
    spec::OrigMatrixSparseRow* added = orig_matrix.Add();
    added->set_raw_feature_name(row.raw_feature_name);
    for (const auto& name : row.orig_feature_names) added->add_row()->set_orig_feature_name(name);
  }
  const ContribNameLists lists =
      build_contrib_names(c.published, c.outputs, c.features, problem.get(), orig_matrix, c.nested);
  // All three results are checked even when one fails, since EXPECT_EQ does not stop the test.
  EXPECT_EQ(lists.single_target, c.single_target);
  EXPECT_EQ(lists.display_names, c.display_names);
  EXPECT_EQ(lists.columns, c.columns);
}

// Names each instance after its label, which googletest accepts only as letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ContribNamesTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

// The tag {1, 1} matches mapped, whose names are shown without the contrib_ prefix. Here the name
// c is shorter than that prefix, and the call is expected to throw std::out_of_range.
TEST(ContribNames, ShortOriginalFeatureNameFailsTheLoad) {
  const google::protobuf::RepeatedPtrField<spec::OrigMatrixSparseRow> none;
  EXPECT_THROW(build_contrib_names({{"c\ty", {1, 1}}}, {"y"}, {}, nullptr, none, false), std::out_of_range);
}

// Worked cases: a_yes loses yes and the underscore before it. yes equals a label and stays whole.
// maybe matches none. The empty label strips just the last character of abc. With s listed before
// es, x.yes loses s and the e before it, giving x.y. No labels leave the name unchanged.
TEST(StripTargetLabel, RemovesTheFirstMatchingLabelAndOneCharacter) {
  const std::vector<std::pair<std::vector<std::string>, std::pair<std::string, std::string>>> cases = {
      {{"no", "yes"}, {"a_yes", "a"}},
      {{"no", "yes"}, {"yes", "yes"}},
      {{"no", "yes"}, {"maybe", "maybe"}},
      {{""}, {"abc", "ab"}},
      {{"s", "es"}, {"x.yes", "x.y"}},
      {{}, {"x.a", "x.a"}},
  };
  // Each pair holds the labels, then the name and the expected result.
  for (const auto& [labels, names] : cases) EXPECT_EQ(strip_target_label(names.first, labels), names.second);
}

}  // namespace
}  // namespace ruvo
