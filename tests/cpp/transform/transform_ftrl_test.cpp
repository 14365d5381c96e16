// The FTRL step: feature hashes per column type, and scores where every weight is zero.
#include <gtest/gtest.h>

#include <cstring>

#include "ftrl/ftrl.hpp"
#include "side_entries.hpp"

namespace ruvo {
namespace {

using namespace testing;

// memcpy reads the double's bit pattern without breaking aliasing rules.
std::uint64_t bits_of(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Describes one hashed cell: its column holds one value, and mantissa_nbits is passed to the
// hasher.
struct HashCase {
  std::string label;
  Cells cell;
  int mantissa_nbits;
  std::uint64_t expected;
};

void PrintTo(const HashCase& c, std::ostream* out) { *out << c.label; }

class FeatureHashTest : public ::testing::TestWithParam<HashCase> {};

// The one-cell column is filled through the vector type held in the variant, then row 0 is hashed.
TEST_P(FeatureHashTest, HashesOneCell) {
  const HashCase& c = GetParam();
  flexible_col column(cells_type(c.cell));
  std::visit([&](const auto& values) { column.get<typename std::decay_t<decltype(values)>::value_type>() = values; },
             c.cell);
  const auto hasher = make_hasher(cells_type(c.cell), c.mantissa_nbits);
  ASSERT_NE(hasher, nullptr);
  EXPECT_EQ(hasher->hash(column, 0), c.expected);
}

const std::string text = "feature value";

// Missing values in each type, including NaN and the empty string, hash to missing_hash. Integers
// are sign-extended, so -2 gives 0xFFFFFFFFFFFFFFFE.
INSTANTIATE_TEST_SUITE_P(
    PerType, FeatureHashTest,
    ::testing::Values(
        HashCase{"BoolMissing", std::vector<signed char>{-128}, 52, missing_hash},
        HashCase{"BoolTrue", std::vector<signed char>{1}, 52, 1},
        HashCase{"Int32Negative", std::vector<int>{-2}, 52, 0xFFFFFFFFFFFFFFFEull},
        HashCase{"Int32Missing", std::vector<int>{int32_missing}, 52, missing_hash},
        HashCase{"Int64", std::vector<long>{-1}, 52, ~0ull},
        HashCase{"Float64Full", std::vector<double>{0.1}, 52, bits_of(0.1)},
        HashCase{"Float64TenBits", std::vector<double>{1.0 + 0x1p-20}, 10, bits_of(1.0) >> 42},
        HashCase{"Float64NaN", std::vector<double>{double_nan}, 52, missing_hash},
        HashCase{"Float32AsItsDouble", std::vector<float>{0.5f}, 40, bits_of(0.5) >> 12},
        HashCase{"Float32NaN", std::vector<float>{float_nan}, 40, missing_hash},
        HashCase{"StringMurmur", std::vector<std::string>{text}, 52, murmurhash::hash_murmur2(text.data(), text.size())},
        HashCase{"StringEmpty", std::vector<std::string>{""}, 52, missing_hash}),
    [](const auto& info) { return info.param.label; });

// Date-time and list columns get no hasher, so make_hasher returns nullptr.
TEST(FeatureHash, ColumnsWithoutHasher) {
  EXPECT_EQ(make_hasher(flex_type_enum::DATETIME, 52), nullptr);
  EXPECT_EQ(make_hasher(flex_type_enum::LIST, 52), nullptr);
}

// z = 0.25 everywhere, below lambda1: every weight is zero.
const ArchiveFiles files = {{"z", array_bytes<spec::Float64Array>(std::vector<double>(8, 0.25))},
                            {"n", array_bytes<spec::Float64Array>(std::vector<double>(8, 1.0))}};

// One feature column a. The label count follows label_ids, and the z and n arrays are read from
// the archive entries of those names.
spec::Transformation ftrl_step(spec::FtrlModelType type, const std::vector<int>& label_ids,
                               const std::vector<std::string>& outputs) {
  spec::Transformation step = columns_step({"a"}, outputs);
  spec::FtrlOp& ftrl = *step.mutable_ftrl_op();
  ftrl.set_nlabels(static_cast<int>(label_ids.size()));
  ftrl.set_nfeatures(1);
  ftrl.set_alpha(0.1);
  ftrl.set_beta(1);
  ftrl.set_lambda1(0.5);
  ftrl.set_model_type(type);
  ftrl.set_mantissa_nbits(52);
  ftrl.set_nbins(4);
  ftrl.set_model_nrows(4);
  ftrl.add_feature_names("a");
  for (int id : label_ids) ftrl.add_data_label_ids(id);
  *ftrl.mutable_z() = external("z", spec::FLOAT64);
  *ftrl.mutable_n() = external("n", spec::FLOAT64);
  return step;
}

// Both the string "x" and the empty row score the same, since every weight is zero.
TEST(FtrlStep, ZeroWeightsScoreTheLinkOfZero) {
  StepRig rig({{"a", flex_type_enum::STRING}, {"p", flex_type_enum::FLOAT32}, {"q", flex_type_enum::FLOAT32},
               {"r", flex_type_enum::FLOAT64}},
              2);
  rig.set("a", std::vector<std::string>{"x", ""});
  // For regression the link of zero is 0.
  const auto regression = build_with<36>(rig, ftrl_step(spec::REGRESSION, {0}, {"r"}), files);
  // The label with id 1 takes the complement of the other.
  const auto binomial = build_with<36>(rig, ftrl_step(spec::BINOMIAL, {1, 0}, {"p", "q"}), files);
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*regression), "");
  EXPECT_EQ(rig.run(*binomial), "");
  EXPECT_CELLS(rig.get("r"), Cells(std::vector<double>{0, 0}));
  // For binomial, the sigmoid of zero is 0.5, and its complement for the other label is also 0.5.
  EXPECT_CELLS(rig.get("p"), Cells(std::vector<float>{0.5f, 0.5f}));
  EXPECT_CELLS(rig.get("q"), Cells(std::vector<float>{0.5f, 0.5f}));
  // With no rows and an empty r, the run still succeeds.
  rig.frame.nrow = 0;
  rig.set("r", std::vector<double>{});
  EXPECT_EQ(rig.run(*regression), "");
}

// An int32 output logs nothing at load and fails only when run.
TEST(FtrlStep, AnOutputTypeItCannotServeFailsWhenRunWithoutALine) {
  StepRig rig({{"a", flex_type_enum::STRING}, {"y", flex_type_enum::INT32}}, 1);
  const auto transform = build_with<36>(rig, ftrl_step(spec::REGRESSION, {0}, {"y"}), files);
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform), "unknown output_type");
}

}  // namespace
}  // namespace ruvo
