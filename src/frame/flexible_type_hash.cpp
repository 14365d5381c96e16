// Hashes of tagged values, for keying in-memory hash maps.
#include <cmath>
#include <cstring>
#include <limits>

#include "flexible_type/flexible_type.hpp"
#include "util/logging.hpp"
#include "util/murmurhash.hpp"

namespace ruvo {
namespace flexible_type_impl {

namespace {

// Seed shared by the string and float hashes.
constexpr std::uint64_t value_seed = 0xC70F6907ull;

// Every NaN of one width hashes alike, since all NaNs compare equal.
template <typename Float>
std::uint64_t hash_float(Float v) noexcept {
  // Zero returns 0 before hashing, so +0 and -0, which compare equal, hash alike.
  if (v == 0) return 0;
  if (std::isnan(v)) v = std::numeric_limits<Float>::quiet_NaN();
  return murmurhash::murmur_hash64a(&v, sizeof v, value_seed);
}

std::uint64_t unsupported() noexcept {
  RUVO_LOG_ERROR << "hash unsupported";
  return 0;
}

}  // namespace

// Integers are sign-extended to 64 bits and used as their own hash, so bool, int32 and int64
// values of -1 all give 2^64-1.
std::uint64_t murmur_hash_visitor::operator()(signed char v) const noexcept {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}
std::uint64_t murmur_hash_visitor::operator()(std::int32_t v) const noexcept {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}
std::uint64_t murmur_hash_visitor::operator()(std::int64_t v) const noexcept {
  return static_cast<std::uint64_t>(v);
}
std::uint64_t murmur_hash_visitor::operator()(float v) const noexcept { return hash_float(v); }
std::uint64_t murmur_hash_visitor::operator()(double v) const noexcept { return hash_float(v); }
std::uint64_t murmur_hash_visitor::operator()(const std::string& v) const noexcept {
  return murmurhash::murmur_hash64a(v.data(), v.size(), value_seed);
}
// Element hashes are folded in order with hash64_combine, nested lists recurse through
// apply_visitor, and the total gets one final multiply and xor-shift mix; an empty list hashes the
// mix of 0.
std::uint64_t murmur_hash_visitor::operator()(const flex_list& v) const noexcept {
  constexpr std::uint64_t M = 0xC6A4A7935BD1E995ull;
  constexpr std::uint64_t K = 0xC3A5C85C97CB3127ull;
  std::uint64_t h = 0;
  for (const auto& element : v) h = murmurhash::hash64_combine(h, element.apply_visitor(*this));
  const std::uint64_t x = (h ^ K) * M;
  return (x ^ (x >> 47)) * M;
}
// Datetime and the no-argument overload log an error and hash to 0, so all such keys share one
// bucket.
std::uint64_t murmur_hash_visitor::operator()(const tm&) const noexcept { return unsupported(); }
std::uint64_t murmur_hash_visitor::operator()() const noexcept { return unsupported(); }

}  // namespace flexible_type_impl
}  // namespace ruvo
