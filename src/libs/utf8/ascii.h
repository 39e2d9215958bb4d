// ASCII text primitives shared by the codecs: case folding (as the standard
// JSON decoder matches member names and HTTP matches header names: only A-Z
// and a-z fold, every other byte stands for itself), hexadecimal digits, and
// the canonical text of a version 4 UUID.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::ascii {

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when a and b are the same text but for the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte written escaped, as JSON and GraphQL string literals escape it:
// \n, \r and \t by name, any other as \u00XX with hex digits of the case
// asked for.
inline void AppendEscapedByte(std::string& out, unsigned char c, bool upperHex = false) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char* hex = upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
      const char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

// Sixteen random bytes as a version 4 UUID: the version and variant bits set,
// then the canonical lower-case text with its four hyphens.
inline std::string UUIDv4Text(unsigned char (&b)[16]) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace tarvo::ascii
