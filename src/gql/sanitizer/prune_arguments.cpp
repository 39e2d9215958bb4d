#include "gql/sanitizer/prune_arguments.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libs/utf8/utf8.h"

namespace tarvo::gql::sanitizer {
namespace {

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

// Room past the written shape for the 16-byte stores of the plain-run copy.
constexpr size_t kSlack = 16;

#if defined(__SSE2__)
// 0xFF where a byte of v is ASCII white space (the kSpace class).
inline __m128i spaceBytes(__m128i v) {
  const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8('\r' - '\t')), t);
  return _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
}

// Bit k is set when byte k of the 16 at p is not plain (see makeClasses).
inline unsigned specialBytes(__m128i v) {
  __m128i m = spaceBytes(v);
  for (char c : {'"', '#', '\\', '(', ')', '{', '}'}) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
  }
  // Bytes at or above 0x80 carry their own top bit.
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(m, v)));
}
#endif

// Copies the plain bytes from s[i] to o[w] up to the next byte that is not
// plain and returns its offset. Names are short, so a run mostly fits in one
// 16-byte step that is copied whole; o needs kSlack bytes of room past w.
inline size_t copyPlainRun(const unsigned char* s, size_t i, size_t n, char* o, size_t& w) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + w), v);
    if (unsigned m = specialBytes(v)) {
      const auto k = static_cast<size_t>(__builtin_ctz(m));
      w += k;
      return i + k;
    }
    i += 16;
    w += 16;
  }
#endif
  while (i < n && kClasses[s[i]] == kPlain) o[w++] = static_cast<char>(s[i++]);
  return i;
}

}  // namespace

PruneResult PruneArguments(std::string_view text) {
  PruneResult result;
  if (text.empty()) return result;
  const char32_t last = utf8::LastRune(text);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();

  // Every output byte stands for at least one input byte, except U+FFFD for
  // an invalid byte, which grows the buffer when met.
  std::string& out = result.shape;
  out.resize(n + kSlack);
  char* o = out.data();
  size_t w = 0;
  std::string stack;  // '(' and '{'; small depths stay in the inline buffer

  // lastSpace: the last thing kept was white space (or the text's leading
  // white space), so more white space adds nothing. topClosed: a top-level
  // block just closed, so the next white space is a line feed.
  bool lastSpace = false, inArgs = false, topClosed = false;
  size_t i = 0;

  auto fail = [&result] {
    result.shape.clear();
    result.ok = false;
    return result;
  };
  // Steps over the code point at s[i], whatever it is.
  auto skipCodePoint = [&] {
    if (i >= n) return;
    size_t width = 1;
    if (kClasses[s[i]] == kNonAscii) (void)utf8::DecodeRune(text, i, width);
    i += width;
  };
  // White space c found at p, the run's first code point ending before i.
  auto space = [&](size_t p, char32_t c) {
    if (!lastSpace && !inArgs) {
      if (topClosed && c != last) {
        o[w++] = '\n';
        topClosed = false;
      } else if (p != 0) {
        o[w++] = ' ';
      }
      lastSpace = true;
    }
    while (i < n && kClasses[s[i]] == kSpace) ++i;
  };

  // The text is a sequence of tokens; each turn of the loop takes one, and
  // strings, block strings and comments are each consumed whole.
  while (i < n) {
    const size_t p = i;
    const unsigned char b = s[i];
    switch (kClasses[b]) {
      case kPlain:
        lastSpace = false;
        if (inArgs) {
          // Inside an argument list names, values and white space all go.
          ++i;
          while (i < n && (kClasses[s[i]] == kPlain || kClasses[s[i]] == kSpace)) ++i;
        } else {
          o[w++] = static_cast<char>(b);
          // None of the bytes of a plain run changes state.
          i = copyPlainRun(s, i + 1, n, o, w);
        }
        continue;
      case kSpace:
        ++i;
        space(p, b);
        continue;
      case kBracket:
        ++i;
        lastSpace = false;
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
        if (!inArgs) o[w++] = static_cast<char>(b);
        continue;
      case kQuote:
        ++i;
        if (i + 1 < n && s[i] == '"' && s[i + 1] == '"') {
          // A block string ends only at three quotes; a backslash escapes
          // only the three quotes that follow it.
          i += 2;
          while (i < n) {
            const unsigned char d = s[i++];
            if (d == '\\' && i + 2 < n && s[i] == '"' && s[i + 1] == '"' && s[i + 2] == '"') {
              i += 3;
            } else if (d == '"' && i + 1 < n && s[i] == '"' && s[i + 1] == '"') {
              i += 2;
              break;
            } else {
              while (i < n && s[i] != '"' && s[i] != '\\') ++i;
            }
          }
        } else {
          // Only a quote or a backslash matters inside a string.
          while (i < n) {
            const unsigned char d = s[i++];
            if (d == '"') break;
            if (d == '\\') {
              skipCodePoint();
            } else {
              while (i < n && s[i] != '"' && s[i] != '\\') ++i;
            }
          }
        }
        continue;
      case kHash:
        // A comment runs to the end of its line whatever it holds: quotes and
        // backslashes in it mean nothing. The line feed is white space.
        ++i;
        while (i < n && s[i] != '\n') ++i;
        continue;
      case kBackslash:
        ++i;
        skipCodePoint();
        continue;
      default: {  // kNonAscii
        size_t width = 1;
        const char32_t c = utf8::DecodeRune(text, i, width);
        i += width;
        if (isUnicodeSpace(c)) {
          space(p, c);
          continue;
        }
        lastSpace = false;
        if (inArgs) continue;
        if (c == utf8::kRuneError && width == 1) {
          out.resize(out.size() + 2);
          o = out.data();
        }
        w += utf8::EncodeRune(o + w, c);
        continue;
      }
    }
  }
  if (!stack.empty()) return fail();
  out.resize(w);
  return result;
}

}  // namespace tarvo::gql::sanitizer
