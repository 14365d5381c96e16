// 64-bit byte-buffer hashes (MurmurHash64A, MurmurHash3 x64-128) and the
// word combiner used to fold list hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace murmurhash {

std::uint64_t murmur_hash64a(const void* data, std::size_t len, std::uint64_t seed) noexcept;
std::pair<std::uint64_t, std::uint64_t> Murmor3MixRoutine64(std::uint64_t k1, std::uint64_t k2,
                                                            std::uint64_t seed) noexcept;
std::uint64_t hash64_combine(std::uint64_t a, std::uint64_t b) noexcept;
void murmur_hash3_x64_128(const void* data, std::size_t len, std::uint64_t seed, void* out) noexcept;
// MurmurHash64A with seed 0; a null buffer gives 0.
std::uint64_t hash_murmur2(const void* data, std::size_t len) noexcept;
// MurmurHash3 x64-128 with seed 0; writes h1 then h2 to out.
void hash_murmur3(const void* data, std::size_t len, void* out) noexcept;

}  // namespace murmurhash
