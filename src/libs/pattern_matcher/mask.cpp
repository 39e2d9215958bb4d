#include "libs/pattern_matcher/mask.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvo::pattern_matcher {
namespace {

// Index of the first '"' or '\\' at or after `from`, or npos.
size_t quoteOrBackslash(const std::string& s, size_t from) {
  // Eight bytes at a time: a byte equal to c makes (x ^ c) hold a zero byte.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      std::memcpy(&x, p + i, 8);
      uint64_t q = x ^ (kOnes * '"');
      uint64_t b = x ^ (kOnes * '\\');
      uint64_t t = ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
      if (t != 0) break;
    }
  }
  for (; i < n; ++i) {
    if (p[i] == '"' || p[i] == '\\') return i;
  }
  return std::string::npos;
}

// Reads a JSON text byte by byte, knowing whether a byte is plain string
// content, part of an escape, or outside any string.
class JsonPosition {
 public:
  enum Where { kOutside, kString, kEscape };

  // The position of the byte at `offset`; offsets must not go backwards.
  // Runs of bytes that cannot change the state are skipped in one search.
  Where At(const std::string& body, size_t offset) {
    while (next_ <= offset) {
      skipBlocks(body, offset);
      if (state_ == State::kOutside || state_ == State::kString) {
        bool outside = state_ == State::kOutside;
        size_t stop = outside ? body.find('"', next_) : quoteOrBackslash(body, next_);
        if (stop > offset) {
          // Every byte up to offset is of the current kind.
          where_ = outside ? kOutside : kString;
          next_ = offset + 1;
          break;
        }
        next_ = stop;
      }
      where_ = step(static_cast<unsigned char>(body[next_]));
      ++next_;
    }
    return where_;
  }

 private:
  // Whole blocks of 64 bytes before `offset`, while the machine is outside
  // a string or in plain string content. In a block without a backslash the
  // only bytes that change the state are quotes, each one flipping it, so
  // the block's quote count says where it ends; a block with a backslash
  // takes its bytes one by one.
  void skipBlocks(const std::string& body, size_t offset) {
    while (next_ + 64 <= offset && (state_ == State::kOutside || state_ == State::kString)) {
      uint64_t quotes = 0;
      uint64_t backslashes = 0;
      blockBits(body.data() + next_, quotes, backslashes);
      if (backslashes != 0) {
        for (const size_t end = next_ + 64; next_ < end; ++next_) {
          where_ = step(static_cast<unsigned char>(body[next_]));
        }
        continue;
      }
      if (std::popcount(quotes) & 1) {
        state_ = state_ == State::kOutside ? State::kString : State::kOutside;
      }
      next_ += 64;
    }
  }

  // One bit per byte of the 64 at p: which are '"' and which are '\\'.
  static void blockBits(const char* p, uint64_t& quotes, uint64_t& backslashes) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      quotes |=
          static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))))
          << (16 * k);
      backslashes |= static_cast<uint64_t>(
                         static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash))))
                     << (16 * k);
    }
#else
    for (int i = 0; i < 64; ++i) {
      quotes |= static_cast<uint64_t>(p[i] == '"') << i;
      backslashes |= static_cast<uint64_t>(p[i] == '\\') << i;
    }
#endif
  }

  // The state of this byte, and the machine moved past it.
  Where step(unsigned char b) {
    switch (state_) {
      case State::kOutside:
        if (b == '"') state_ = State::kString;
        return kOutside;
      case State::kString:
        if (b == '"') {
          state_ = State::kOutside;
          return kOutside;
        }
        if (b == '\\') {
          state_ = State::kBackslash;
          return kEscape;
        }
        return kString;
      case State::kBackslash:
        if (b == 'u') {
          hexLeft_ = 4;
          state_ = State::kHex;
        } else {
          state_ = State::kString;
        }
        return kEscape;
      case State::kHex:
        if (--hexLeft_ == 0) state_ = State::kString;
        return kEscape;
    }
    return kOutside;
  }

  enum class State { kOutside, kString, kBackslash, kHex };
  State state_ = State::kOutside;
  Where where_ = kOutside;
  int hexLeft_ = 0;
  size_t next_ = 0;
};

inline bool numberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

bool MaskLocations(std::string& body, std::span<const Location> locations) {
  std::vector<Location> ranges;
  ranges.reserve(locations.size());
  for (const Location& l : locations) {
    size_t end = std::min(l.second, body.size());
    if (l.first < end) ranges.push_back({l.first, end});
  }
  if (ranges.empty()) return false;
  std::sort(ranges.begin(), ranges.end());

  // Bare numbers to quote, as [start, end) of the whole number.
  std::vector<Location> numbers;
  JsonPosition where;
  size_t r = 0;
  while (r < ranges.size()) {
    size_t start = ranges[r].first;
    size_t end = ranges[r].second;
    for (++r; r < ranges.size() && ranges[r].first <= end; ++r) {
      end = std::max(end, ranges[r].second);
    }
    if (where.At(body, start) == JsonPosition::kOutside) {
      // Take the whole number; further ranges inside it are covered by it.
      while (start > 0 && numberByte(body[start - 1])) --start;
      while (end < body.size() && numberByte(body[end])) ++end;
      for (; r < ranges.size() && ranges[r].first < end; ++r) end = std::max(end, ranges[r].second);
      if (!numbers.empty() && numbers.back().second >= start) {
        numbers.back().second = std::max(numbers.back().second, end);
      } else {
        numbers.push_back({start, end});
      }
      where.At(body, end - 1);
      continue;
    }
    for (size_t i = start; i < end; ++i) {
      if (where.At(body, i) == JsonPosition::kString) body[i] = '*';
    }
  }
  if (numbers.empty()) return true;

  std::string out;
  out.reserve(body.size() + 2 * numbers.size());
  size_t from = 0;
  for (const Location& num : numbers) {
    out.append(body, from, num.first - from);
    out += '"';
    out.append(num.second - num.first, '*');
    out += '"';
    from = num.second;
  }
  out.append(body, from, std::string::npos);
  body = std::move(out);
  return true;
}

}  // namespace tarvo::pattern_matcher
