// UTF-8 decoding and encoding: the one reading of UTF-8 that every part of the
// agent shares. It is the standard one: shortest forms only, no surrogate
// halves, nothing above U+10FFFF; each invalid or truncated sequence reads as
// one byte standing for U+FFFD, so that every byte is consumed exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::utf8 {

// The code point that stands for invalid input.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character at s[i] (i < s.size()) and sets `width` to the bytes
// it takes: 1 to 4. Invalid input gives kRuneError of width 1.
inline char32_t DecodeRune(std::string_view s, size_t i, size_t& width) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char b0 = p[i];
  width = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    width = 2;
    return (char32_t(b0 & 0x1F) << 6) | (p[i + 1] & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kRuneError;
    const unsigned char b1 = p[i + 1];
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return kRuneError;
    width = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (p[i + 2] & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kRuneError;
    const unsigned char b1 = p[i + 1];
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return kRuneError;
    width = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
           (char32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
  }
  return kRuneError;
}

// The length of the valid sequence at s[i] (1 to 4), or 0 when the bytes there
// are not valid UTF-8; `cp` receives the code point of a valid one.
inline size_t ValidRune(std::string_view s, size_t i, char32_t& cp) {
  size_t width = 0;
  cp = DecodeRune(s, i, width);
  return cp == kRuneError && width == 1 ? 0 : width;
}

// The last character of a non-empty text, decoded as forwards: a final
// sequence that is invalid or cut short reads as kRuneError.
inline char32_t LastRune(std::string_view s) {
  const size_t n = s.size();
  const size_t lim = n >= 4 ? n - 4 : 0;
  for (size_t start = n; start-- > lim;) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      size_t w = 0;
      char32_t c = DecodeRune(s, start, w);
      return start + w == n ? c : kRuneError;
    }
  }
  return kRuneError;
}

// Writes the encoding of `r` at out (room for 4 bytes) and returns its
// length. Surrogate halves and values above U+10FFFF are written as U+FFFD.
inline size_t EncodeRune(char* out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

inline void AppendRune(std::string& out, char32_t r) {
  char buf[4];
  out.append(buf, EncodeRune(buf, r));
}

}  // namespace tarvo::utf8
