// A read-only hash table from token text (bytes or UTF-16 code units) to an index,
// looked up by a view so that no key string is built per lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/murmurhash.hpp"

namespace ruvo {

template <typename Char>
class TokenTable {
 public:
  using View = std::basic_string_view<Char>;

  void reserve(std::size_t count) { grow(count); }

  // A key added again keeps its first index.
  void insert(View key, int index) {
    if (2 * (size_ + 1) > slots_.size()) grow(2 * size_ + 8);
    const std::uint64_t hash = hash_of(key);
    const std::size_t slot = find_slot(key, hash);
    if (slots_[slot].length != empty_slot) return;
    if (keys_.size() + key.size() >= empty_slot) throw std::length_error("token table: more key text than it can hold");
    slots_[slot] = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(keys_.size()),
                        static_cast<std::uint32_t>(key.size()), index};
    keys_.append(key);
    ++size_;
  }

  // The index of `key`, or nullptr when absent.
  const int* find(View key) const { return find(key, hash_of(key)); }

  // The same with the key's hash_of, computed ahead.
  const int* find(View key, std::uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[find_slot(key, hash)];
    return slot.length == empty_slot ? nullptr : &slot.index;
  }

  // Asks the processor to fetch the first slot a later find(key, hash) reads, so
  // that the lookups of many keys wait for memory together.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

  static std::uint64_t hash_of(View key) {
    return murmurhash::hash_murmur2(key.data(), key.size() * sizeof(Char));
  }

  std::size_t size() const { return size_; }

 private:
  // `check` is the upper half of the key's hash, compared before the key itself,
  // so that a probe of an absent key rarely touches the key text.
  struct Slot {
    std::uint32_t check;
    std::uint32_t offset;
    std::uint32_t length;  // empty_slot: no key
    int index;
  };

  static constexpr std::uint32_t empty_slot = 0xffffffffu;

  View key_of(const Slot& slot) const { return View(keys_).substr(slot.offset, slot.length); }

  // Open addressing with linear probing; the table is never more than half full.
  std::size_t find_slot(View key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const auto check = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const Slot& candidate = slots_[slot];
      if (candidate.length == empty_slot) return slot;
      if (candidate.check == check && key_of(candidate) == key) return slot;
    }
  }

  void grow(std::size_t count) {
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    if (size <= slots_.size()) return;
    std::vector<Slot> old(size, Slot{0, 0, empty_slot, 0});
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.length != empty_slot) slots_[find_slot(key_of(slot), hash_of(key_of(slot)))] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::basic_string<Char> keys_;
  std::size_t size_ = 0;
};

}  // namespace ruvo
