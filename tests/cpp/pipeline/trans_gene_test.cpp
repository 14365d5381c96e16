// The factory: case numbers to step objects, the undefined step, pending kinds.
#include "pipeline/trans_gene.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "transform/transform_kinds.hpp"

namespace ruvo {
namespace {

// Passes empty archive, column, producer and contributor maps and a blank pipeline, so only the
// step itself decides which object trans_gene returns.
std::unique_ptr<Transformbase> build(const spec::Transformation& step) {
  const ArchiveFiles files;
  const ColumnMap column_map;
  const ProducerMap producers;
  const std::set<std::string> transformed;
  const ContribNames contrib_names;
  spec::Pipeline pipeline;
  return trans_gene(step, files, column_map, "", producers, transformed, contrib_names, &pipeline);
}

// Runs op on an empty frame with all three flags false and returns the runtime_error message, or
// "no error" if nothing is thrown.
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
  // Searching from the position of the first message checks that the undefined-step line is logged
  // after the unknown-type line.
  EXPECT_NE(log.find(": undefine transform\n", unknown), std::string::npos) << log;
  ASSERT_TRUE(transform);
  EXPECT_EQ(transform->type_case, 0u);
  EXPECT_FALSE(transform->has_contrib);
  EXPECT_FALSE(transform->contrib_op);
  EXPECT_TRUE(transform->contrib_entries.empty());
  EXPECT_EQ(run_error(*transform), "undefine transform");
}

// Expands is_built_kind<N> for each N in the sequence into a vector indexed by case number.
template <std::size_t... N>
std::vector<bool> built_kinds(std::index_sequence<N...>) {
  return {is_built_kind<static_cast<int>(N)>...};
}

TEST(TransGene, EveryKindIsNamedAndKindsNotBuiltYetFailWithTheirName) {
  // A sequence of 44 covers case numbers 0 through 43, so built[n] is valid for each n the loop
  // visits.
  const std::vector<bool> built = built_kinds(std::make_index_sequence<44>{});
  const auto* descriptor = spec::Transformation::descriptor();
  // Field numbers 4 through 43 are the kinds; each must exist in the descriptor and carry the name
  // transform_kind_name gives.
  for (int n = 4; n <= 43; ++n) {
    const auto* field = descriptor->FindFieldByNumber(n);
    ASSERT_NE(field, nullptr) << n;
    EXPECT_EQ(transform_kind_name(n), field->name());
    if (built[n]) continue;
    spec::Transformation step;
    // MutableMessage sets this oneof field to an empty message, which selects the kind without
    // contents; inputs and outputs stay empty, hence "[]" in the logged line.
    step.GetReflection()->MutableMessage(&step, field);
    ::testing::internal::CaptureStderr();
    const auto transform = build(step);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(transform);
    EXPECT_EQ(transform->type_case, static_cast<std::uint32_t>(n));
    const std::string message = field->name() + " transform is not built";
    EXPECT_NE(log.find(": " + message + ": the step reading [] and writing []"), std::string::npos) << log;
    EXPECT_EQ(run_error(*transform), message);
  }
  // 0 and 44, one step outside each end of the kind range, both give "undefined".
  EXPECT_EQ(transform_kind_name(0), std::string("undefined"));
  EXPECT_EQ(transform_kind_name(44), std::string("undefined"));
}

}  // namespace
}  // namespace ruvo
