// The k-means step: distances and labels at their edges, and refused configurations.
#include <gtest/gtest.h>

#include "side_entries.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Two centroids in two dimensions, (0, 0) and (3, 4); read as float32 or float64.
const ArchiveFiles files = {{"c64", array_bytes<spec::Float64Array>(std::vector<double>{0, 0, 3, 4})},
                            {"c32", array_bytes<spec::Float32Array>(std::vector<float>{0, 0, 3, 4})}};

// The step reads "a" and "b" together as one point. It takes k centroids from the named archive
// entry, described with the declared type (float64 unless given).
spec::Transformation kmeans_step(spec::KMeansType type, int k, const std::string& entry,
                                 const std::vector<std::string>& outputs, spec::DataType declared = spec::FLOAT64) {
  spec::Transformation step = columns_step({"a", "b"}, outputs);
  step.mutable_kmeans_op()->set_type(type);
  step.mutable_kmeans_op()->set_k(k);
  *step.mutable_kmeans_op()->mutable_centroids() = external(entry, declared);
  return step;
}

// d2 is prefilled with 7 so tests can show that a third distance column beyond k = 2 is never
// written. label is int32 whatever the input type.
StepRig point_rig(flex_type_enum type, const std::vector<double>& a, const std::vector<double>& b) {
  StepRig rig({{"a", type}, {"b", type}, {"d0", type}, {"d1", type}, {"d2", type}, {"label", flex_type_enum::INT32}},
              a.size());
  if (type == flex_type_enum::FLOAT32) {
    rig.set("a", std::vector<float>(a.begin(), a.end()));
    rig.set("b", std::vector<float>(b.begin(), b.end()));
    rig.set("d2", std::vector<float>(a.size(), 7.0f));
  } else {
    rig.set("a", a);
    rig.set("b", b);
    rig.set("d2", std::vector<double>(a.size(), 7.0));
  }
  return rig;
}

TEST(KMeansStep, DistancesAndNearestLabels) {
  // On a centroid, equidistant (ties go to the lower index), NaN.
  StepRig rig = point_rig(flex_type_enum::FLOAT64, {3, 1.5, double_nan, 6}, {4, 2, 0, 8});
  const auto distance = build_with<24>(rig, kmeans_step(spec::DISTANCE, 2, "c64", {"d0", "d1", "d2"}), files);
  const auto label = build_with<24>(rig, kmeans_step(spec::LABEL, 2, "c64", {"label"}), files);
  EXPECT_EQ(rig.run(*distance), "");
  EXPECT_EQ(rig.run(*label), "");
  EXPECT_VALUES(rig.get("d0"), Cells(std::vector<double>{5, 2.5, double_nan, 10}));
  EXPECT_VALUES(rig.get("d1"), Cells(std::vector<double>{0, 2.5, double_nan, 5}));
  EXPECT_CELLS(rig.get("d2"), Cells(std::vector<double>(4, 7.0)));
  EXPECT_CELLS(rig.get("label"), Cells(std::vector<int>{1, 0, int32_missing, 1}));
}

// Declared FLOAT64, yet float32 inputs read the float32 entry "c32", and the point (3,4) yields 5
// and 0 in float32.
TEST(KMeansStep, Float32InputsReadFloat32CentroidsWhateverTheDeclaredType) {
  StepRig rig = point_rig(flex_type_enum::FLOAT32, {3}, {4});
  const auto distance =
      build_with<24>(rig, kmeans_step(spec::DISTANCE, 2, "c32", {"d0", "d1"}, spec::FLOAT64), files);
  EXPECT_EQ(rig.run(*distance), "");
  EXPECT_CELLS(rig.get("d0"), Cells(std::vector<float>{5}));
  EXPECT_CELLS(rig.get("d1"), Cells(std::vector<float>{0}));
}

// With k = 0, d0 keeps its 9 and the label becomes int32_missing.
TEST(KMeansStep, NoCentroidsWriteNoDistanceAndTheMissingLabel) {
  StepRig rig = point_rig(flex_type_enum::FLOAT64, {1}, {1});
  rig.set("d0", std::vector<double>{9});
  const auto distance = build_with<24>(rig, kmeans_step(spec::DISTANCE, 0, "c64", {"d0"}), files);
  const auto label = build_with<24>(rig, kmeans_step(spec::LABEL, 0, "c64", {"label"}), files);
  EXPECT_EQ(rig.run(*distance), "");
  EXPECT_EQ(rig.run(*label), "");
  EXPECT_CELLS(rig.get("d0"), Cells(std::vector<double>{9}));
  EXPECT_CELLS(rig.get("label"), Cells(std::vector<int>{int32_missing}));
}

// The outputs are the inputs themselves. If a were overwritten with 5 before b was computed, b
// would be the distance from (5,4) to (3,4), which is 2. The expected 0 shows the whole point is
// read before any output is written.
TEST(KMeansStep, DistancesWrittenOverTheInputsUseTheWholePoint) {
  StepRig rig = point_rig(flex_type_enum::FLOAT64, {3}, {4});
  spec::Transformation step = kmeans_step(spec::DISTANCE, 2, "c64", {"a", "b"});
  const auto distance = build_with<24>(rig, step, files);
  EXPECT_EQ(rig.run(*distance), "");
  EXPECT_CELLS(rig.get("a"), Cells(std::vector<double>{5}));
  EXPECT_CELLS(rig.get("b"), Cells(std::vector<double>{0}));
}

// An unknown kmeans type loads with an empty log and fails only when run. The cases below each log
// one line at load and return the same message on run.
TEST(KMeansStep, ConfigurationsItCannotServe) {
  {
    StepRig rig = point_rig(flex_type_enum::FLOAT64, {1}, {1});
    const auto transform = build_with<24>(rig, kmeans_step(spec::UNKNOWN_KMEANS_TYPE, 2, "c64", {"d0"}), files);
    EXPECT_EQ(rig.log, "");
    EXPECT_EQ(rig.run(*transform), "unknown kmeans type");
  }
  struct Case {
    flex_type_enum input;
    spec::KMeansType type;
    std::vector<std::string> outputs;
    std::string message;
  };
  // In order: int32 inputs have no centroid reader, DISTANCE with k = 2 but one output, and LABEL
  // aimed at a float64 column.
  const std::vector<Case> cases = {
      {flex_type_enum::INT32, spec::DISTANCE, {"d0", "d1"}, "unknown centroid type"},
      {flex_type_enum::FLOAT64, spec::DISTANCE, {"d0"}, "kmeans needs 2 output(s), the step names 1"},
      {flex_type_enum::FLOAT64, spec::LABEL, {"d0"}, "kmeans writes int32 outputs, output d0 is float64"}};
  for (const Case& c : cases) {
    StepRig rig({{"a", c.input}, {"b", c.input}, {"d0", flex_type_enum::FLOAT64}, {"d1", flex_type_enum::FLOAT64}},
                1);
    const auto transform = build_with<24>(rig, kmeans_step(c.type, 2, "c64", c.outputs), files);
    EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{c.message});
    EXPECT_EQ(rig.run(*transform), c.message);
  }
}

}  // namespace
}  // namespace ruvo
