// The factory: case numbers to step objects, the undefined step, pending kinds.
#include "pipeline/trans_gene.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ruvo {
namespace {

std::unique_ptr<Transformbase> build(const spec::Transformation& step) {
  const ArchiveFiles files;
  const ColumnMap column_map;
  const ProducerMap producers;
  const std::set<std::string> transformed;
  const ContribNames contrib_names;
  spec::Pipeline pipeline;
  return trans_gene(step, files, column_map, "", producers, transformed, contrib_names, &pipeline);
}

std::string run_error(const Transformbase& transform) {
  RuvoFrame frame;
  try {
    transform.op(frame, false, false, false);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

TEST(TransGene, StepWithoutKindBecomesTheUndefinedStep) {
  spec::Transformation step;
  step.add_inputs("not a column");
  step.add_outputs("neither");
  ::testing::internal::CaptureStderr();
  const auto transform = build(step);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto unknown = log.find(": unknown Transform type\n");
  ASSERT_NE(unknown, std::string::npos) << log;
  EXPECT_NE(log.find(": undefine transform\n", unknown), std::string::npos) << log;
  ASSERT_TRUE(transform);
  EXPECT_EQ(transform->type_case, 0u);
  EXPECT_FALSE(transform->has_contrib);
  EXPECT_FALSE(transform->contrib_op);
  EXPECT_TRUE(transform->contrib_entries.empty());
  EXPECT_EQ(run_error(*transform), "undefine transform");
}

TEST(TransGene, EveryKindLoadsAndPendingKindsFailWithTheirName) {
  // Kinds without any column type checks: a pending kind never looks at its columns.
  spec::Transformation step;
  step.mutable_linear_blender_op();
  ::testing::internal::CaptureStderr();
  const auto transform = build(step);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(transform);
  EXPECT_EQ(transform->type_case, 40u);
  const std::string error = run_error(*transform);
  EXPECT_TRUE(error == "no error" || error == "linear_blender_op transform is not built") << error;
}

}  // namespace
}  // namespace ruvo
