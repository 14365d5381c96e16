// The one-byte type tag of values, columns and column declarations.
#pragma once

#include <cstdint>
#include <ostream>

namespace ruvo {

enum class flex_type_enum : std::uint8_t {
  UNDEFINED = 0,
  BOOL = 1,
  INT32 = 2,
  INT64 = 3,
  FLOAT32 = 4,
  FLOAT64 = 5,
  STRING = 6,
  LIST = 7,
  DATETIME = 8,
  IMAGE = 9,
};

// "undefined" for any byte outside the table.
const char* flex_type_enum_to_string(flex_type_enum type);

// Lets test frameworks and messages print a tag by its name.
inline void PrintTo(flex_type_enum type, std::ostream* out) { *out << flex_type_enum_to_string(type); }

}  // namespace ruvo
