#include "libs/parquetlib/rle.h"

#include <cstddef>

namespace tarvo::parquet {

int BitWidth(uint64_t maxValue) {
  int w = 0;
  while (maxValue != 0) {
    ++w;
    maxValue >>= 1;
  }
  return w;
}

void AppendVarint(uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

namespace {

// The length of the run of equal values starting at i.
template <typename T>
size_t runAt(std::span<const T> v, size_t i) {
  size_t j = i + 1;
  while (j < v.size() && v[j] == v[i]) ++j;
  return j - i;
}

template <typename T>
void appendHybrid(std::span<const T> v, int bitWidth, std::string& out) {
  const size_t valueBytes = (static_cast<size_t>(bitWidth) + 7) / 8;
  size_t i = 0;
  while (i < v.size()) {
    const size_t run = runAt(v, i);
    if (run >= 8) {
      AppendVarint(static_cast<uint64_t>(run) << 1, out);
      uint64_t value = v[i];
      for (size_t b = 0; b < valueBytes; ++b) {
        out.push_back(static_cast<char>(value & 0xff));
        value >>= 8;
      }
      i += run;
      continue;
    }
    // Bit-packed groups of eight until a long run starts on a group boundary
    // or the values end.
    size_t end = i;
    do {
      end += 8;
    } while (end < v.size() && runAt(v, end) < 8);
    const size_t groups = (end - i) / 8;
    AppendVarint((static_cast<uint64_t>(groups) << 1) | 1, out);
    uint64_t acc = 0;
    int bits = 0;
    for (size_t k = i; k < end; ++k) {
      const uint64_t value = k < v.size() ? static_cast<uint64_t>(v[k]) : 0;
      acc |= value << bits;
      bits += bitWidth;
      while (bits >= 8) {
        out.push_back(static_cast<char>(acc & 0xff));
        acc >>= 8;
        bits -= 8;
      }
    }
    // groups × 8 × bitWidth bits is a whole number of bytes: nothing is left.
    i = end < v.size() ? end : v.size();
  }
}

}  // namespace

void AppendHybrid(std::span<const uint32_t> values, int bitWidth, std::string& out) {
  appendHybrid(values, bitWidth, out);
}
void AppendHybrid(std::span<const uint8_t> values, int bitWidth, std::string& out) {
  appendHybrid(values, bitWidth, out);
}

}  // namespace tarvo::parquet
