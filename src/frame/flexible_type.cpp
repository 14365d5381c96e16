// Tagged values: construction, reference counting, equality, printing and
// missing values.
#include "flexible_type/flexible_type.hpp"

#include <CImg.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "util/logging.hpp"

namespace ruvo {

namespace {

// Drops one reference; only the caller whose decrement takes the count from 1 to 0 deletes the box
// and nulls its pointer. A null box is ignored.
template <typename T>
void release(flexible_box<T>*& box) noexcept {
  if (box != nullptr && box->refcount.fetch_sub(1) == 1) {
    delete box;
    box = nullptr;
  }
}

// Adds one reference to a shared box; callers switch on the tag first, so scalar payloads never
// reach here.
template <typename T>
void retain(flexible_box<T>* box) noexcept {
  if (box != nullptr) box->refcount.fetch_add(1);
}

}  // namespace

// Names a type tag for logs and printing; any tag without a case, UNDEFINED included, gives
// "undefined".
const char* flex_type_enum_to_string(flex_type_enum type) {
  switch (type) {
    case flex_type_enum::BOOL: return "bool";
    case flex_type_enum::INT32: return "int32";
    case flex_type_enum::INT64: return "int64";
    case flex_type_enum::FLOAT32: return "float32";
    case flex_type_enum::FLOAT64: return "float64";
    case flex_type_enum::STRING: return "string";
    case flex_type_enum::LIST: return "list";
    case flex_type_enum::DATETIME: return "datetime";
    case flex_type_enum::IMAGE: return "image";
    default: return "undefined";
  }
}

// Builds a list of n elements, each reset to an empty value of type t, e.g. (3, INT32) gives three
// int32 zeros; reset gives each STRING, LIST, DATETIME or IMAGE element its own box, so no two
// elements share storage.
flexible_type::flexible_type(size_t n, flex_type_enum t) : type(flex_type_enum::LIST) {
  val.list = new flexible_box<flex_list>();
  val.list->value.resize(n);
  for (auto& element : val.list->value) element.reset(t);
}

flexible_type::flexible_type(std::string v) : type(flex_type_enum::STRING) {
  // Each boxed constructor starts the count at 1 for the new value's own reference.
  val.string = new flexible_box<std::string>{{1}, std::move(v)};
}

flexible_type::flexible_type(flex_list v) : type(flex_type_enum::LIST) {
  val.list = new flexible_box<flex_list>{{1}, std::move(v)};
}

flexible_type::flexible_type(const tm& v) : type(flex_type_enum::DATETIME) {
  val.datetime = new flexible_box<tm>{{1}, v};
}

// Stores the byte with no check, so the -128 marker that NA uses for bool survives; printing
// treats any nonzero byte as True.
flexible_type flexible_type::from_bool_byte(signed char byte) noexcept {
  flexible_type value;
  value.type = flex_type_enum::BOOL;
  value.val.boolean = byte;
  return value;
}

// Scalars are copied by value; boxed payloads are shared and their count is raised, so both values
// point at one box.
flexible_type::flexible_type(const flexible_type& other) noexcept : val(other.val), type(other.type) {
  switch (type) {
    case flex_type_enum::STRING: retain(val.string); break;
    case flex_type_enum::LIST: retain(val.list); break;
    case flex_type_enum::DATETIME: retain(val.datetime); break;
    case flex_type_enum::IMAGE: retain(val.image); break;
    default: break;
  }
}

// Takes the payload without touching the count and leaves `other` UNDEFINED with a zeroed payload,
// which decref ignores, so the reference is moved rather than released twice.
flexible_type::flexible_type(flexible_type&& other) noexcept : val(other.val), type(other.type) {
  other.type = flex_type_enum::UNDEFINED;
  other.val.int64 = 0;
}

flexible_type& flexible_type::operator=(const flexible_type& other) noexcept {
  if (this == &other) return *this;
  // Take the new reference before dropping the old one: `other` may live
  // inside the box this value is about to release.
  flexible_type copy(other);
  decref(val, type);
  val = copy.val;
  type = copy.type;
  // Marking the copy UNDEFINED hands its reference over to this value; decref skips UNDEFINED, so
  // the box is not released again through the copy.
  copy.type = flex_type_enum::UNDEFINED;
  return *this;
}

flexible_type& flexible_type::operator=(flexible_type&& other) noexcept {
  if (this == &other) return *this;
  // The payload is detached from `other` before the old payload is released, for the same reason
  // as in copy assignment: `other` may sit inside the box being released.
  union_type payload = other.val;
  flex_type_enum tag = other.type;
  other.type = flex_type_enum::UNDEFINED;
  other.val.int64 = 0;
  decref(val, type);
  val = payload;
  type = tag;
  return *this;
}

void flexible_type::decref(union_type& payload, flex_type_enum t) noexcept {
  switch (t) {
    case flex_type_enum::STRING: release(payload.string); break;
    case flex_type_enum::LIST: release(payload.list); break;
    case flex_type_enum::DATETIME: release(payload.datetime); break;
    case flex_type_enum::IMAGE: release(payload.image); break;
    default: break;
  }
}

void flexible_type::reset(flex_type_enum t) {
  // The new box is allocated before the old payload is released, so a failing allocation leaves
  // this value as it was. Unboxed types end with a zeroed payload.
  union_type fresh;
  fresh.int64 = 0;
  switch (t) {
    case flex_type_enum::STRING: fresh.string = new flexible_box<std::string>(); break;
    case flex_type_enum::LIST: fresh.list = new flexible_box<flex_list>(); break;
    case flex_type_enum::DATETIME: fresh.datetime = new flexible_box<tm>{{1}, tm{}}; break;
    case flex_type_enum::IMAGE: fresh.image = new flexible_box<flex_image>(); break;
    default: break;
  }
  decref(val, type);
  val = fresh;
  type = t;
}

// Values with different tags are never equal, so an INT32 and an INT64 holding the same number
// differ. Undefined, datetime and image values fall to the default and compare unequal even to
// themselves.
bool flexible_type::operator==(const flexible_type& other) const {
  if (type != other.type) return false;
  switch (type) {
    case flex_type_enum::BOOL: return val.boolean == other.val.boolean;
    case flex_type_enum::INT32: return val.int32 == other.val.int32;
    case flex_type_enum::INT64: return val.int64 == other.val.int64;
    case flex_type_enum::FLOAT32:
      // NaN equals NaN here, unlike plain float comparison, so NaN keys can be found again in hash
      // maps; +0 and -0 also compare equal.
      return (std::isnan(val.float32) && std::isnan(other.val.float32)) || val.float32 == other.val.float32;
    case flex_type_enum::FLOAT64:
      return (std::isnan(val.float64) && std::isnan(other.val.float64)) || val.float64 == other.val.float64;
    case flex_type_enum::STRING: return val.string->value == other.val.string->value;
    // Lists compare element by element with this same operator, so nested lists recurse and
    // lengths must match.
    case flex_type_enum::LIST: {
      const flex_list& left = val.list->value;
      const flex_list& right = other.val.list->value;
      if (left.size() != right.size()) return false;
      for (size_t i = 0; i < left.size(); ++i) {
        if (!(left[i] == right[i])) return false;
      }
      return true;
    }
    default: return false;
  }
}

// No tag check: the caller must know the value holds an image.
flex_image& flexible_type::get_image() const noexcept { return val.image->value; }

// Builds the missing-value marker of each type: bool -128, the smallest int32 or int64, a fixed
// bit pattern for the floats and an empty string. Any other type logs an error and returns a
// freshly reset value of that type.
flexible_type NA(flex_type_enum t) {
  switch (t) {
    case flex_type_enum::BOOL: return flexible_type::from_bool_byte(-128);
    case flex_type_enum::INT32: return flexible_type(std::numeric_limits<std::int32_t>::min());
    case flex_type_enum::INT64: return flexible_type(std::numeric_limits<std::int64_t>::min());
    case flex_type_enum::FLOAT32: {
      const std::uint32_t bits = 0x7FC00000u;
      float value;
      // The bit pattern is copied with memcpy so the exact bits land in the float.
      std::memcpy(&value, &bits, sizeof value);
      return flexible_type(value);
    }
    case flex_type_enum::FLOAT64: {
      const std::uint64_t bits = 0x7FF8000000000000ull;
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return flexible_type(value);
    }
    case flex_type_enum::STRING: return flexible_type(std::string());
    default: {
      RUVO_LOG_ERROR << "NA is not available for " << flex_type_enum_to_string(t) << " type";
      flexible_type value;
      value.reset(t);
      return value;
    }
  }
}

std::ostream& operator<<(std::ostream& out, const flexible_type& value) {
  switch (value.type) {
    case flex_type_enum::UNDEFINED: return out << "undefined";
    case flex_type_enum::BOOL: return out << (value.val.boolean != 0 ? "True" : "False");
    case flex_type_enum::INT32: return out << value.val.int32;
    case flex_type_enum::INT64: return out << value.val.int64;
    // Float32 is widened to double, so it prints with the same stream formatting as float64.
    case flex_type_enum::FLOAT32: return out << static_cast<double>(value.val.float32);
    case flex_type_enum::FLOAT64: return out << value.val.float64;
    case flex_type_enum::STRING: return out << value.val.string->value;
    case flex_type_enum::LIST:
      out << "[ ";
      // Elements print space-separated inside brackets, e.g. a list of 1 and 2 prints "[ 1 2 ]"
      // and an empty list "[ ]"; nested lists recurse.
      for (const auto& element : value.val.list->value) out << element << " ";
      return out << "]";
    case flex_type_enum::DATETIME: {
      char buffer[100] = {};
      // Formats as year-month-day hours:minutes:seconds into a zero-filled 100-byte buffer.
      std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &value.val.datetime->value);
      return out << buffer;
    }
    case flex_type_enum::IMAGE: return out << "undefined op for image data";
    default: return out;
  }
}

}  // namespace ruvo
