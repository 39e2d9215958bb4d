// A small text -> count table for analysis results: every key lives in one
// buffer and the entries are kept sorted by key in one vector, so building a
// result costs two allocations instead of one node and one key per entry,
// and readers get look-up by key and iteration in key order.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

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
  CountMap(CountMap&& o) noexcept
      : entries_(std::move(o.entries_)),
        keys_(std::move(o.keys_)),
        keysUsed_(std::exchange(o.keysUsed_, 0)),
        keysCap_(std::exchange(o.keysCap_, 0)) {
    o.entries_.clear();
  }
  CountMap& operator=(const CountMap& o) {
    if (this != &o) {
      CountMap copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  CountMap& operator=(CountMap&& o) noexcept {
    if (this != &o) {
      entries_ = std::move(o.entries_);
      keys_ = std::move(o.keys_);
      keysUsed_ = std::exchange(o.keysUsed_, 0);
      keysCap_ = std::exchange(o.keysCap_, 0);
      o.entries_.clear();
    }
    return *this;
  }
  ~CountMap() = default;

  const_iterator begin() const { return entries_.data(); }
  const_iterator end() const { return entries_.data() + entries_.size(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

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
    const_iterator it = lowerBound(key);
    const size_t at = static_cast<size_t>(it - begin());
    if (it != end() && it->first == key) {
      entries_[at].second = saturatingAdd(entries_[at].second, amount);
      return;
    }
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                    value_type{store(key), amount});
  }

  // Sizes the storage for a result built by AppendSorted.
  void Reserve(size_t entries, size_t keyBytes) {
    entries_.reserve(entries);
    growKeys(keyBytes);
  }

  // Appends an entry whose key sorts after every key present: results built
  // in key order need no searches and no moves. The caller guarantees the
  // order; look-ups rely on it.
  void AppendSorted(std::string_view key, int32_t count) {
    assert(entries_.empty() || entries_.back().first < key);
    entries_.push_back(value_type{store(key), count});
  }

  // AppendSorted for the key of entry `prefix`, then sep, then tail: dotted
  // paths are built from their parent's key without a copy of their own.
  void AppendSortedJoined(size_t prefix, char sep, std::string_view tail, int32_t count) {
    const size_t size = entries_[prefix].first.size() + 1 + tail.size();
    if (keysCap_ - keysUsed_ < size) growKeys(std::max(keysUsed_ + size, keysCap_ * 2));
    const std::string_view head = entries_[prefix].first;  // re-read: growing moves keys
    char* at = keys_.get() + keysUsed_;
    std::memcpy(at, head.data(), head.size());
    at[head.size()] = sep;
    std::memcpy(at + head.size() + 1, tail.data(), tail.size());
    keysUsed_ += size;
    const std::string_view key(at, size);
    assert(entries_.empty() || entries_.back().first < key);
    entries_.push_back(value_type{key, count});
  }

  void clear() {
    entries_.clear();
    keysUsed_ = 0;
  }

  friend bool operator==(const CountMap& a, const CountMap& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static int32_t saturatingAdd(int32_t a, int32_t b) {
    const int64_t r = static_cast<int64_t>(a) + b;
    return r > INT32_MAX ? INT32_MAX : r < INT32_MIN ? INT32_MIN : static_cast<int32_t>(r);
  }

  const_iterator lowerBound(std::string_view key) const {
    return std::lower_bound(begin(), end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }

  // Copies key into the key buffer and returns the copy. The entries' keys
  // point into the buffer, so a move to a larger buffer re-points them.
  std::string_view store(std::string_view key) {
    if (key.empty()) return {};
    if (keysCap_ - keysUsed_ < key.size()) {
      growKeys(std::max(keysUsed_ + key.size(), keysCap_ * 2));
    }
    char* at = keys_.get() + keysUsed_;
    std::memcpy(at, key.data(), key.size());
    keysUsed_ += key.size();
    return std::string_view(at, key.size());
  }

  void growKeys(size_t capacity) {
    if (capacity <= keysCap_) return;
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (keysUsed_) std::memcpy(bigger.get(), keys_.get(), keysUsed_);
    rebase(keys_.get(), bigger.get());
    keys_ = std::move(bigger);
    keysCap_ = capacity;
  }

  void rebase(const char* from, const char* to) {
    for (value_type& e : entries_) {
      if (!e.first.empty())
        e.first = std::string_view(to + (e.first.data() - from), e.first.size());
    }
  }

  void copyFrom(const CountMap& o) {
    entries_ = o.entries_;
    if (o.keysUsed_) {
      keys_.reset(new char[o.keysUsed_]);
      std::memcpy(keys_.get(), o.keys_.get(), o.keysUsed_);
      keysCap_ = keysUsed_ = o.keysUsed_;
      rebase(o.keys_.get(), keys_.get());
    }
  }

  std::vector<value_type> entries_;
  std::unique_ptr<char[]> keys_;
  size_t keysUsed_ = 0;
  size_t keysCap_ = 0;
};

}  // namespace tarvo
