// A small text -> count table for analysis results: the entries, kept sorted
// by key, and the bytes of every key share one block of memory, so building
// a result costs one allocation instead of one node and one key per entry,
// and readers get look-up by key and iteration in key order.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarvo {

class CountMap {
 public:
  using key_type = std::string_view;
  using mapped_type = int32_t;
  using value_type = std::pair<std::string_view, int32_t>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;
  using size_type = size_t;

  CountMap() = default;
  // Repeated keys add up.
  CountMap(std::initializer_list<value_type> entries) {
    for (const value_type& e : entries) Add(e.first, e.second);
  }
  CountMap(const CountMap& o) { copyFrom(o); }
  CountMap(CountMap&& o) noexcept { take(o); }
  CountMap& operator=(const CountMap& o) {
    if (this != &o) {
      CountMap copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  CountMap& operator=(CountMap&& o) noexcept {
    if (this != &o) take(o);
    return *this;
  }
  ~CountMap() = default;

  const_iterator begin() const { return entries(); }
  const_iterator end() const { return entries() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator find(std::string_view key) const {
    const_iterator it = lowerBound(key);
    return it != end() && it->first == key ? it : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The count under key, 0 when absent.
  int32_t count(std::string_view key) const {
    const_iterator it = find(key);
    return it == end() ? 0 : it->second;
  }

  // Adds amount under key (saturating at the 32-bit limits), creating the
  // entry in its place when absent.
  void Add(std::string_view key, int32_t amount) {
    size_t at = static_cast<size_t>(lowerBound(key) - begin());
    if (at != size_ && entries()[at].first == key) {
      entries()[at].second = saturatingAdd(entries()[at].second, amount);
      return;
    }
    ensure(size_ + 1, key.size());
    value_type* e = entries();
    std::construct_at(e + size_);
    std::move_backward(e + at, e + size_, e + size_ + 1);
    e[at] = value_type{store(key), amount};
    ++size_;
  }

  // Sizes the storage for a result built by AppendSorted.
  void Reserve(size_t entries, size_t keyBytes) {
    if (entries > entriesCap_ || keyBytes > keysCap_) {
      grow(std::max(entries, entriesCap_), std::max(keyBytes, keysCap_));
    }
  }

  // Appends an entry whose key sorts after every key present: results built
  // in key order need no searches and no moves. The caller guarantees the
  // order; look-ups rely on it.
  void AppendSorted(std::string_view key, int32_t count) {
    assert(size_ == 0 || entries()[size_ - 1].first < key);
    ensure(size_ + 1, key.size());
    std::construct_at(entries() + size_, store(key), count);
    ++size_;
  }

  // AppendSorted for the key of entry `prefix`, then sep, then tail: dotted
  // paths are built from their parent's key without a copy of their own.
  void AppendSortedJoined(size_t prefix, char sep, std::string_view tail, int32_t count) {
    assert(prefix < size_);
    const size_t size = entries()[prefix].first.size() + 1 + tail.size();
    ensure(size_ + 1, size);
    const std::string_view head = entries()[prefix].first;  // re-read: growing moves keys
    char* at = keys() + keysUsed_;
    std::memcpy(at, head.data(), head.size());
    at[head.size()] = sep;
    std::memcpy(at + head.size() + 1, tail.data(), tail.size());
    keysUsed_ += size;
    const std::string_view key(at, size);
    assert(size_ == 0 || entries()[size_ - 1].first < key);
    std::construct_at(entries() + size_, key, count);
    ++size_;
  }

  void clear() {
    size_ = 0;
    keysUsed_ = 0;
  }

  friend bool operator==(const CountMap& a, const CountMap& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static_assert(std::is_trivially_destructible_v<value_type>);
  static_assert(alignof(value_type) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  static int32_t saturatingAdd(int32_t a, int32_t b) {
    const int64_t r = static_cast<int64_t>(a) + b;
    return r > INT32_MAX ? INT32_MAX : r < INT32_MIN ? INT32_MIN : static_cast<int32_t>(r);
  }

  // The block holds entriesCap_ entries, then keysCap_ bytes of keys.
  value_type* entries() const { return reinterpret_cast<value_type*>(block_.get()); }
  char* keys() const { return block_.get() + entriesCap_ * sizeof(value_type); }

  const_iterator lowerBound(std::string_view key) const {
    return std::lower_bound(begin(), end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }

  // Room for `entries` entries and `keyBytes` more key bytes, growing by
  // doubling so that one-by-one building stays linear.
  void ensure(size_t entries, size_t keyBytes) {
    const bool entriesFit = entries <= entriesCap_;
    const bool keysFit = keysCap_ - keysUsed_ >= keyBytes;
    if (entriesFit && keysFit) return;
    grow(entriesFit ? entriesCap_ : std::max(entries, entriesCap_ * 2),
         keysFit ? keysCap_ : std::max(keysUsed_ + keyBytes, keysCap_ * 2));
  }

  // Moves everything to a block of the given capacities; the entries' keys
  // point into the block, so they are re-pointed to the new one.
  void grow(size_t entriesCap, size_t keysCap) {
    std::unique_ptr<char[]> bigger(new char[entriesCap * sizeof(value_type) + keysCap]);
    auto* to = reinterpret_cast<value_type*>(bigger.get());
    char* toKeys = bigger.get() + entriesCap * sizeof(value_type);
    if (keysUsed_) std::memcpy(toKeys, keys(), keysUsed_);
    const char* fromKeys = keysCap_ ? keys() : nullptr;
    const value_type* from = entries();
    for (size_t i = 0; i < size_; ++i) {
      std::string_view k = from[i].first;
      if (!k.empty()) k = std::string_view(toKeys + (k.data() - fromKeys), k.size());
      std::construct_at(to + i, k, from[i].second);
    }
    block_ = std::move(bigger);
    entriesCap_ = entriesCap;
    keysCap_ = keysCap;
  }

  // Copies key into the key bytes and returns the copy; the room is there.
  std::string_view store(std::string_view key) {
    if (key.empty()) return {};
    assert(keysCap_ - keysUsed_ >= key.size());
    char* at = keys() + keysUsed_;
    std::memcpy(at, key.data(), key.size());
    keysUsed_ += key.size();
    return std::string_view(at, key.size());
  }

  void copyFrom(const CountMap& o) {
    if (o.size_ == 0) return;
    // Only the used part: copies are rarely built further.
    grow(o.size_, o.keysUsed_);
    const char* fromKeys = o.keys();
    char* toKeys = keys();
    if (o.keysUsed_) std::memcpy(toKeys, fromKeys, o.keysUsed_);
    for (size_t i = 0; i < o.size_; ++i) {
      std::string_view k = o.entries()[i].first;
      if (!k.empty()) k = std::string_view(toKeys + (k.data() - fromKeys), k.size());
      std::construct_at(entries() + i, k, o.entries()[i].second);
    }
    size_ = o.size_;
    keysUsed_ = o.keysUsed_;
  }

  void take(CountMap& o) noexcept {
    block_ = std::move(o.block_);
    size_ = std::exchange(o.size_, 0);
    entriesCap_ = std::exchange(o.entriesCap_, 0);
    keysUsed_ = std::exchange(o.keysUsed_, 0);
    keysCap_ = std::exchange(o.keysCap_, 0);
  }

  std::unique_ptr<char[]> block_;
  size_t size_ = 0;
  size_t entriesCap_ = 0;
  size_t keysUsed_ = 0;
  size_t keysCap_ = 0;
};

}  // namespace tarvo
