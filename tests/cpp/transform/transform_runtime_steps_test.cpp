// The TensorFlow and torch steps without their runtimes: what they refuse at load, and
// that a runtime they cannot load leaves a step that fails when run.
#include <gtest/gtest.h>

#include <glob.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Holds the built step and the stderr captured while it was built. Stdout is captured too but
// thrown away.
struct Built {
  std::unique_ptr<Transformbase> transform;
  std::string log;
};

// Captures both streams so that load output stays out of the test's output. On an exception, both
// captures are ended before rethrowing so that the next build can start fresh captures.
Built build(StepRig& rig, const spec::Transformation& step, const ArchiveFiles& files, const std::string& lib_dir) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  Built built;
  try {
    // Runtime libraries are looked up under lib_dir. For example, "/nonexistent" leads to the path
    // "/nonexistent/tf_2.4.4/libtensorflow.so" quoted in a message below.
    built.transform = trans_gene(step, files, rig.column_map, lib_dir, {}, {}, {}, nullptr);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  ::testing::internal::GetCapturedStdout();
  built.log = ::testing::internal::GetCapturedStderr();
  return built;
}

// Counts the paths that glob finds for pattern. Any nonzero return from glob, including no match,
// counts as 0, and globfree is called either way on the zero-initialised glob_t.
std::size_t matches(const std::string& pattern) {
  glob_t found{};
  const std::size_t count = glob(pattern.c_str(), 0, nullptr, &found) == 0 ? found.gl_pathc : 0;
  globfree(&found);
  return count;
}

// The step's columns are the given inputs and the single output y. The op always names one tensor
// input "x" and one output "out", and reads its model from archive entries under file_name.
spec::Transformation tf_step(std::vector<std::string> inputs, const std::string& file_name = "saved") {
  spec::Transformation step;
  for (const auto& name : inputs) step.add_inputs(name);
  step.add_outputs("y");
  auto* op = step.mutable_tf_op();
  op->set_file_name(file_name);
  op->add_inputs("x");
  op->add_outputs("out");
  return step;
}

class TfEntryNameTest : public ::testing::TestWithParam<std::string> {};

// The parameter goes between "saved" and the probe name, for example "saved/../ruvo-escape-probe".
// The load must throw std::invalid_argument, and no file with the probe name may appear in any
// matching temporary folder or its ruvo subfolder.
TEST_P(TfEntryNameTest, AnEntryClimbingOutFailsTheLoadBeforeAnythingIsWritten) {
  StepRig rig({{"a", flex_type_enum::FLOAT32}, {"y", flex_type_enum::FLOAT32}}, 1);
  const std::string name = "saved" + GetParam() + "ruvo-escape-probe";
  EXPECT_THROW(build(rig, tf_step({"a"}), {{"saved/graph.pb", "g"}, {name, "x"}}, "/nonexistent"),
               std::invalid_argument);
  EXPECT_EQ(matches("/tmp/tmpdir*/ruvo-escape-probe") + matches("/tmp/tmpdir*/ruvo/ruvo-escape-probe"), 0u);
}

// The last name is built with an explicit length of 4, so its embedded NUL byte is kept and the
// entry is "/a", NUL, "b/".
INSTANTIATE_TEST_SUITE_P(Names, TfEntryNameTest,
                         ::testing::Values("/../", "../", "/x/../../", "/./../", std::string("/a\0b", 4) + "/"));

// "saved" names the model folder itself, and "saved/variables/x" lies in a subfolder. The load
// skips both with a [WARN] line naming each, and it does not throw.
TEST(TfStep, EntriesNeedingASubfolderOrNamingTheFolderAreLeftWithAWarning) {
  StepRig rig({{"a", flex_type_enum::FLOAT32}, {"y", flex_type_enum::FLOAT32}}, 1);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  trans_gene(tf_step({"a"}), {{"saved", ""}, {"saved/variables/x", ""}}, rig.column_map, "/nonexistent", {}, {}, {},
             nullptr);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[WARN]"), std::string::npos);
  EXPECT_NE(log.find("archive entry saved/variables/x is not a file of the model directory"), std::string::npos);
  EXPECT_NE(log.find("archive entry saved is not a file of the model directory"), std::string::npos);
}

// One refusal case: the rig's columns, the step to load, and the exact message the run must
// return.
struct UnservedCase {
  std::string label;
  std::vector<std::pair<std::string, flex_type_enum>> columns;
  spec::Transformation step;
  std::string message;
};

// gtest uses this to print a failing parameter by its label instead of by its raw bytes.
void PrintTo(const UnservedCase& c, std::ostream* out) { *out << c.label; }

class RuntimeStepUnservedTest : public ::testing::TestWithParam<UnservedCase> {};

// Both model entries are supplied, and "/nonexistent" makes any library load fail. Every case
// loads, logs an [ERROR] line, and returns its message only when run.
TEST_P(RuntimeStepUnservedTest, LogsAtLoadAndThrowsWhenRun) {
  const UnservedCase& c = GetParam();
  StepRig rig(c.columns, 2);
  const Built built = build(rig, c.step, {{"saved/graph.pb", "g"}, {"model.pt", "m"}}, "/nonexistent");
  EXPECT_NE(built.log.find("[ERROR]"), std::string::npos) << built.log;
  EXPECT_EQ(rig.run(*built.transform), c.message);
}

// tensor_sizes and tensor_types are lists with one entry per tensor. In
// torch_column_of_another_type, tensor 0 has size 2 and takes both a and b, so b's int64 is
// checked against the tensor's int32.
spec::Transformation torch_step(std::vector<std::string> inputs, std::vector<int> sizes,
                                std::vector<spec::TorchTensorType> types, std::vector<std::string> outputs = {"y"}) {
  spec::Transformation step;
  for (const auto& name : inputs) step.add_inputs(name);
  for (const auto& name : outputs) step.add_outputs(name);
  auto* op = step.mutable_pytorch_op();
  op->set_file_name("model.pt");
  for (int size : sizes) op->add_tensor_sizes(size);
  for (auto type : types) op->add_tensor_types(type);
  return step;
}

// The libraries are missing in every case, yet the type cases report the type problem rather than
// the library. tf_string_input lists b before a, showing that the string column is named wherever
// it sits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeStepUnservedTest,
    ::testing::Values(
        UnservedCase{"tf_missing_library",
                     {{"a", flex_type_enum::FLOAT32}, {"y", flex_type_enum::FLOAT32}},
                     tf_step({"a"}),
                     "tensorflow step: cannot load the TensorFlow library /nonexistent/tf_2.4.4/libtensorflow.so"},
        UnservedCase{"tf_string_input",
                     {{"a", flex_type_enum::STRING}, {"b", flex_type_enum::FLOAT32}, {"y", flex_type_enum::FLOAT32}},
                     tf_step({"b", "a"}),
                     "tensorflow step: input column a is string, not float32"},
        UnservedCase{"tf_double_output",
                     {{"a", flex_type_enum::FLOAT32}, {"y", flex_type_enum::FLOAT64}},
                     tf_step({"a"}),
                     "tensorflow step: output column y is float64, not float32"},
        UnservedCase{"torch_missing_library",
                     {{"a", flex_type_enum::FLOAT64}, {"y", flex_type_enum::FLOAT32}},
                     torch_step({"a"}, {1}, {spec::PYTORCH_TENSOR_FLOAT64}),
                     "torch step: cannot load the torch bridge /nonexistent/pytorch_1.9.0/libtorchlink_c.so"},
        UnservedCase{"torch_column_of_another_type",
                     {{"a", flex_type_enum::INT32}, {"b", flex_type_enum::INT64}, {"y", flex_type_enum::FLOAT32}},
                     torch_step({"a", "b"}, {2}, {spec::PYTORCH_TENSOR_INT32}),
                     "torch step: input column b is int64, tensor 0 takes int32"},
        UnservedCase{"torch_double_output",
                     {{"a", flex_type_enum::INT32}, {"y", flex_type_enum::FLOAT64}},
                     torch_step({"a"}, {1}, {spec::PYTORCH_TENSOR_INT32}),
                     "torch step: output column y is float64, not float32"}),
    [](const auto& info) { return info.param.label; });

// An unknown tensor type throws std::out_of_range at load. So does a files map without "model.pt".
TEST(TorchStep, UnknownTensorTypeFailsWithMapAt) {
  StepRig rig({{"a", flex_type_enum::FLOAT32}, {"y", flex_type_enum::FLOAT32}}, 1);
  EXPECT_THROW(build(rig, torch_step({"a"}, {1}, {spec::UNKNOWN_TENSOR_TYPE}), {{"model.pt", ""}}, ""),
               std::out_of_range);
  EXPECT_THROW(build(rig, torch_step({"a"}, {1}, {spec::PYTORCH_TENSOR_FLOAT32}), {}, ""), std::out_of_range);
}

}  // namespace
}  // namespace ruvo
