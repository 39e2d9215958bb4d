// The run-length / bit-packed hybrid, checked against a decoder written from
// the format's description and against known byte sequences.
#include "libs/parquetlib/rle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarvo::parquet {
namespace {

// Decodes n values; fails the test on a malformed stream.
std::vector<uint32_t> decode(const std::string& s, int bitWidth, size_t n) {
  std::vector<uint32_t> out;
  size_t pos = 0;
  // Base-128 header: seven bits per byte, low group first, with the high bit set while more bytes
  // follow. The bytes d8 04 give 0x58 + (4 << 7) = 600.
  auto varint = [&]() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      EXPECT_LT(pos, s.size()) << "header past the end";
      if (pos >= s.size()) return v;
      const uint8_t b = static_cast<uint8_t>(s[pos++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  };
  while (out.size() < n && pos < s.size()) {
    const uint64_t h = varint();
    // The low bit picks the kind of run. Odd: bit-packed, and the rest counts groups of eight
    // values, so 0x03 is one group. Even: one value repeated, so 600 means 300 repeats.
    if (h & 1) {
      const size_t count = (h >> 1) * 8;
      // Unread bits, the oldest lowest. A byte is added only while fewer than bitWidth bits are
      // left, so at most 39 bits are held even at width 32.
      uint64_t acc = 0;
      int bits = 0;
      for (size_t i = 0; i < count; ++i) {
        while (bits < bitWidth) {
          EXPECT_LT(pos, s.size()) << "bit-packed run past the end";
          if (pos >= s.size()) return out;
          acc |= static_cast<uint64_t>(static_cast<uint8_t>(s[pos++])) << bits;
          bits += 8;
        }
        // Shifting 1u by 32 is undefined, so full width needs its own mask.
        const uint32_t v =
            static_cast<uint32_t>(acc & ((bitWidth == 32) ? 0xffffffffu : ((1u << bitWidth) - 1)));
        acc >>= bitWidth;
        bits -= bitWidth;
        // The last group is padded to eight values; the padding is read, so that pos moves past
        // it, but not kept.
        if (out.size() < n) out.push_back(v);
      }
      // Eight values of w bits fill exactly w bytes, so whole groups leave no bits over.
      EXPECT_EQ(bits, 0) << "bit-packed run does not end on a byte";
    } else {
      const size_t count = h >> 1;
      EXPECT_GT(count, 0u) << "empty repeated run";
      uint64_t v = 0;
      // The repeated value is stored in whole bytes, low byte first: 17 bits take three, and 45 23
      // 01 gives 0x12345.
      for (int b = 0; b < (bitWidth + 7) / 8; ++b) {
        v |= static_cast<uint64_t>(static_cast<uint8_t>(s[pos++])) << (8 * b);
      }
      // Not cut off at n: a run that is too long makes the result differ from the values the
      // caller expects.
      for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint32_t>(v));
    }
  }
  EXPECT_EQ(pos, s.size()) << "bytes after the values";
  return out;
}

std::string encode(const std::vector<uint32_t>& v, int bitWidth) {
  std::string s;
  AppendHybrid(std::span<const uint32_t>(v), bitWidth, s);
  return s;
}

TEST(Hybrid, KnownEncodings) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    int bitWidth;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, 1, ""},
      // The format's own example: 0..7 at three bits.
      {"bit-packed 0..7", {0, 1, 2, 3, 4, 5, 6, 7}, 3, "\x03\x88\xc6\xfa"},
      {"eight ones repeat", std::vector<uint32_t>(8, 1), 1, std::string("\x10\x01", 2)},
      {"seven ones are packed", std::vector<uint32_t>(7, 1), 1, "\x03\x7f"},
      {"long run, two-byte header", std::vector<uint32_t>(300, 5), 3, "\xd8\x04\x05"},
      {"wide value takes whole bytes", std::vector<uint32_t>(9, 0x12345), 17,
       std::string("\x12\x45\x23\x01", 4)},
      {"one value at width 0 packs nothing", {0}, 0, "\x03"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.values, c.bitWidth), c.want) << c.name;
  }
}

TEST(Hybrid, RoundTripsMixedRuns) {
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    int bitWidth;
    size_t n;
    uint32_t distinct;
    size_t maxRun;
  };
  const Case cases[] = {
      {"levels of a nested column", 2, 1000, 4, 20},
      {"short runs only", 5, 999, 32, 7},
      {"runs ending on odd positions", 1, 257, 2, 13},
      {"dictionary indices", 12, 5000, 4000, 3},
      {"full width", 32, 100, 0, 9},
      {"a single value", 4, 1, 16, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> v;
    while (v.size() < c.n) {
      // distinct == 0 asks for the full 32-bit range. Neighbouring draws may be equal, so a real
      // run can be longer than maxRun.
      uint32_t x = c.distinct ? rng() % c.distinct : rng();
      size_t run = 1 + rng() % c.maxRun;
      for (size_t i = 0; i < run && v.size() < c.n; ++i) v.push_back(x);
    }
    EXPECT_EQ(decode(encode(v, c.bitWidth), c.bitWidth, v.size()), v) << c.name;
  }
}

// The nine ones start at index 1, so the run does not line up with the groups of eight, and both
// element types must split it the same way.
TEST(Hybrid, BytesAndWordsEncodeAlike) {
  const std::vector<uint8_t> bytes = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 0, 2};
  const std::vector<uint32_t> words(bytes.begin(), bytes.end());
  std::string a, b;
  AppendHybrid(std::span<const uint8_t>(bytes), 2, a);
  AppendHybrid(std::span<const uint32_t>(words), 2, b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(decode(a, 2, words.size()), words);
}

TEST(Hybrid, BitWidth) {
  const std::pair<uint64_t, int> cases[] = {{0, 0}, {1, 1},   {2, 2},   {3, 2},
                                            {4, 3}, {255, 8}, {256, 9}, {0xffffffff, 32}};
  for (const auto& [v, w] : cases) EXPECT_EQ(BitWidth(v), w) << v;
}

}  // namespace
}  // namespace tarvo::parquet
