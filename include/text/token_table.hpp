// A read-only hash table from token text (bytes or UTF-16 code units) to an index,
// looked up by a view so that no key string is built per lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/murmurhash.hpp"

namespace ruvo {

template <typename Char>
class TokenTable {
 public:
  using View = std::basic_string_view<Char>;

  // Keys added again keep their first index.
  void reserve(std::size_t count) {
    keys_.reserve(count);
    rehash(count);
  }

  void insert(View key, int index) {
    if ((keys_.size() + 1) * 2 > slots_.size()) rehash(2 * keys_.size() + 8);
    std::size_t slot = find_slot(key);
    if (slots_[slot] != empty_slot) return;
    slots_[slot] = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(Entry{std::basic_string<Char>(key), index});
  }

  // The index of `key`, or nullptr when absent.
  const int* find(View key) const {
    if (slots_.empty()) return nullptr;
    const std::uint32_t entry = slots_[find_slot(key)];
    return entry == empty_slot ? nullptr : &keys_[entry].index;
  }

  std::size_t size() const { return keys_.size(); }

 private:
  struct Entry {
    std::basic_string<Char> key;
    int index;
  };

  static constexpr std::uint32_t empty_slot = 0xffffffffu;

  static std::size_t hash(View key) { return murmurhash::hash_murmur2(key.data(), key.size() * sizeof(Char)); }

  // Open addressing with linear probing; the table is never more than half full.
  std::size_t find_slot(View key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash(key) & mask;
    while (slots_[slot] != empty_slot && View(keys_[slots_[slot]].key) != key) slot = (slot + 1) & mask;
    return slot;
  }

  void rehash(std::size_t count) {
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    if (size <= slots_.size()) return;
    slots_.assign(size, empty_slot);
    for (std::size_t entry = 0; entry < keys_.size(); ++entry) {
      slots_[find_slot(keys_[entry].key)] = static_cast<std::uint32_t>(entry);
    }
  }

  std::vector<Entry> keys_;
  std::vector<std::uint32_t> slots_;
};

}  // namespace ruvo
