// The lookup-map step: the forms' edges that scoring through Python cannot reach.
#include <gtest/gtest.h>

#include "side_entries.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Builds lookup-map steps from in-memory archive entries, runs them, and checks the cells they
// write and the lines they log. Every test shares the entries below. k holds the int32 keys 1 and
// 2. v and w hold float64 and string values that line up with those keys by position, and m holds
// float64 missing values. Each test lays out a StepRig frame, builds the step with build_with<29>
// against these entries, runs it, and compares the output columns and the captured log.
const ArchiveFiles files = {
    {"k", array_bytes<spec::Int32Array>(std::vector<int>{1, 2})},
    {"v", array_bytes<spec::Float64Array>(std::vector<double>{0.5, 1.5, 9.0})},
    {"w", array_bytes<spec::StrArray>(std::vector<std::string>{"a", "b"})},
    {"m", array_bytes<spec::Float64Array>(std::vector<double>{-1.0, -2.0})},
};

// Every step built here looks up the single key entry k. Each value entry is typed STR when it is
// named w and FLOAT64 otherwise, and every missing entry is typed FLOAT64.
spec::Transformation map_step(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                              const std::vector<std::string>& values, const std::vector<std::string>& missing) {
  spec::Transformation step = columns_step(inputs, outputs);
  *step.mutable_map_op()->add_key() = external("k", spec::INT32);
  for (const std::string& name : values) {
    *step.mutable_map_op()->add_value() = external(name, name == "w" ? spec::STR : spec::FLOAT64);
  }
  for (const std::string& name : missing) *step.mutable_map_op()->add_missing() = external(name, spec::FLOAT64);
  return step;
}

TEST(MapStep, SingleFormUsesTheFirstInputAndOutputOnly) {
  StepRig rig({{"a", flex_type_enum::INT32}, {"b", flex_type_enum::INT32}, {"y", flex_type_enum::FLOAT64},
               {"z", flex_type_enum::FLOAT64}},
              3);
  rig.set("a", std::vector<int>{2, 3, 1});
  rig.set("z", std::vector<double>{7, 7, 7});
  // Only a and y take part. For a = {2, 3, 1}, key 2 gives v's 1.5 and key 1 gives 0.5. Key 3 has
  // no match, so y takes the first missing value, -1.0. The step also names b and z, but z keeps
  // its 7s.
  const auto transform = build_with<29>(rig, map_step({"a", "b"}, {"y", "z"}, {"v"}, {"m"}), files);
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("y"), Cells(std::vector<double>{1.5, -1.0, 0.5}));
  EXPECT_CELLS(rig.get("z"), Cells(std::vector<double>{7, 7, 7}));
  // With zero rows the same transform must still run without error.
  rig.frame.nrow = 0;
  rig.set("y", std::vector<double>{});
  EXPECT_EQ(rig.run(*transform), "");
}

TEST(MapStep, AMissingEntryNamingNoArchiveEntryGivesTheTypesMissingValueSilently) {
  StepRig rig({{"a", flex_type_enum::INT32}, {"y", flex_type_enum::FLOAT64}}, 2);
  rig.set("a", std::vector<int>{1, 5});
  // Key 1 finds 0.5. Key 5 misses, and because no archive entry is named absent, y gets the
  // float64 missing value NaN and nothing is logged.
  const auto transform = build_with<29>(rig, map_step({"a"}, {"y"}, {"v"}, {"absent"}), files);
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_EQ(rig.log, "");
  EXPECT_VALUES(rig.get("y"), Cells(std::vector<double>{0.5, double_nan}));
}

TEST(MapStep, MultiFormMissWithoutMissingValueKeepsTheCellAndLogs) {
  StepRig rig({{"a", flex_type_enum::INT32}, {"y", flex_type_enum::FLOAT64}, {"s", flex_type_enum::STRING},
               {"t", flex_type_enum::STRING}},
              2);
  rig.set("a", std::vector<int>{2, 4});
  rig.set("s", std::vector<std::string>{"old", "old"});
  rig.set("t", std::vector<std::string>{"keep", "keep"});
  // Three outputs face two value entries and one missing entry. Key 2 fills y with 1.5 and s with
  // b. Key 4 misses, so y takes m's -1.0 while s, which has no missing value, keeps old. t lies
  // beyond the value entries and is never written.
  const auto transform = build_with<29>(rig, map_step({"a"}, {"y", "s", "t"}, {"v", "w"}, {"m"}), files);
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("y"), Cells(std::vector<double>{1.5, -1.0}));
  EXPECT_CELLS(rig.get("s"), Cells(std::vector<std::string>{"b", "old"}));
  EXPECT_CELLS(rig.get("t"), Cells(std::vector<std::string>{"keep", "keep"}));
  // The miss is reported only through the log; the run's result stays empty.
  EXPECT_EQ(error_messages(rig.log).size(), 2u);
}

TEST(MapStep, DatetimeCellsMatchNothingAndLogEachLookup) {
  StepRig rig({{"a", flex_type_enum::DATETIME}, {"y", flex_type_enum::FLOAT64}}, 2);
  rig.set("a", std::vector<tm>{make_tm(2020, 1, 1, 0, 0, 0, 3, 0), make_tm(2021, 1, 1, 0, 0, 0, 5, 0)});
  // No missing entries are given, so each datetime key that cannot be hashed leaves NaN in y.
  const auto transform = build_with<29>(rig, map_step({"a"}, {"y"}, {"v"}, {}), files);
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_VALUES(rig.get("y"), Cells(std::vector<double>{double_nan, double_nan}));
  EXPECT_EQ(error_messages(rig.log), (std::vector<std::string>{"hash unsupported", "hash unsupported"}));
}

TEST(MapStep, AbsentKeyOrValueEntriesFailTheLoad) {
  StepRig rig({{"a", flex_type_enum::INT32}, {"y", flex_type_enum::FLOAT64}}, 1);
  // An unknown value entry throws at build time, and so does an output that names no frame column.
  EXPECT_THROW(build_with<29>(rig, map_step({"a"}, {"y"}, {"nowhere"}, {}), files), std::out_of_range);
  EXPECT_THROW(build_with<29>(rig, map_step({"a"}, {"nowhere"}, {"v"}, {}), files), std::out_of_range);
}

}  // namespace
}  // namespace ruvo
