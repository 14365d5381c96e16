// The interval-map step: in-place outputs, padding, and an input type it cannot serve.
#include <gtest/gtest.h>

#include "side_entries.hpp"

namespace ruvo {
namespace {

using namespace testing;

// The archive holds breakpoints 0 and 10, five int64 values, and two float64 values, so y runs
// short.
const ArchiveFiles files = {{"bp", array_bytes<spec::Int64Array>(std::vector<long>{0, 10})},
                            {"v", array_bytes<spec::Int64Array>(std::vector<long>{1, 2, 3, 4, 5})},
                            {"f", array_bytes<spec::Float64Array>(std::vector<double>{0.5, 1.5})}};

// The first output is the input column. Array "f" is declared float64 and every other value array
// int64.
spec::Transformation interval_step(const std::string& input, const std::vector<std::string>& outputs,
                                   const std::vector<std::string>& values) {
  spec::Transformation step = columns_step({input}, outputs);
  *step.mutable_interval_map_op()->mutable_breakpoint() = external("bp", spec::INT64);
  for (const std::string& name : values) {
    *step.mutable_interval_map_op()->add_values() = external(name, name == "f" ? spec::FLOAT64 : spec::INT64);
  }
  return step;
}

// Mapped through breakpoints 0 and 10: -5 and 0 give 1, 10 gives 2, 11 gives 3, and missing gives
// 4. The float array has only two values, so 11 and missing become NaN in y.
TEST(IntervalMapStep, WritesOverItsInputAndPadsShortArraysWithMissingValues) {
  StepRig rig({{"x", flex_type_enum::INT64}, {"y", flex_type_enum::FLOAT64}}, 5);
  rig.set("x", std::vector<long>{-5, 0, 10, 11, int64_missing});
  // Extra value arrays are ignored; entries beyond m + 1 are never used.
  const auto transform = build_with<28>(rig, interval_step("x", {"x", "y"}, {"v", "f", "v"}), files);
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("x"), Cells(std::vector<long>{1, 1, 2, 3, 4}));
  EXPECT_VALUES(rig.get("y"), Cells(std::vector<double>{0.5, 0.5, 1.5, double_nan, double_nan}));
}

// A string input does not fail the build. The error is logged, and the run returns the same
// message.
TEST(IntervalMapStep, ANonNumericInputLogsAndFailsWhenRun) {
  StepRig rig({{"x", flex_type_enum::STRING}, {"y", flex_type_enum::INT64}}, 1);
  const auto transform = build_with<28>(rig, interval_step("x", {"y"}, {"v"}), files);
  const std::string message = "inteval map is only numerical types. not string";
  EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{message});
  EXPECT_EQ(rig.run(*transform), message);
}

}  // namespace
}  // namespace ruvo
