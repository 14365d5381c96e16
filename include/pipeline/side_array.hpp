// Typed value arrays kept in side entries of the archive, read as list values.
#pragma once

#include <string>
#include <type_traits>

#include "Pipeline.pb.h"
#include "flexible_type/flexible_type.hpp"
#include "transform/transform_base.hpp"

namespace ruvo {

// The array message `data_type` selects, parsed from `bytes`, as a list value
// (bool elements hold 1 or 0; equal strings share one value). A data type with
// no array message logs "unknown data type" and gives an undefined value.
// Bytes that do not parse throw std::invalid_argument.
flexible_type load(const std::string& bytes, spec::DataType data_type);

// The array named by `data`: its entry must exist (std::out_of_range "map::at");
// a failed parse throws std::invalid_argument naming the entry.
flexible_type load(const ArchiveFiles& files, const spec::ExternalData& data);

// The cell of type V an array element holds (V one of the scalar cell types;
// the element's type is the caller's to have checked).
template <typename V>
V payload(const flexible_type& value) {
  if constexpr (std::is_same_v<V, signed char>) {
    return value.get_bool();
  } else if constexpr (std::is_same_v<V, int>) {
    return value.get_int32();
  } else if constexpr (std::is_same_v<V, long>) {
    return value.get_int64();
  } else if constexpr (std::is_same_v<V, float>) {
    return value.get_float32();
  } else if constexpr (std::is_same_v<V, double>) {
    return value.get_float64();
  } else {
    return value.get_string();
  }
}

}  // namespace ruvo
