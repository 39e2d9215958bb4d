#include "gql/sanitizer/prune_arguments.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tarvo::gql::sanitizer {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at text[i]. Invalid or truncated sequences decode as
// U+FFFD of width one, so every byte is consumed exactly once.
inline char32_t decode(std::string_view text, size_t i, size_t& width) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  unsigned char b0 = s[i];
  width = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kReplacement;
    width = 2;
    return (char32_t(b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kReplacement;
    unsigned char b1 = s[i + 1];
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return kReplacement;
    width = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (s[i + 2] & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kReplacement;
    unsigned char b1 = s[i + 1];
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return kReplacement;
    width = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
           (char32_t(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
  }
  return kReplacement;
}

// The last code point of a non-empty text, decoded the same way as forwards.
char32_t lastCodePoint(std::string_view text) {
  size_t n = text.size();
  size_t lim = n >= 4 ? n - 4 : 0;
  for (size_t start = n; start-- > lim;) {
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
      size_t w = 0;
      char32_t c = decode(text, start, w);
      return start + w == n ? c : kReplacement;
    }
  }
  return kReplacement;
}

inline bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Classes of ASCII bytes; everything at or above 0x80 is decoded first.
enum Class : uint8_t { kPlain, kSpace, kQuote, kHash, kBackslash, kBracket, kNonAscii };

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int i = 0x80; i < 256; ++i) t[i] = kNonAscii;
  for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[static_cast<unsigned char>(c)] = kSpace;
  t['"'] = kQuote;
  t['#'] = kHash;
  t['\\'] = kBackslash;
  for (char c : {'(', ')', '{', '}'}) t[static_cast<unsigned char>(c)] = kBracket;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

inline void putCodePoint(std::string& out, size_t& w, char32_t c) {
  if (c < 0x80) {
    out[w++] = static_cast<char>(c);
  } else if (c < 0x800) {
    out[w++] = static_cast<char>(0xC0 | (c >> 6));
    out[w++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out[w++] = static_cast<char>(0xE0 | (c >> 12));
    out[w++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[w++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out[w++] = static_cast<char>(0xF0 | (c >> 18));
    out[w++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[w++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[w++] = static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

PruneResult PruneArguments(std::string_view text) {
  PruneResult result;
  if (text.empty()) return result;
  const char32_t last = lastCodePoint(text);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();

  // Every output byte stands for at least one input byte, except U+FFFD for
  // an invalid byte, which grows the buffer when met.
  std::string& out = result.shape;
  out.resize(n);
  size_t w = 0;
  std::string stack;  // '(' and '{'; small depths stay in the inline buffer

  bool escape = false, inString = false, inBlock = false, inComment = false;
  bool lastSpace = false, inArgs = false, topClosed = false;

  auto fail = [&result] {
    result.shape.clear();
    result.ok = false;
    return result;
  };

  size_t i = 0;
  while (i < n) {
    const size_t p = i;
    unsigned char b = s[i];
    uint8_t cls = kClasses[b];
    char32_t c = b;
    size_t width = 1;
    if (cls == kNonAscii) c = decode(text, i, width);
    i += width;

    if (escape) {
      escape = false;
      continue;
    }
    if (inComment) {
      // A comment runs to the end of its line whatever it holds: quotes and
      // backslashes in it mean nothing.
      if (c != '\n') {
        while (i < n && s[i] != '\n') ++i;
        continue;
      }
      inComment = false;
    } else if (inBlock) {
      // A block string ends only at three quotes; a backslash escapes only
      // the three quotes that follow it.
      if (cls == kBackslash && i + 2 < n && s[i] == '"' && s[i + 1] == '"' && s[i + 2] == '"') {
        i += 3;
      } else if (cls == kQuote && i + 1 < n && s[i] == '"' && s[i + 1] == '"') {
        i += 2;
        inBlock = false;
      } else {
        while (i < n && s[i] != '"' && s[i] != '\\') ++i;
      }
      continue;
    } else if (inString) {
      // Only a quote or a backslash matters inside a string: skip to the next.
      if (cls == kQuote) {
        inString = false;
      } else if (cls == kBackslash) {
        escape = true;
      } else {
        while (i < n && s[i] != '"' && s[i] != '\\') ++i;
      }
      continue;
    } else {
      switch (cls) {
        case kQuote:
          if (i + 1 < n && s[i] == '"' && s[i + 1] == '"') {
            i += 2;
            inBlock = true;
          } else {
            inString = true;
          }
          continue;
        case kHash:
          inComment = true;
          continue;
        case kBackslash:
          escape = true;
          continue;
        default:
          break;
      }
    }

    bool space = cls == kSpace || (cls == kNonAscii && isUnicodeSpace(c));
    if (space) {
      if (lastSpace || inArgs) {
        while (i < n && kClasses[s[i]] == kSpace) ++i;
        continue;
      }
      if (topClosed && c != last) {
        out[w++] = '\n';
        topClosed = false;
      } else if (p != 0) {
        out[w++] = ' ';
      }
      lastSpace = true;
      // The rest of the run changes nothing: the last output is now white space.
      while (i < n && kClasses[s[i]] == kSpace) ++i;
      continue;
    }

    lastSpace = false;
    if (cls == kBracket) {
      switch (b) {
        case '(':
          stack.push_back('(');
          inArgs = true;
          continue;
        case ')':
          if (stack.empty() || stack.back() != '(') return fail();
          stack.pop_back();
          inArgs = false;
          continue;
        case '{':
          stack.push_back('{');
          break;
        default:  // '}'
          if (stack.empty() || stack.back() != '{') return fail();
          if (stack.size() == 1) topClosed = true;
          stack.pop_back();
          break;
      }
    }
    if (inArgs) {
      // Inside an argument list plain bytes and white space are dropped; the
      // plain ones already cleared the white-space state.
      if (cls == kPlain) {
        while (i < n && (kClasses[s[i]] == kPlain || kClasses[s[i]] == kSpace)) ++i;
      }
      continue;
    }
    if (cls == kPlain || cls == kBracket) {
      out[w++] = static_cast<char>(b);
      // A run of plain bytes is copied at once: none of them changes state.
      size_t j = i;
      while (j < n && kClasses[s[j]] == kPlain) ++j;
      std::memcpy(out.data() + w, s + i, j - i);
      w += j - i;
      i = j;
    } else {
      if (c == kReplacement && width == 1) out.resize(out.size() + 2);
      putCodePoint(out, w, c);
    }
  }
  if (!stack.empty()) return fail();
  out.resize(w);
  return result;
}

}  // namespace tarvo::gql::sanitizer
