// The matrix-product step: the row rule's examples, in-place outputs and refused configurations.
#include <gtest/gtest.h>

#include "side_entries.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Checks the matrix-product step, which for each row multiplies the input values by each row of a
// row-major matrix read from an archive entry, with one matrix row per output. Entry m is the
// float64 2x2 matrix [[10, 20], [30, 40]], and m32 is a float32 entry whose first element is 0.5.
// Each test builds the step with build_with<25>, runs it, and compares the written cells. The
// refusal cases log at build and fail the run with the same text.
const ArchiveFiles files = {{"m", array_bytes<spec::Float64Array>(std::vector<double>{10, 20, 30, 40})},
                            {"m32", array_bytes<spec::Float32Array>(std::vector<float>{0.5f, 2})}};

// The matrix is one external entry, and its declared type decides how its bytes are read; an INT32
// declaration is refused.
spec::Transformation product_step(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                                  const std::string& entry, spec::DataType type) {
  spec::Transformation step = columns_step(inputs, outputs);
  *step.mutable_matrix_product_op()->mutable_matrix_data() = external(entry, type);
  return step;
}

TEST(MatrixProductStep, MultipliesTheRowByEachMatrixRowIntoColumnsOfExactlyTheRowCount) {
  StepRig rig({{"a", flex_type_enum::FLOAT64}, {"b", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT64},
               {"z", flex_type_enum::FLOAT64}},
              2);
  rig.set("a", std::vector<double>{1, -1});
  rig.set("b", std::vector<double>{2, 0.5});
  rig.set("z", std::vector<double>{9, 9, 9, 9, 9});
  // Row 1 gives y = 1*10 + 2*20 = 50 and z = 1*30 + 2*40 = 110. Row 2 gives y = -10 + 10 = 0 and z
  // = -30 + 20 = -10. z starts with five cells and must end with exactly two.
  const auto transform = build_with<25>(rig, product_step({"a", "b"}, {"y", "z"}, "m", spec::FLOAT64), files);
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("y"), Cells(std::vector<double>{50, 0}));
  EXPECT_CELLS(rig.get("z"), Cells(std::vector<double>{110, -10}));
}

TEST(MatrixProductStep, IntegerMissingValuesEnterAsNumbers) {
  StepRig rig({{"a", flex_type_enum::INT32}, {"y", flex_type_enum::FLOAT32}}, 1);
  rig.set("a", std::vector<int>{int32_missing});
  // With one input and one output only m32's first element, 0.5, is used. So y is the int32
  // missing marker times 0.5, computed as an ordinary number.
  const auto transform = build_with<25>(rig, product_step({"a"}, {"y"}, "m32", spec::FLOAT32), files);
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("y"), Cells(std::vector<float>{-1073741824.0f}));
}

TEST(MatrixProductStep, AnOutputThatIsAnInputFeedsTheLaterOutputs) {
  StepRig rig({{"a", flex_type_enum::FLOAT64}, {"b", flex_type_enum::FLOAT64}}, 1);
  rig.set("a", std::vector<double>{1});
  rig.set("b", std::vector<double>{2});
  // a = 1*10 + 2*20 = 50 first; then b = 50*30 + 2*40.
  const auto transform = build_with<25>(rig, product_step({"a", "b"}, {"a", "b"}, "m", spec::FLOAT64), files);
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_CELLS(rig.get("a"), Cells(std::vector<double>{50}));
  EXPECT_CELLS(rig.get("b"), Cells(std::vector<double>{1580}));
}

TEST(MatrixProductStep, ConfigurationsItCannotServeLogAndFailWhenRun) {
  struct Case {
    flex_type_enum input;
    flex_type_enum output;
    spec::DataType matrix;
    std::string message;
  };
  const std::vector<Case> cases = {
      {flex_type_enum::FLOAT64, flex_type_enum::FLOAT64, spec::INT32, "unknown matrix type"},
      {flex_type_enum::STRING, flex_type_enum::FLOAT64, spec::FLOAT64,
       "matrix product is only for numerical types. not string"},
      {flex_type_enum::FLOAT64, flex_type_enum::FLOAT32, spec::FLOAT64,
       "matrix product writes float64 outputs, output y is float32"}};
  // Each case logs its message once at build, and the run returns that same message.
  for (const Case& c : cases) {
    StepRig rig({{"a", c.input}, {"y", c.output}}, 1);
    const auto transform = build_with<25>(rig, product_step({"a"}, {"y"}, "m", c.matrix), files);
    EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{c.message});
    EXPECT_EQ(rig.run(*transform), c.message);
  }
}

}  // namespace
}  // namespace ruvo
