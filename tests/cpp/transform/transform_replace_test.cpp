// The value replacement step: tables read from two side entries, NaN keys kept
// out of the ordering, mismatched arrays, refusals and broken entries.
#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Appends each value in order to a fresh Array message and returns its serialized bytes, which is
// the form the "k" and "v" archive entries are given in below.
template <typename Array, typename T>
std::string array_bytes(const std::vector<T>& values) {
  Array array;
  for (const T& value : values) array.add_values(value);
  return array.SerializeAsString();
}

// The step from x to y with keys in entry "k" and values in entry "v".
std::unique_ptr<Transformbase> build_replace(StepRig& rig, const ArchiveFiles& files) {
  spec::Transformation step = testing::one_to_one("x", "y");
  step.mutable_replace_op()->mutable_key()->set_file_name("k");
  step.mutable_replace_op()->mutable_value()->set_file_name("v");
  ::testing::internal::CaptureStderr();
  std::unique_ptr<Transformbase> transform;
  // Stderr is captured around the load so its log lands in rig.log. On a throw, the capture is
  // ended and saved before rethrowing, so the next build can start its own capture and a test can
  // still read what was logged.
  try {
    transform = trans_gene(step, files, rig.column_map, "", {}, {}, {}, nullptr);
  } catch (...) {
    rig.log = ::testing::internal::GetCapturedStderr();
    throw;
  }
  rig.log = ::testing::internal::GetCapturedStderr();
  return transform;
}

// One table case. keys and values are the raw bytes of entries "k" and "v", input fills column x,
// expected is what y must hold after the run, and logged lists the error messages the load must
// print.
struct ReplaceCase {
  std::string label;
  std::string keys;
  std::string values;
  Cells input;
  Cells expected;
  std::vector<std::string> logged;
};

class ReplaceStepTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceStepTest, GivesTheStatedCells) {
  const ReplaceCase& c = GetParam();
  // The row count is the length of whichever vector the input variant holds, so a case sets its
  // own number of rows.
  const size_t rows = std::visit([](const auto& v) { return v.size(); }, c.input);
  // x and y get the same type, so the step writes into a column of the input's type; mixed types
  // are covered by the last test.
  StepRig rig({{"x", cells_type(c.input)}, {"y", cells_type(c.input)}}, rows);
  rig.set("x", c.input);
  const auto transform = build_replace(rig, {{"k", c.keys}, {"v", c.values}});
  // The pairing messages are checked right after the load, before the run. An empty string from
  // run means the run succeeded.
  EXPECT_EQ(testing::error_messages(rig.log), c.logged);
  ASSERT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("y"), c.expected);
}

// Two floats built from different bit patterns. They are the distinct NaN keys of
// NaNKeyMatchesEveryNaN.
const float nan_a = float_of_bits(0x7fc00001u);
const float nan_b = float_of_bits(0xffc00002u);

// A trace of LastDuplicateWins: the pairs are 1→10, 2→20 and 1→30, and the later 1→30 overrides.
// Input {1,2,3} gives {30,20,3}; 3 is no key, so it is copied. In SignedZerosAreOneKey, 0.0 and
// -0.0 are the same key, so the later -0.0→2.0 maps both inputs to 2.0. In MoreKeysThanValues only
// 1→10 is paired, so 2 and 3 pass through.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceStepTest,
    ::testing::Values(
        ReplaceCase{"LastDuplicateWins", array_bytes<spec::Int32Array>(std::vector<int>{1, 2, 1}),
                    array_bytes<spec::Int32Array>(std::vector<int>{10, 20, 30}), std::vector<int>{1, 2, 3},
                    std::vector<int>{30, 20, 3}, {}},
        ReplaceCase{"EmptyKeysCopyEverything", "", "", std::vector<long>{5, int64_missing},
                    std::vector<long>{5, int64_missing}, {}},
        ReplaceCase{"MissingValuesAreOrdinaryKeys",
                    array_bytes<spec::Int64Array>(std::vector<long>{int64_missing}),
                    array_bytes<spec::Int64Array>(std::vector<long>{0}), std::vector<long>{int64_missing, 4},
                    std::vector<long>{0, 4}, {}},
        ReplaceCase{"StringsMatchByteForByte",
                    array_bytes<spec::StrArray>(std::vector<std::string>{"A", ""}),
                    array_bytes<spec::StrArray>(std::vector<std::string>{"upper", "missing"}),
                    std::vector<std::string>{"a", "A ", "A", ""},
                    std::vector<std::string>{"a", "A ", "upper", "missing"}, {}},
        ReplaceCase{"SignedZerosAreOneKey", array_bytes<spec::Float64Array>(std::vector<double>{0.0, -0.0}),
                    array_bytes<spec::Float64Array>(std::vector<double>{1.0, 2.0}), std::vector<double>{-0.0, 0.0},
                    std::vector<double>{2.0, 2.0}, {}},
        // Every NaN input matches the last NaN key, whatever the payloads.
        ReplaceCase{"NaNKeyMatchesEveryNaN",
                    array_bytes<spec::Float32Array>(std::vector<float>{nan_a, 1.0f, nan_b}),
                    array_bytes<spec::Float32Array>(std::vector<float>{5.0f, 6.0f, 7.0f}),
                    std::vector<float>{float_nan, nan_a, 1.0f, 2.0f}, std::vector<float>{7.0f, 7.0f, 6.0f, 2.0f}, {}},
        ReplaceCase{"WithoutANaNKeyNaNIsCopied", array_bytes<spec::Float64Array>(std::vector<double>{1.0}),
                    array_bytes<spec::Float64Array>(std::vector<double>{2.0}),
                    std::vector<double>{double_of_bits(0x7ff8000000000005u), 1.0},
                    std::vector<double>{double_of_bits(0x7ff8000000000005u), 2.0}, {}},
        ReplaceCase{"MoreKeysThanValuesPairsTheCommonLength",
                    array_bytes<spec::Int32Array>(std::vector<int>{1, 2, 3}),
                    array_bytes<spec::Int32Array>(std::vector<int>{10}), std::vector<int>{1, 2, 3},
                    std::vector<int>{10, 2, 3},
                    {"replace op pairs k (3 keys) with v (1 values): only the first 1 are used"}},
        ReplaceCase{"MoreValuesThanKeysDropsTheExtra", array_bytes<spec::Int32Array>(std::vector<int>{1}),
                    array_bytes<spec::Int32Array>(std::vector<int>{10, 20}), std::vector<int>{1, 2},
                    std::vector<int>{10, 2},
                    {"replace op pairs k (1 keys) with v (2 values): only the first 1 are used"}}),
    [](const auto& info) { return info.param.label; });

// An unsupported column type does not throw. The load logs "invalid map type: bool", still returns
// a step, and running it returns the same message.
TEST(ReplaceStep, RefusesUnservedColumnsAndFailsOnBrokenEntries) {
  const std::string ints = array_bytes<spec::Int32Array>(std::vector<int>{1});
  StepRig rig({{"x", flex_type_enum::BOOL}, {"y", flex_type_enum::BOOL}}, 1);
  auto transform = build_replace(rig, {{"k", ints}, {"v", ints}});
  EXPECT_EQ(transform->type_case, 27u);
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{"invalid map type: bool"});
  EXPECT_EQ(rig.run(*transform), "invalid map type: bool");
  // If the files map has no "v" entry, the build itself throws std::out_of_range instead of
  // logging.
  EXPECT_THROW(build_replace(rig, {{"k", ints}}), std::out_of_range);

  // An int32 input with an int64 output loads without throwing, but the run reports the mismatch
  // because the step writes the input's type.
  StepRig mixed({{"x", flex_type_enum::INT32}, {"y", flex_type_enum::INT64}}, 1);
  transform = build_replace(mixed, {{"k", ints}, {"v", ints}});
  EXPECT_EQ(mixed.run(*transform), "replace op writes the input's type int32, the output column is int64");
  // Value bytes that do not parse make the build throw std::invalid_argument.
  EXPECT_THROW(build_replace(mixed, {{"k", ints}, {"v", std::string("\xff\xff", 2)}}), std::invalid_argument);
}

}  // namespace
}  // namespace ruvo
