// Typed columns: shared cell blocks, sizing and reset.
#include "flexible_type/flexible_col.hpp"

#include <CImg.h>

#include "util/logging.hpp"

namespace ruvo {

namespace {

// Calls f with a null pointer of the tag's cell type; false for tags without cells.
template <typename F>
bool with_cell_type(flex_type_enum t, F&& f) {
  // Maps each tag to the C++ type of its cells: bool is stored as `signed char` and datetime as
  // `tm`. Any other tag, such as `UNDEFINED`, returns false without calling `f`.
  switch (t) {
    case flex_type_enum::BOOL: f(static_cast<signed char*>(nullptr)); return true;
    case flex_type_enum::INT32: f(static_cast<int*>(nullptr)); return true;
    case flex_type_enum::INT64: f(static_cast<long*>(nullptr)); return true;
    case flex_type_enum::FLOAT32: f(static_cast<float*>(nullptr)); return true;
    case flex_type_enum::FLOAT64: f(static_cast<double*>(nullptr)); return true;
    case flex_type_enum::STRING: f(static_cast<std::string*>(nullptr)); return true;
    case flex_type_enum::DATETIME: f(static_cast<tm*>(nullptr)); return true;
    case flex_type_enum::IMAGE: f(static_cast<flex_image*>(nullptr)); return true;
    default: return false;
  }
}

void log_invalid(flex_type_enum t) {
  RUVO_LOG_ERROR << "invalid flexible column type: " << flex_type_enum_to_string(t);
}

// Strips the pointer from a tag parameter's type, e.g. `double*` gives `double`.
template <typename T>
using cell_t = std::remove_pointer_t<T>;

}  // namespace

// The no-op callback leaves only the switch's answer: true for tags with cells.
bool has_cells(flex_type_enum t) noexcept {
  return with_cell_type(t, [](auto*) {});
}

// The copy shares the source's block and counts one more owner.
flexible_col::flexible_col(const flexible_col& other) noexcept : storage(other.storage), type(other.type) {
  if (storage != nullptr) storage->refcount.fetch_add(1);
}

// The source is left with no block and the `UNDEFINED` tag, so a later release of the source frees
// nothing.
flexible_col::flexible_col(flexible_col&& other) noexcept : storage(other.storage), type(other.type) {
  other.storage = nullptr;
  other.type = flex_type_enum::UNDEFINED;
}

// The new block is retained before the old one is released, so a block held by both columns stays
// alive throughout.
flexible_col& flexible_col::operator=(const flexible_col& other) noexcept {
  if (this == &other) return *this;
  if (other.storage != nullptr) other.storage->refcount.fetch_add(1);
  release_storage(storage, type);
  storage = other.storage;
  type = other.type;
  return *this;
}

// This column's block is released first; the source's block then moves over without any change to
// its count.
flexible_col& flexible_col::operator=(flexible_col&& other) noexcept {
  if (this == &other) return *this;
  release_storage(storage, type);
  storage = other.storage;
  type = other.type;
  other.storage = nullptr;
  other.type = flex_type_enum::UNDEFINED;
  return *this;
}

// `fetch_sub` returns the previous count, so only the owner taking it from 1 to 0 deletes the
// block. For example, with two sharers the first release leaves 1 and returns early; the second
// deletes. The delete goes through the concrete cell type of `t`.
void flexible_col::release_storage(flexible_col_storage*& block, flex_type_enum t) noexcept {
  if (block == nullptr || block->refcount.fetch_sub(1) != 1) return;
  with_cell_type(t, [&](auto* tag) { delete static_cast<flexible_col_cells<cell_t<decltype(tag)>>*>(block); });
  block = nullptr;
}

// Returns 0 and logs for a type without cells.
size_t flexible_col::size() const {
  size_t n = 0;
  if (!with_cell_type(type, [&](auto* tag) { n = get<cell_t<decltype(tag)>>().size(); })) log_invalid(type);
  return n;
}

// The fresh block is made before the old one is released. Other columns sharing the old cells keep
// them. A tag without cells logs, leaving this column with no block but the requested type.
void flexible_col::reset(flex_type_enum t) {
  flexible_col_storage* fresh = nullptr;
  if (!with_cell_type(t, [&](auto* tag) { fresh = new flexible_col_cells<cell_t<decltype(tag)>>(); })) {
    log_invalid(t);
  }
  release_storage(storage, type);
  storage = fresh;
  type = t;
}

// A column with no block, e.g. after an invalid `reset` or a move, logs and stays empty.
void flexible_col::resize(size_t n) {
  if (storage == nullptr) {
    log_invalid(type);
    return;
  }
  // Value-initialised: new numeric cells are 0 (bool false, floats +0.0), not missing.
  if (!with_cell_type(type, [&](auto* tag) { get<cell_t<decltype(tag)>>().resize(n); })) log_invalid(type);
}

}  // namespace ruvo
