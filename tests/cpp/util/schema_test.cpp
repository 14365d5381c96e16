// Schema registration when the library loads, and generated names that other code relies on.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include <string>

#include "Pipeline.pb.h"

namespace {

using google::protobuf::DescriptorPool;

class SchemaFileRegistered : public testing::TestWithParam<std::string> {};

TEST_P(SchemaFileRegistered, IsInGeneratedPool) {
  EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(GetParam()), nullptr) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    AllSeventeen, SchemaFileRegistered,
    testing::Values("Agg.proto", "AsType.proto", "BinaryOp.proto", "Column.proto", "Custom.proto",
                    "Datepart.proto", "Ftrl.proto", "Group.proto", "Map.proto", "Math.proto",
                    "NA.proto", "NewColumn.proto", "Pipeline.proto", "Problem.proto",
                    "Statistics.proto", "Text.proto", "Tree.proto"),
    [](const testing::TestParamInfo<std::string>& info) {
      return info.param.substr(0, info.param.find('.'));
    });

TEST(SchemaRegistration, StatisticsMessagesAreFoundWithoutAnyReference) {
  // Nothing in the library refers to these classes: only static registration
  // can have put them into the pool.
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("Statistics.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "data.stat");
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("data.stat.DatasetStatistics"),
            nullptr);
}

TEST(SchemaNames, ImageNetModesKeepTheirSpelling) {
  // The exporter spells these without the second I of "preprocessing".
  EXPECT_EQ(ruvo::spec::UNKNOWN_IMAGENET_PREPROCESSNG_MODE, 0);
  EXPECT_EQ(ruvo::spec::IMAGENET_PREPROCESSNG_TF, 1);
  EXPECT_EQ(ruvo::spec::IMAGENET_PREPROCESSNG_TORCH, 2);
  EXPECT_EQ(ruvo::spec::IMAGENET_PREPROCESSNG_CAFFE, 3);
  EXPECT_EQ(ruvo::spec::ImageNetPreprocessingMode_Name(ruvo::spec::IMAGENET_PREPROCESSNG_TORCH),
            "IMAGENET_PREPROCESSNG_TORCH");
  EXPECT_FALSE(ruvo::spec::ImageNetPreprocessingMode_IsValid(4));
}

}  // namespace
