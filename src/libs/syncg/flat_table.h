#pragma once

// A small open-addressing hash table (linear probing, backward-shift deletion, power-of-two
// capacity, at most half full). Map keeps its key sets in it: a look-up is one multiply, a mask
// and usually a single slot, with the value stored in the slot rather than behind a node.
// Not synchronised; Map publishes tables only once it has stopped changing them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvo::syncg::detail {

template <class K, class T, class Hash>
class FlatTable {
 public:
  FlatTable() = default;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }

  const T* find(const K& key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      const auto& s = slots_[i];
      if (!s) return nullptr;
      if (s->first == key) return &s->second;
    }
  }
  T* find(const K& key) { return const_cast<T*>(std::as_const(*this).find(key)); }

  // Adds key, which must be absent. On an exception the table is unchanged.
  void insert(const K& key, T value) {
    reserve(size_ + 1);
    std::size_t i = home(key);
    while (slots_[i]) i = (i + 1) & mask();
    slots_[i].emplace(key, std::move(value));
    ++size_;
  }

  bool erase(const K& key) {
    if (size_ == 0) return false;
    std::size_t i = home(key);
    for (;; i = (i + 1) & mask()) {
      if (!slots_[i]) return false;
      if (slots_[i]->first == key) break;
    }
    // Pull later members of the probe run back so no look-up meets a hole before its key.
    for (std::size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
      if (!slots_[j]) break;
      const std::size_t h = home(slots_[j]->first);
      // Movable into i when its home is not cyclically inside (i, j].
      if (((j - h) & mask()) >= ((j - i) & mask())) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    slots_[i].reset();
    --size_;
    return true;
  }

  void reserve(std::size_t n) {
    if (2 * n <= slots_.size()) return;
    rehash(n);
  }

  // Gives back storage: the table takes the smallest capacity that holds what it has.
  // On an exception the table is unchanged.
  void shrink() {
    if (size_ == 0) {
      *this = FlatTable();
      return;
    }
    rehash(size_);
  }

  // Empties the table and keeps its storage.
  void clear() {
    for (auto& s : slots_) s.reset();
    size_ = 0;
  }

  template <class F>
  void forEach(F&& f) const {
    for (const auto& s : slots_) {
      if (s && !f(s->first, s->second)) return;
    }
  }

 private:
  // Moves every member into a table of the smallest power-of-two capacity of at least 8 that
  // holds n at most half full.
  void rehash(std::size_t n) {
    std::size_t cap = 8;
    while (cap < 2 * n) cap *= 2;
    if (cap == slots_.size()) return;
    FlatTable bigger;
    bigger.slots_.resize(cap);
    bigger.shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cap));
    for (auto& s : slots_) {
      if (!s) continue;
      std::size_t i = bigger.home(s->first);
      while (bigger.slots_[i]) i = (i + 1) & bigger.mask();
      bigger.slots_[i].emplace(std::move_if_noexcept(s->first), std::move_if_noexcept(s->second));
    }
    bigger.size_ = size_;
    *this = std::move(bigger);
  }

  std::size_t mask() const { return slots_.size() - 1; }
  // Fibonacci hashing: the multiply spreads hashes that are identities (integers) or have weak
  // low bits over the whole table; the top bits pick the slot.
  std::size_t home(const K& key) const {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::vector<std::optional<std::pair<K, T>>> slots_;
  unsigned shift_ = 63;
  std::size_t size_ = 0;
};

}  // namespace tarvo::syncg::detail
