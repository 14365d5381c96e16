// MurmurHash64A, MurmurHash3 x64-128 and the 64-bit word combiner.
#include "util/murmurhash.hpp"

#include <cstring>

namespace murmurhash {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
constexpr std::uint64_t rotr(std::uint64_t x, int r) { return (x >> r) | (x << (64 - r)); }

// memcpy reads the eight bytes without needing alignment. The word matches a little-endian read
// only on a little-endian host, so hashes differ on other hosts.
std::uint64_t load64(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);  // little-endian host
  return word;
}

std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}

constexpr std::uint64_t C1 = 0x87C37B91114253D5ull;
constexpr std::uint64_t C2 = 0x4CF5AD432745937Full;

}  // namespace

std::uint64_t murmur_hash64a(const void* data, std::size_t len, std::uint64_t seed) noexcept {
  constexpr std::uint64_t m = 0xC6A4A7935BD1E995ull;
  constexpr int r = 47;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(len) * m);
  // Whole eight-byte words are mixed in first. For len 11 there is one block and rest is 3.
  const std::size_t blocks = len / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t k = load64(bytes + 8 * i);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const unsigned char* tail = bytes + 8 * blocks;
  const std::size_t rest = len & 7;
  if (rest != 0) {
    // The tail bytes are XORed in at their little-endian positions. With rest 3, tail[2], tail[1]
    // and tail[0] land at shifts 16, 8 and 0, and h is multiplied only when a tail exists.
    for (std::size_t i = rest; i-- > 0;) h ^= static_cast<std::uint64_t>(tail[i]) << (8 * i);
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

void murmur_hash3_x64_128(const void* data, std::size_t len, std::uint64_t seed, void* out) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t h1 = seed;
  std::uint64_t h2 = seed;
  // Each 16-byte block feeds k1 into h1 and k2 into h2, and each lane then adds in the other, so
  // both halves depend on every block.
  const std::size_t blocks = len / 16;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t k1 = load64(bytes + 16 * i);
    std::uint64_t k2 = load64(bytes + 16 * i + 8);
    k1 *= C1; k1 = rotl(k1, 31); k1 *= C2; h1 ^= k1;
    h1 = rotl(h1, 27); h1 += h2; h1 = h1 * 5 + 0x52DCE729;
    k2 *= C2; k2 = rotl(k2, 33); k2 *= C1; h2 ^= k2;
    h2 = rotl(h2, 31); h2 += h1; h2 = h2 * 5 + 0x38495AB5;
  }
  const unsigned char* tail = bytes + 16 * blocks;
  const std::size_t rest = len & 15;
  std::uint64_t k1 = 0;
  std::uint64_t k2 = 0;
  // A tail of 9 to 15 bytes puts its bytes from the ninth onward into k2. With rest 13, tail[8] to
  // tail[12] go in at shifts 0 to 32, and the first eight bytes go into k1.
  if (rest > 8) {
    for (std::size_t i = rest; i-- > 8;) k2 ^= static_cast<std::uint64_t>(tail[i]) << (8 * (i - 8));
    k2 *= C2; k2 = rotl(k2, 33); k2 *= C1; h2 ^= k2;
  }
  if (rest > 0) {
    for (std::size_t i = rest < 8 ? rest : 8; i-- > 0;) k1 ^= static_cast<std::uint64_t>(tail[i]) << (8 * i);
    k1 *= C1; k1 = rotl(k1, 31); k1 *= C2; h1 ^= k1;
  }
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  // out receives h1 then h2 and must hold 16 bytes.
  std::uint64_t result[2] = {h1, h2};
  std::memcpy(out, result, sizeof result);
}

// One block-style round on k1 and k2 with both lanes started from seed, and no finalization.
// hash64_combine XORs the two lanes into one word.
std::pair<std::uint64_t, std::uint64_t> Murmor3MixRoutine64(std::uint64_t k1, std::uint64_t k2,
                                                            std::uint64_t seed) noexcept {
  k1 = rotr(k1 * C1, 31) * C2;
  k2 = rotl(k2 * C2, 31) * C1;
  std::uint64_t h1 = rotr(seed ^ k1, 27) + seed;
  h1 = h1 * 5 + 0x52DCE729;
  std::uint64_t h2 = rotr(seed ^ k2, 31) + h1;
  h2 = h2 * 5 + 0x38495AB5;
  return {h1, h2};
}

std::uint64_t hash64_combine(std::uint64_t a, std::uint64_t b) noexcept {
  const auto mixed = Murmor3MixRoutine64(a, b, 0x73A3916AE45D01E5ull);
  return mixed.first ^ mixed.second;
}

std::uint64_t hash_murmur2(const void* data, std::size_t len) noexcept {
  // A null pointer hashes to 0 whatever len is; hash_murmur3 has no such check.
  if (data == nullptr) return 0;
  return murmur_hash64a(data, len, 0);
}

void hash_murmur3(const void* data, std::size_t len, void* out) noexcept {
  murmur_hash3_x64_128(data, len, 0, out);
}

}  // namespace murmurhash
