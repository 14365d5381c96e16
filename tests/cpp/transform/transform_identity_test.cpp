// The identity step: pairwise copies of every copyable type and their contribution columns.
#include <gtest/gtest.h>

#include <limits>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// The pairs are zipped into matching input and output lists, so the i-th input is copied to the
// i-th output.
spec::Transformation identity_step(const std::vector<std::pair<std::string, std::string>>& pairs) {
  spec::Transformation step;
  step.mutable_identity_op();
  for (const auto& [input, output] : pairs) {
    step.add_inputs(input);
    step.add_outputs(output);
  }
  return step;
}

TEST(IdentityStep, CopiesEveryCopyableTypeBitForBit) {
  // The fields lie outside their usual ranges, and the time also sets dst, an offset and a zone,
  // so only an exact copy passes.
  tm unusual = testing::make_tm(2020, 2, 30, 25, 61, 62, 9, 400);
  unusual.tm_isdst = 1;
  unusual.tm_gmtoff = 3600;
  unusual.tm_zone = "CET";
  const std::vector<Cells> columns = {
      std::vector<signed char>{-128, 0, 1},
      std::vector<int>{std::numeric_limits<int>::min(), -1, 7},
      std::vector<long>{std::numeric_limits<long>::min(), 0, 1L << 40},
      std::vector<float>{-std::numeric_limits<float>::quiet_NaN(), -0.0f, 1e-45f},
      std::vector<double>{-std::numeric_limits<double>::quiet_NaN(), -0.0, 5e-324},
      std::vector<std::string>{"", " a", "b\tc"},
      std::vector<tm>{unusual, testing::make_tm(1970, 1, 1, 0, 0, 0, 4, 0), tm{}}};
  std::vector<std::pair<std::string, flex_type_enum>> layout;
  std::vector<std::pair<std::string, std::string>> pairs;
  // Each column i gets a pair of columns, in<i> and out<i>, of the same type, all copied by one
  // step of kind number 43.
  for (size_t i = 0; i < columns.size(); ++i) {
    const flex_type_enum type = testing::cells_type(columns[i]);
    layout.push_back({"in" + std::to_string(i), type});
    layout.push_back({"out" + std::to_string(i), type});
    pairs.push_back({"in" + std::to_string(i), "out" + std::to_string(i)});
  }
  StepRig rig(layout, 3);
  for (size_t i = 0; i < columns.size(); ++i) rig.set("in" + std::to_string(i), columns[i]);
  const auto transform = rig.build(identity_step(pairs));
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(transform->type_case, 43u);
  EXPECT_EQ(rig.run(*transform), "");
  for (size_t i = 0; i < columns.size(); ++i) EXPECT_CELLS(rig.get("out" + std::to_string(i)), columns[i]);
}

// The pairs run in order: a->b first, then b->c, so c gets a's 1, 2 rather than b's original 3, 4.
TEST(IdentityStep, ALaterPairSeesAnEarlierPairsOutput) {
  StepRig rig({{"a", flex_type_enum::INT64}, {"b", flex_type_enum::INT64}, {"c", flex_type_enum::INT64}}, 2);
  rig.set("a", std::vector<long>{1, 2});
  rig.set("b", std::vector<long>{3, 4});
  const auto transform = rig.build(identity_step({{"a", "b"}, {"b", "c"}}));
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("c"), Cells(std::vector<long>{1, 2}));
}

// With no pairs the step still reports contributions but publishes no entries, and running it adds
// no columns.
TEST(IdentityStep, WithoutPairsDoesNothingAndPublishesNothing) {
  StepRig rig({{"a", flex_type_enum::INT64}}, 1);
  const auto transform = rig.build(identity_step({}), {{"contrib_f\ta", {1, 0}}});
  EXPECT_TRUE(transform->has_contrib);
  EXPECT_TRUE(transform->contrib_entries.empty());
  const size_t columns = rig.frame.columns.size();
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_EQ(rig.frame.columns.size(), columns);
}

// Only names ending exactly in "\ta" are carried, so "\tba" and "\tAa" are skipped. Both values of
// each pair are kept as given.
TEST(IdentityStep, CarriesContributionsWithBothFlagsSharingTheSourceColumn) {
  StepRig rig({{"a", flex_type_enum::FLOAT32}, {"b", flex_type_enum::FLOAT32}}, 2);
  rig.add("contrib_f\ta", std::vector<float>{0.5f, -0.25f});
  rig.add("contrib_g\ta", std::vector<double>{1.0, 2.0});
  const auto transform = rig.build(identity_step({{"a", "b"}}), {{"contrib_f\ta", {1, 0}},
                                                                 {"contrib_g\ta", {1, 1}},
                                                                 {"contrib_h\tba", {1, 0}},
                                                                 {"contrib_i\tAa", {0, 0}}});
  EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_f\tb", {1, 0}}, {"contrib_g\tb", {1, 1}}}));
  // With flags (true, false), contrib_f\tb shares a's storage, and contrib_g\tb, whose second
  // value is 1, is not written; it appears only with (false, true).
  EXPECT_EQ(rig.run(*transform, true, false), "");
  EXPECT_EQ(rig.frame.at("contrib_f\tb").storage, rig.frame.at("contrib_f\ta").storage);
  EXPECT_CELLS(rig.get("contrib_f\tb"), Cells(std::vector<float>{0.5f, -0.25f}));
  EXPECT_FALSE(rig.frame.contains("contrib_g\tb"));
  EXPECT_EQ(rig.run(*transform, false, true), "");
  EXPECT_CELLS(rig.get("contrib_g\tb"), Cells(std::vector<double>{1.0, 2.0}));
}

// The list and image pairs are logged, yet the names for a and e are still published with their
// values kept.
TEST(IdentityStep, AnUncopyableTypeLoadsAndFailsWhenRunStillPublishingNames) {
  StepRig rig({{"a", flex_type_enum::LIST}, {"b", flex_type_enum::LIST}, {"c", flex_type_enum::IMAGE},
               {"d", flex_type_enum::IMAGE}, {"e", flex_type_enum::INT32}, {"f", flex_type_enum::INT32}},
              1);
  const auto transform = rig.build(identity_step({{"a", "b"}, {"c", "d"}, {"e", "f"}}),
                                   {{"contrib_x\ta", {0, 1}}, {"contrib_x\te", {1, 0}}});
  EXPECT_EQ(testing::error_messages(rig.log),
            (std::vector<std::string>{"unknown input type for identity operator: list",
                                      "unknown input type for identity operator: image"}));
  EXPECT_EQ(transform->contrib_entries, (ContribEntries{{"contrib_x\tb", {0, 1}}, {"contrib_x\tf", {1, 0}}}));
  // Although e->f is a valid int32 pair, the run fails and f keeps its initial 0.
  rig.set("e", std::vector<int>{5});
  EXPECT_EQ(rig.run(*transform), "unknown output_type");
  EXPECT_CELLS(rig.get("f"), Cells(std::vector<int>{0}));
}

// Types must match exactly; int32 into float32 is logged at load and fails when run.
TEST(IdentityStep, APairWhoseTypesDifferIsRefused) {
  StepRig rig({{"a", flex_type_enum::INT32}, {"b", flex_type_enum::FLOAT32}}, 1);
  const auto transform = rig.build(identity_step({{"a", "b"}}));
  EXPECT_EQ(testing::error_messages(rig.log),
            std::vector<std::string>{"unknown output type for identity operator: float32, its input is int32"});
  EXPECT_EQ(rig.run(*transform), "unknown output_type");
}

// An extra input without a matching output is logged with both counts; the run then reports an
// error.
TEST(IdentityStep, FewerOutputsThanInputsIsRefused) {
  StepRig rig({{"a", flex_type_enum::INT32}, {"b", flex_type_enum::INT32}}, 1);
  spec::Transformation step = identity_step({{"a", "b"}});
  step.add_inputs("b");
  const auto transform = rig.build(step);
  EXPECT_EQ(testing::error_messages(rig.log),
            std::vector<std::string>{"identity_op transform needs 2 input(s) and 2 output(s), the step names 2 and 1"});
  EXPECT_NE(rig.run(*transform), "");
}

// A column name missing from the frame, whether as input or output, throws std::out_of_range while
// building.
TEST(IdentityStep, AbsentColumnsFailTheLoad) {
  StepRig rig({{"a", flex_type_enum::INT32}}, 1);
  EXPECT_THROW(rig.build(identity_step({{"a", "nowhere"}})), std::out_of_range);
  EXPECT_THROW(rig.build(identity_step({{"nowhere", "a"}})), std::out_of_range);
}

}  // namespace
}  // namespace ruvo
