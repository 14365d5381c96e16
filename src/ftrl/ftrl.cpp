// The feature hasher of each column type.
#include "ftrl/ftrl.hpp"

namespace ruvo {

// Picks the hasher for a column type; list, datetime, image and undefined columns get nullptr. The
// shift is 52 minus mantissa_nbits, e.g. 20 bits gives 32, and both float widths receive the same
// shift.
std::unique_ptr<Hasher> make_hasher(flex_type_enum type, int mantissa_nbits) {
  const auto shift = static_cast<std::uint32_t>(52 - mantissa_nbits);
  switch (type) {
    case flex_type_enum::BOOL: return std::make_unique<HasherInt<signed char>>();
    case flex_type_enum::INT32: return std::make_unique<HasherInt<int>>();
    case flex_type_enum::INT64: return std::make_unique<HasherInt<long>>();
    case flex_type_enum::FLOAT32: return std::make_unique<HasherFloat<float>>(shift);
    case flex_type_enum::FLOAT64: return std::make_unique<HasherFloat<double>>(shift);
    case flex_type_enum::STRING: return std::make_unique<HasherString>();
    default: return nullptr;
  }
}

}  // namespace ruvo
