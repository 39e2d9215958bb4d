// The dictionary of a column chunk: the distinct values in first-seen order
// and an index from value to position.
//
// Values come from the caller and may be hostile (query texts), so the index
// is hashed with keys drawn at random once per process, and a probe sequence
// longer than kMaxProbes is reported: the encoder then stops using the
// dictionary for the rest of the chunk, which bounds the work per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tarvo::parquet {

// Keys of the text hash.
struct HashKeys {
  uint64_t k[4];
};

// Random keys, drawn on first use and kept for the process.
const HashKeys& ProcessHashKeys();

namespace detail {
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
__extension__ typedef unsigned __int128 u128;
// The two halves of the 128-bit product folded together.
inline uint64_t fold(uint64_t a, uint64_t b) {
  const u128 r = static_cast<u128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
}  // namespace detail

namespace detail {
inline uint64_t finish(uint64_t n, uint64_t a, uint64_t b, uint64_t h, const uint64_t* k) {
  return fold(k[1] ^ n, fold(a ^ k[2], b ^ k[3] ^ h) ^ k[0]);
}

// Texts longer than 16 bytes: 16 bytes per multiplication, three independent
// lanes while more than 48 bytes remain, then the last 16 bytes (overlapping
// bytes already hashed when fewer remain).
inline uint64_t hashLong(const char* p, size_t n, const uint64_t* k) {
  uint64_t h = k[0] ^ n;
  size_t left = n;
  if (left > 48) {
    uint64_t h1 = h;
    uint64_t h2 = h;
    do {
      h = fold(load64(p) ^ k[1], load64(p + 8) ^ h);
      h1 = fold(load64(p + 16) ^ k[2], load64(p + 24) ^ h1);
      h2 = fold(load64(p + 32) ^ k[3], load64(p + 40) ^ h2);
      p += 48;
      left -= 48;
    } while (left > 48);
    h ^= h1 ^ h2;
  }
  while (left > 16) {
    h = fold(load64(p) ^ k[1], load64(p + 8) ^ h);
    p += 16;
    left -= 16;
  }
  return finish(n, load64(p + left - 16), load64(p + left - 8), h, k);
}
}  // namespace detail

// A keyed 64-bit hash of the bytes of v. Short texts, the common case, are
// hashed inline.
[[gnu::always_inline]] inline uint64_t HashText(std::string_view v, const HashKeys& keys) {
  using detail::load32;
  using detail::load64;
  const uint64_t* k = keys.k;
  const char* p = v.data();
  const size_t n = v.size();
  if (n > 16) return detail::hashLong(p, n, k);
  uint64_t a = 0;
  uint64_t b = 0;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
        (uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8) | static_cast<uint8_t>(p[n - 1]);
  }
  return detail::finish(n, a, b, k[0] ^ n, k);
}

class DictionaryIndex {
 public:
  // Longest probe sequence before Insert reports the index as crowded.
  static constexpr size_t kMaxProbes = 64;

  struct Found {
    uint32_t index = 0;
    bool inserted = false;
    bool crowded = false;  // the probe sequence was longer than kMaxProbes
  };

  // The position of v (whose hash is given), appended as a new entry when
  // it is not there yet. v must stay valid while the index is used.
  Found Insert(std::string_view v, uint64_t hash) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    Found f;
    for (size_t i = hash & mask, probes = 0;; i = (i + 1) & mask, ++probes) {
      Slot& s = slots_[i];
      if (s.position == 0) {
        s.hash = hash;
        s.position = static_cast<uint32_t>(entries_.size()) + 1;
        entries_.push_back(v);
        f.index = s.position - 1;
        f.inserted = true;
        f.crowded = probes > kMaxProbes;
        return f;
      }
      if (s.hash == hash && entries_[s.position - 1] == v) {
        f.index = s.position - 1;
        f.crowded = probes > kMaxProbes;
        return f;
      }
    }
  }

  const std::vector<std::string_view>& Entries() const { return entries_; }
  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t position = 0;  // index + 1; 0 is a free slot
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.position == 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].position != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> entries_;
};

}  // namespace tarvo::parquet
