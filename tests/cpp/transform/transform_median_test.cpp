// The median and moment steps: the rules' examples, NaN ordering, and types they cannot serve.
#include <gtest/gtest.h>

#include <limits>

#include "side_entries.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Runs the median and moment steps over parameterized rows and checks the types they refuse. Each
// RowCase gives input columns, named x0, x1 and so on, and an expected column y. The cell types of
// these columns set the frame's column types, and the size of y sets the row count. The test then
// builds either a median step or a moment step of the given order and compares y value by value.
// In the refusal test, unsupported types log one message, and every case except the string median
// also fails the run with that message.
struct RowCase {
  std::string label;
  int kind;  // 16 median, 18 moment
  // The moment's order; median cases ignore it.
  int order;
  // One Cells per input column, each holding one cell per row.
  std::vector<Cells> inputs;
  Cells expected;
};

void PrintTo(const RowCase& c, std::ostream* out) { *out << c.label; }

class RowStatisticTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowStatisticTest, WritesTheStatisticOfEachRow) {
  const RowCase& c = GetParam();
  std::vector<std::pair<std::string, flex_type_enum>> columns = {{"y", cells_type(c.expected)}};
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    inputs.push_back("x" + std::to_string(i));
    columns.emplace_back(inputs.back(), cells_type(c.inputs[i]));
  }
  // The row count comes from the expected cells, so a case with no inputs still has one row.
  StepRig rig(columns, std::visit([](const auto& v) { return v.size(); }, c.expected));
  for (std::size_t i = 0; i < c.inputs.size(); ++i) rig.set(inputs[i], c.inputs[i]);
  spec::Transformation step = columns_step(inputs, {"y"});
  if (c.kind == 16) {
    step.mutable_median_op();
  } else {
    step.mutable_moment_op()->set_order(c.order);
  }
  const auto transform = rig.build(step);
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_VALUES(rig.get("y"), c.expected);
}

using D = std::vector<double>;
using I = std::vector<int>;
using L = std::vector<long>;
constexpr long int64_max = std::numeric_limits<long>::max();

// Traced cases: MedianEvenInt sorts its rows to 1 2 3 4 and -5 -3 0 7, so 2.5 is written as 2 and
// -1.5 as -1. EvenIntNoOverflow averages int64_max and int64_max - 2 to int64_max - 1 without
// overflowing. NaN sorts after every number, so {NaN, 1, 3} has median 3 and {NaN, 1} averages 1
// with NaN. The variance of 1..4 is the mean of 2.25, 0.25, 0.25 and 2.25, which is 1.25. Order 0
// writes 1 even for NaN, and with no inputs order 1 writes 0 while order 2 writes NaN.
INSTANTIATE_TEST_SUITE_P(
    Rules, RowStatisticTest,
    ::testing::Values(
        RowCase{"MedianOdd", 16, 0, {D{3}, D{1}, D{2}}, D{2}},
        RowCase{"MedianEvenFloat", 16, 0, {D{4}, D{1}, D{3}, D{2}}, D{2.5}},
        RowCase{"MedianEvenInt", 16, 0, {I{4, -3}, I{1, -5}, I{3, 0}, I{2, 7}}, I{2, -1}},
        RowCase{"MedianEvenIntNoOverflow", 16, 0, {L{int64_max}, L{int64_max - 2}}, L{int64_max - 1}},
        RowCase{"MedianSingleInput", 16, 0, {std::vector<float>{1.5f}}, std::vector<float>{1.5f}},
        RowCase{"MedianNaNSortsLast", 16, 0, {D{double_nan, 1}, D{1, double_nan}, D{3, 3}}, D{3, 3}},
        RowCase{"MedianNaNInTheMiddlePair", 16, 0, {D{double_nan}, D{1}}, D{double_nan}},
        RowCase{"MomentVariance", 18, 2, {D{1}, D{2}, D{3}, D{4}}, D{1.25}},
        RowCase{"MomentThird", 18, 3, {D{1}, D{2}, D{3}}, D{0}},
        RowCase{"MomentZeroWritesOne", 18, 0, {D{double_nan}}, D{1}},
        RowCase{"MomentOneWritesZero", 18, 1, {}, D{0}},
        RowCase{"MomentWithoutInputsIsNaN", 18, 2, {}, D{double_nan}}),
    [](const auto& info) { return info.param.label; });

// A string median logs at build, yet its run succeeds and leaves y untouched.
TEST(RowStatisticStep, TypesTheyCannotServe) {
  {
    StepRig rig({{"x", flex_type_enum::STRING}, {"y", flex_type_enum::STRING}}, 1);
    rig.set("y", std::vector<std::string>{"kept"});
    spec::Transformation step = columns_step({"x"}, {"y"});
    step.mutable_median_op();
    const auto transform = rig.build(step);
    EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{"median op is only for numerical types. not string"});
    EXPECT_EQ(rig.run(*transform), "");
    EXPECT_CELLS(rig.get("y"), Cells(std::vector<std::string>{"kept"}));
  }
  struct Case {
    int kind;
    flex_type_enum input;
    flex_type_enum output;
    std::string message;
  };
  // The moment takes only float columns, and both steps read every input as the output's type, so
  // a mismatch names the input.
  const std::vector<Case> cases = {
      {18, flex_type_enum::INT32, flex_type_enum::INT32, "moment is only for float32/float64 types. not int32"},
      {18, flex_type_enum::FLOAT32, flex_type_enum::FLOAT64,
       "moment reads every input as its output type float64, input x is float32"},
      {16, flex_type_enum::INT64, flex_type_enum::INT32,
       "median op reads every input as its output type int32, input x is int64"}};
  for (const Case& c : cases) {
    StepRig rig({{"x", c.input}, {"y", c.output}}, 1);
    spec::Transformation step = columns_step({"x"}, {"y"});
    if (c.kind == 16) {
      step.mutable_median_op();
    } else {
      step.mutable_moment_op()->set_order(2);
    }
    const auto transform = rig.build(step);
    EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{c.message});
    EXPECT_EQ(rig.run(*transform), c.message);
  }
  // A median with no inputs still builds without throwing; its run then reports the counts 0 and
  // 1.
  StepRig rig({{"y", flex_type_enum::FLOAT64}}, 1);
  spec::Transformation step = columns_step({}, {"y"});
  step.mutable_median_op();
  const auto transform = rig.build(step);
  EXPECT_EQ(rig.run(*transform), "median_op transform needs 1 input(s) and 1 output(s), the step names 0 and 1");
}

}  // namespace
}  // namespace ruvo
