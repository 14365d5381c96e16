// The tagged value: an 8-byte payload and a type tag; boxed types share a
// reference-counted box.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "flexible_type/flex_type_enum.hpp"

namespace cimg_library {
template <typename T>
struct CImg;
}

namespace ruvo {

class flexible_type;
using flex_list = std::vector<flexible_type>;
using flex_image = cimg_library::CImg<float>;

template <typename T>
struct flexible_box {
  std::atomic<std::uint64_t> refcount{1};
  T value;
};

class flexible_type {
 public:
  union union_type {
    signed char boolean;
    std::int32_t int32;
    std::int64_t int64;
    float float32;
    double float64;
    flexible_box<std::string>* string;
    flexible_box<flex_list>* list;
    flexible_box<tm>* datetime;
    flexible_box<flex_image>* image;
  };

  flexible_type() noexcept { val.int64 = 0; }
  // A list of n elements, each holding the reset value of t in a box of its own.
  flexible_type(size_t n, flex_type_enum t);
  explicit flexible_type(std::int32_t v) noexcept : type(flex_type_enum::INT32) { val.int64 = 0; val.int32 = v; }
  explicit flexible_type(std::int64_t v) noexcept : type(flex_type_enum::INT64) { val.int64 = v; }
  explicit flexible_type(float v) noexcept : type(flex_type_enum::FLOAT32) { val.int64 = 0; val.float32 = v; }
  explicit flexible_type(double v) noexcept : type(flex_type_enum::FLOAT64) { val.float64 = v; }
  explicit flexible_type(std::string v);
  explicit flexible_type(flex_list v);
  explicit flexible_type(const tm& v);
  // A bool value keeps its byte as given: 0 false, -128 missing, anything else true.
  static flexible_type from_bool_byte(signed char byte) noexcept;

  flexible_type(const flexible_type& other) noexcept;
  flexible_type(flexible_type&& other) noexcept;
  flexible_type& operator=(const flexible_type& other) noexcept;
  flexible_type& operator=(flexible_type& other) noexcept { return *this = static_cast<const flexible_type&>(other); }
  flexible_type& operator=(flexible_type&& other) noexcept;
  ~flexible_type() { decref(val, type); }

  void reset(flex_type_enum t);
  static void decref(union_type& payload, flex_type_enum t) noexcept;

  bool operator==(const flexible_type& other) const;
  bool operator!=(const flexible_type& other) const { return !(*this == other); }

  flex_type_enum get_type() const noexcept { return type; }

  // Readers check the tag first; these give the payload member it selects.
  signed char get_bool() const noexcept { return val.boolean; }
  std::int32_t get_int32() const noexcept { return val.int32; }
  std::int64_t get_int64() const noexcept { return val.int64; }
  float get_float32() const noexcept { return val.float32; }
  double get_float64() const noexcept { return val.float64; }
  std::string& get_string() const noexcept { return val.string->value; }
  flex_list& get_list() const noexcept { return val.list->value; }
  tm& get_datetime() const noexcept { return val.datetime->value; }
  flex_image& get_image() const noexcept;

  // Calls the visitor with the payload member the tag selects; undefined and
  // image values call it with no payload.
  template <typename Visitor>
  auto apply_visitor(Visitor&& visitor) const {
    switch (type) {
      case flex_type_enum::BOOL: return visitor(val.boolean);
      case flex_type_enum::INT32: return visitor(val.int32);
      case flex_type_enum::INT64: return visitor(val.int64);
      case flex_type_enum::FLOAT32: return visitor(val.float32);
      case flex_type_enum::FLOAT64: return visitor(val.float64);
      case flex_type_enum::STRING: return visitor(static_cast<const std::string&>(val.string->value));
      case flex_type_enum::LIST: return visitor(static_cast<const flex_list&>(val.list->value));
      case flex_type_enum::DATETIME: return visitor(static_cast<const tm&>(val.datetime->value));
      default: return visitor();
    }
  }

  union_type val;
  flex_type_enum type = flex_type_enum::UNDEFINED;
};

// A new value holding the missing value of t; types without one log an ERROR
// line and give the reset value.
flexible_type NA(flex_type_enum t);

std::ostream& operator<<(std::ostream& out, const flexible_type& value);

namespace flexible_type_impl {
struct murmur_hash_visitor {
  std::uint64_t operator()(signed char v) const noexcept;
  std::uint64_t operator()(std::int32_t v) const noexcept;
  std::uint64_t operator()(std::int64_t v) const noexcept;
  std::uint64_t operator()(float v) const noexcept;
  std::uint64_t operator()(double v) const noexcept;
  std::uint64_t operator()(const std::string& v) const noexcept;
  std::uint64_t operator()(const flex_list& v) const noexcept;
  std::uint64_t operator()(const tm& v) const noexcept;
  std::uint64_t operator()() const noexcept;
};
}  // namespace flexible_type_impl

}  // namespace ruvo

template <>
struct std::hash<ruvo::flexible_type> {
  std::size_t operator()(const ruvo::flexible_type& value) const noexcept {
    return value.apply_visitor(ruvo::flexible_type_impl::murmur_hash_visitor{});
  }
};
