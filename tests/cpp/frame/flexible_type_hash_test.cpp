// Value hashes and the byte-buffer hashes behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "flexible_type/flexible_type.hpp"
#include "util/murmurhash.hpp"

namespace ruvo {
namespace {

// Hashes go through the std::hash specialisation for flexible_type, which is what hash-based
// containers of values would call.
std::uint64_t hash_of(const flexible_type& value) { return std::hash<flexible_type>{}(value); }

// Wraps each integer as an INT64 element of a LIST value. An empty vector gives an empty list.
flexible_type int64_list(std::vector<std::int64_t> values) {
  flex_list elements;
  for (auto v : values) elements.emplace_back(v);
  return flexible_type(std::move(elements));
}

// name becomes the test's suffix in the instantiation below; hash is the expected 64-bit result
// for value.
struct HashCase {
  const char* name;
  flexible_type value;
  std::uint64_t hash;
};

class ValueHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(ValueHash, MatchesTheVector) { EXPECT_EQ(hash_of(GetParam().value), GetParam().hash); }

// Integers and bools are expected to hash to their own value widened with sign extension: -1 gives
// ~0, and the bool byte -128 gives 2^64 - 128, written as ~0 - 127. Both signed zeros hash to 0,
// matching their equality. List hashes depend on element order, since {1, 2} and {2, 1} differ.
INSTANTIATE_TEST_SUITE_P(
    Vectors, ValueHash,
    ::testing::Values(HashCase{"empty_list", int64_list({}), 0xB2AED596F5A8ECDAull},
                      HashCase{"list_of_zero", int64_list({0}), 0xD4F45173FAE1FA34ull},
                      HashCase{"list_1_2", int64_list({1, 2}), 0x641FED795A86198Eull},
                      HashCase{"list_2_1", int64_list({2, 1}), 0x9F8FA12F3C72077Cull},
                      HashCase{"bool_true", flexible_type::from_bool_byte(1), 1},
                      HashCase{"bool_missing", flexible_type::from_bool_byte(-128), ~std::uint64_t{0} - 127},
                      HashCase{"int32_one", flexible_type(std::int32_t{1}), 1},
                      HashCase{"int32_negative", flexible_type(std::int32_t{-1}), ~std::uint64_t{0}},
                      HashCase{"int64_one", flexible_type(std::int64_t{1}), 1},
                      HashCase{"float64_zero", flexible_type(0.0), 0},
                      HashCase{"float64_negative_zero", flexible_type(-0.0), 0},
                      HashCase{"float32_negative_zero", flexible_type(-0.0f), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A fixed value for combining two zero hashes; the list hash trace further down is built from this
// combine step.
TEST(ValueHash, CombineOfZeros) { EXPECT_EQ(murmurhash::hash64_combine(0, 0), 0x2512350D09D1F96Aull); }

TEST(ValueHash, FloatsHashTheirOwnWidth) {
  const double d = 1.0;
  const float f = 1.0f;
  // A double and a float are hashed as their raw 8 or 4 bytes with the same seed, so 1.0 gives
  // different hashes at the two widths.
  EXPECT_EQ(hash_of(flexible_type(d)), murmurhash::murmur_hash64a(&d, 8, 0xC70F6907));
  EXPECT_EQ(hash_of(flexible_type(f)), murmurhash::murmur_hash64a(&f, 4, 0xC70F6907));
  EXPECT_NE(hash_of(flexible_type(d)), hash_of(flexible_type(f)));
  const std::string s = "key";
  // Strings are hashed as their bytes, without a terminator, using the same seed as floats.
  EXPECT_EQ(hash_of(flexible_type(s)), murmurhash::murmur_hash64a(s.data(), s.size(), 0xC70F6907));
}

TEST(ValueHash, EveryNanOfOneWidthHashesAlike) {
  // Values that compare equal must hash alike, or hash lookups of NaN keys miss.
  const std::uint64_t bits = 0xFFF8000000000123ull;
  // memcpy reinterprets the raw bit pattern as a double, giving a NaN whose bits differ from
  // quiet_NaN().
  double odd_nan;
  std::memcpy(&odd_nan, &bits, sizeof odd_nan);
  EXPECT_EQ(hash_of(flexible_type(odd_nan)), hash_of(flexible_type(std::numeric_limits<double>::quiet_NaN())));
  // Negating the float NaN flips its sign bit, yet it must hash like the FLOAT32 missing value.
  EXPECT_EQ(hash_of(flexible_type(-std::nanf(""))), hash_of(NA(flex_type_enum::FLOAT32)));
}

TEST(ValueHash, UnsupportedElementsLogAndContributeZero) {
  flex_list elements{flexible_type(tm{}), flexible_type(std::int64_t{0}), flexible_type(tm{})};
  ::testing::internal::CaptureStderr();
  // The two tm elements cannot be hashed, so each one is expected to log once and count as 0.
  const std::uint64_t hash = hash_of(flexible_type(elements));
  const std::string err = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = err.find("hash unsupported"); at != std::string::npos; at = err.find("hash unsupported", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u);
  std::uint64_t h = 0;
  // Traces the expected list hash. The state starts at 0 and is combined once per element; every
  // contribution is 0, both for the two unsupported tm elements and for the INT64 zero, which
  // hashes to its value.
  for (int i = 0; i < 3; ++i) h = murmurhash::hash64_combine(h, 0);
  // The expected final mix XORs the state with one constant, multiplies, XORs the product with
  // itself shifted right by 47, and multiplies again.
  const std::uint64_t x = (h ^ 0xC3A5C85C97CB3127ull) * 0xC6A4A7935BD1E995ull;
  EXPECT_EQ(hash, (x ^ (x >> 47)) * 0xC6A4A7935BD1E995ull);
}

TEST(ByteHash, NullAndEmptyBuffersGiveZero) {
  // A null pointer gives 0 even with a nonzero length, so the pointer check comes before the
  // length is used.
  EXPECT_EQ(murmurhash::hash_murmur2(nullptr, 17), 0u);
  const char byte = 0;
  EXPECT_EQ(murmurhash::hash_murmur2(&byte, 0), 0u);
}

// SMHasher's verification: hash keys {0}, {0,1}, ... {0..254} with seed 256-n,
// hash the concatenated results with seed 0, and read the first 4 bytes.
template <typename Hash>
std::uint32_t smhasher_verification(size_t width, Hash hash) {
  // key grows one byte per round. Round n hashes only the first n bytes, so byte n, written just
  // before the call, is first hashed in the next round.
  std::vector<unsigned char> key(256);
  std::vector<unsigned char> results(256 * width);
  for (size_t n = 0; n < 256; ++n) {
    key[n] = static_cast<unsigned char>(n);
    // Each round writes its width-byte result into its own slot. Round 0 hashes an empty key with
    // seed 256, and round 255 hashes bytes 0 through 254 with seed 1.
    hash(key.data(), n, 256 - n, results.data() + n * width);
  }
  std::vector<unsigned char> final_hash(width);
  hash(results.data(), results.size(), 0, final_hash.data());
  std::uint32_t verification;
  // memcpy reads the first 4 result bytes in host byte order.
  std::memcpy(&verification, final_hash.data(), sizeof verification);
  return verification;
}

TEST(ByteHash, PublishedVerificationValues) {
  EXPECT_EQ(smhasher_verification(8,
                                  [](const void* data, size_t len, std::uint64_t seed, void* out) {
                                    // The 64-bit hash returns a value rather than writing to a
                                    // buffer, so this adapter stores it into the 8-byte slot.
                                    const std::uint64_t h = murmurhash::murmur_hash64a(data, len, seed);
                                    std::memcpy(out, &h, sizeof h);
                                  }),
            0x1F0D3804u);
  EXPECT_EQ(smhasher_verification(16, murmurhash::murmur_hash3_x64_128), 0x6384BA69u);
}

TEST(ByteHash, Murmur3WithSeedZeroWritesBothWords) {
  const std::string data = "The quick brown fox jumps over the lazy dog";
  std::uint64_t out[2];
  std::uint64_t expected[2];
  // hash_murmur3 has no seed argument and must match the seeded 128-bit hash with seed 0 in both
  // output words.
  murmurhash::hash_murmur3(data.data(), data.size(), out);
  murmurhash::murmur_hash3_x64_128(data.data(), data.size(), 0, expected);
  EXPECT_EQ(out[0], expected[0]);
  EXPECT_EQ(out[1], expected[1]);
  // hash_murmur2 is likewise murmur_hash64a with seed 0.
  EXPECT_EQ(murmurhash::hash_murmur2(data.data(), data.size()), murmurhash::murmur_hash64a(data.data(), data.size(), 0));
}

}  // namespace
}  // namespace ruvo
