// The typed column: a type tag and a shared, reference-counted block of cells.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flexible_type/flexible_type.hpp"

namespace ruvo {

struct flexible_col_storage {
  std::atomic<std::uint64_t> refcount{1};
};

template <typename T>
struct flexible_col_cells : flexible_col_storage {
  std::vector<T> cells;
};

// Cell type of each tag: bool signed char, int32 int, int64 long, float32
// float, float64 double, string std::string, datetime tm, image flex_image.
class flexible_col {
 public:
  flexible_col() noexcept = default;
  explicit flexible_col(flex_type_enum t) { reset(t); }
  flexible_col(const flexible_col& other) noexcept;
  flexible_col(flexible_col&& other) noexcept;
  flexible_col& operator=(const flexible_col& other) noexcept;
  flexible_col& operator=(flexible_col&& other) noexcept;
  ~flexible_col() { release_storage(storage, type); }

  // The shared cell array; the caller asks for its tag's cell type on a column
  // that has storage.
  template <typename T>
  std::vector<T>& get() const noexcept {
    return static_cast<flexible_col_cells<T>*>(storage)->cells;
  }

  size_t size() const;
  void reset(flex_type_enum t);
  void resize(size_t n);

  static void release_storage(flexible_col_storage*& block, flex_type_enum t) noexcept;

  flexible_col_storage* storage = nullptr;
  flex_type_enum type = flex_type_enum::UNDEFINED;
};

// True for the tags that have a cell type (and so storage).
bool has_cells(flex_type_enum t) noexcept;

}  // namespace ruvo
