#include "libs/jsonw/lookup.h"

#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvo::jsonw {
namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

size_t skipSpace(std::string_view d, size_t i) {
  while (i < d.size() && isSpace(d[i])) ++i;
  return i;
}

// "[n]" -> n; false for anything else.
bool listIndex(std::string_view key, size_t& n) {
  if (key.size() < 3 || key.front() != '[' || key.back() != ']') return false;
  const char* b = key.data() + 1;
  const char* e = key.data() + key.size() - 1;
  auto r = std::from_chars(b, e, n);
  return r.ec == std::errc() && r.ptr == e;
}

}  // namespace

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> keys;
  size_t from = 0;
  for (;;) {
    size_t dot = path.find('.', from);
    if (dot == std::string_view::npos) {
      keys.push_back(path.substr(from));
      return keys;
    }
    keys.push_back(path.substr(from, dot - from));
    from = dot + 1;
  }
}

ptrdiff_t stringEnd(std::string_view d, size_t from) {
  size_t i = from;
  while (i < d.size()) {
    const void* q = std::memchr(d.data() + i, '"', d.size() - i);
    if (q == nullptr) return -1;
    size_t at = static_cast<size_t>(static_cast<const char*>(q) - d.data());
    size_t k = at;
    while (k > from && d[k - 1] == '\\') --k;
    if (((at - k) & 1) == 0) return static_cast<ptrdiff_t>(at);
    i = at + 1;
  }
  return -1;
}

#if defined(__SSE2__)
namespace {

// One bit per byte of a 64-byte block, set where the byte is c.
inline uint64_t bitsOf(const __m128i (&v)[4], __m128i c) {
  const auto half = [&](int k) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[k], c))));
  };
  return half(0) | half(1) << 16 | half(2) << 32 | half(3) << 48;
}

// Bit k: the parity of the bits at k and below.
inline uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace
#endif

namespace {

// The state of a block scan between blocks, and the reading of one block's
// quotes, backslashes and brackets one by one, as the bytes come.
struct blockScan {
  char open;
  char close;
  int64_t level = 0;
  bool inString = false;
  // Set when the last byte of the previous block was an escaping backslash.
  unsigned escaped = 0;

  // hits: a bit per byte of the Width-byte block at s + at that is a quote,
  // a backslash or a bracket. The end of the value, or -1 when it goes on.
  template <unsigned Width, class Mask>
  [[gnu::always_inline]] inline ptrdiff_t takeHits(const char* s, size_t at, Mask hits) {
    Mask m = hits & ~Mask{escaped};
    escaped = 0;
    while (m != 0) {
      const unsigned b = static_cast<unsigned>(std::countr_zero(m));
      m &= m - 1;
      const char c = s[at + b];
      if (inString) {
        if (c == '"') {
          inString = false;
        } else if (c == '\\') {
          if (b == Width - 1) {
            escaped = 1;
          } else {
            m &= ~(Mask{1} << (b + 1));
          }
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == open) {
        ++level;
      } else if (c == close) {
        if (--level == 0) return static_cast<ptrdiff_t>(at + b + 1);
      }
    }
    return -1;
  }
};

}  // namespace

ptrdiff_t blockEnd(std::string_view d, char open, char close) {
  const char* s = d.data();
  const size_t n = d.size();
  blockScan scan{open, close};
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i opens = _mm_set1_epi8(open);
  const __m128i closes = _mm_set1_epi8(close);
  // Sixty-four bytes at a time. A block without a backslash has no escapes,
  // so which of its bytes lie inside strings follows from the parity of the
  // quotes before them: only its brackets outside strings are looked at, not
  // every quote. A block with a backslash takes its hits one by one.
  for (; i + 64 <= n; i += 64) {
    __m128i v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16 * k));
    }
    const uint64_t quotes = bitsOf(v, quote);
    const uint64_t backslashes = bitsOf(v, backslash);
    const uint64_t opened = bitsOf(v, opens);
    const uint64_t closed = bitsOf(v, closes);
    if (backslashes != 0) {
      const ptrdiff_t end = scan.takeHits<64>(s, i, quotes | backslashes | opened | closed);
      if (end >= 0) return end;
      continue;
    }
    // Inside a string: an odd number of quotes before the byte, counting
    // from a block that started outside one. An escaped first byte lies
    // inside a string; masking its quote is all it takes.
    const uint64_t parity = prefixXor(quotes & ~uint64_t{scan.escaped});
    const uint64_t inside = scan.inString ? ~parity : parity;
    uint64_t brackets = (opened | closed) & ~inside;
    while (brackets != 0) {
      const unsigned b = static_cast<unsigned>(std::countr_zero(brackets));
      brackets &= brackets - 1;
      if ((opened >> b) & 1) {
        ++scan.level;
      } else if (--scan.level == 0) {
        return static_cast<ptrdiff_t>(i + b + 1);
      }
    }
    scan.inString = scan.inString != ((parity >> 63) != 0);  // the block's quotes were odd
    scan.escaped = 0;
  }
  // Sixteen bytes at a time for the rest: only quotes, backslashes and the
  // two brackets matter, and long stretches of a body hold none of them.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, opens), _mm_cmpeq_epi8(v, closes)));
    const ptrdiff_t end = scan.takeHits<16>(s, i, static_cast<unsigned>(_mm_movemask_epi8(hits)));
    if (end >= 0) return end;
  }
  i += scan.escaped;
#endif
  for (; i < n; ++i) {
    const char c = s[i];
    if (scan.inString) {
      if (c == '"') {
        scan.inString = false;
      } else if (c == '\\') {
        ++i;
      }
    } else if (c == '"') {
      scan.inString = true;
    } else if (c == open) {
      ++scan.level;
    } else if (c == close) {
      if (--scan.level == 0) return static_cast<ptrdiff_t>(i + 1);
    }
  }
  return -1;
}

ptrdiff_t searchKeys(std::string_view d, std::span<const std::string_view> keys) {
  if (keys.empty()) return 0;
  const size_t n = d.size();
  const size_t lk = keys.size();
  size_t level = 0;    // object depth
  size_t matched = 0;  // keys matched on the way down to this depth
  // Whether the last member name seen was counted; only then is the object
  // (or list) that follows entered rather than skipped.
  bool lastMatched = true;
  for (size_t i = 0; i < n; ++i) {
    switch (d[i]) {
      case '"': {
        ptrdiff_t e = stringEnd(d, i + 1);
        if (e < 0) return -1;
        size_t close = static_cast<size_t>(e);
        size_t j = skipSpace(d, close + 1);
        if (j < n && d[j] == ':') {
          std::string_view name = d.substr(i + 1, close - i - 1);
          if (level >= 1 && matched == level - 1 && matched < lk && name == keys[matched]) {
            ++matched;
            lastMatched = true;
            if (matched == lk) return static_cast<ptrdiff_t>(j + 1);
          } else {
            lastMatched = false;
          }
          i = j;
        } else {
          i = close;
        }
        break;
      }
      case '{':
        if (lastMatched) {
          ++level;
        } else {
          ptrdiff_t e = blockEnd(d.substr(i), '{', '}');
          if (e < 0) return -1;
          i += static_cast<size_t>(e) - 1;
        }
        break;
      case '}':
        if (level > 0) --level;
        if (matched + 1 > level) matched = level > 0 ? level - 1 : 0;
        break;
      case '[': {
        if (lastMatched && matched == level && matched < lk && !keys[matched].empty() &&
            keys[matched][0] == '[') {
          if (keys[matched] == "[*]") return static_cast<ptrdiff_t>(i);
          size_t want = 0;
          if (!listIndex(keys[matched], want)) return -1;
          std::string_view list = d.substr(i);
          size_t count = 0;
          ptrdiff_t at = -1;
          auto r = arrayEach(list,
                             [&](std::string_view, ValueType, size_t offset) -> Error {
                               if (count++ == want) {
                                 at = static_cast<ptrdiff_t>(offset);
                                 return ErrEOF;
                               }
                               return Error();
                             },
                             {});
          if (!r.ok() || at < 0) return -1;
          if (matched + 1 == lk) return static_cast<ptrdiff_t>(i) + at;
          ptrdiff_t inner =
              searchKeys(list.substr(static_cast<size_t>(at)), keys.subspan(matched + 1));
          if (inner < 0) return -1;
          return static_cast<ptrdiff_t>(i) + at + inner;
        }
        ptrdiff_t e = blockEnd(d.substr(i), '[', ']');
        if (e < 0) return -1;
        i += static_cast<size_t>(e) - 1;
        break;
      }
      case ':':
        return -1;
      default:
        break;
    }
  }
  return -1;
}

Result<Typed> getType(std::string_view d, size_t offset) {
  Typed t;
  if (offset < d.size()) {
    switch (d[offset]) {
      case '"': {
        ptrdiff_t e = stringEnd(d, offset + 1);
        if (e < 0) return ErrMalformedString;
        t.end = static_cast<size_t>(e) + 1;
        t.value = d.substr(offset, t.end - offset);
        t.type = ValueType::String;
        return t;
      }
      case '[':
      case '{': {
        const bool array = d[offset] == '[';
        ptrdiff_t e = blockEnd(d.substr(offset), d[offset], array ? ']' : '}');
        if (e < 0) return array ? ErrMalformedArray : ErrMalformedObject;
        t.end = offset + static_cast<size_t>(e);
        t.value = d.substr(offset, static_cast<size_t>(e));
        t.type = array ? ValueType::Array : ValueType::Object;
        return t;
      }
      default:
        break;
    }
  }
  size_t e = offset;
  while (e < d.size() && !isSpace(d[e]) && d[e] != ',' && d[e] != ']' && d[e] != '}') ++e;
  t.value = d.substr(offset < d.size() ? offset : d.size(), e > offset ? e - offset : 0);
  t.end = e;
  if (!t.value.empty() && (t.value[0] == '-' || (t.value[0] >= '0' && t.value[0] <= '9'))) {
    t.type = ValueType::Number;
  } else if (t.value == "true" || t.value == "false") {
    t.type = ValueType::Boolean;
  } else if (t.value == "null") {
    t.type = ValueType::Null;
  } else {
    return ErrUnknownValueType;
  }
  return t;
}

// Where the value at the key path starts (the whole document for no keys),
// past white space.
Result<size_t> valueStart(std::string_view d, std::span<const std::string_view> keys) {
  size_t offset = 0;
  if (!keys.empty()) {
    ptrdiff_t at = searchKeys(d, keys);
    if (at < 0) return ErrKeyPathNotFound;
    offset = static_cast<size_t>(at);
  }
  offset = skipSpace(d, offset);
  if (offset >= d.size()) return ErrMalformedJson;
  return offset;
}

Result<Found> get(std::string_view d, std::span<const std::string_view> keys) {
  size_t offset = 0;
  TARVO_TRY_ASSIGN(offset, valueStart(d, keys));
  auto typed = getType(d, offset);
  if (!typed.ok()) return typed.error();
  Found f{typed->value, typed->type, offset, typed->end};
  if (f.type == ValueType::String) f.value = f.value.substr(1, f.value.size() - 2);
  return f;
}

Result<ObjectMembers> scanObjectMembers(std::string_view d, std::span<const std::string_view> names,
                                        std::span<Found> found) {
  for (Found& f : found) f = Found{};
  ObjectMembers out;
  size_t p = skipSpace(d, 0);
  if (p >= d.size() || d[p] != '{') return ErrMalformedJson;
  out.open = p;
  p = skipSpace(d, p + 1);
  if (p < d.size() && d[p] == '}') {
    out.close = p;
  } else {
    out.empty = false;
    for (;;) {
      if (p >= d.size() || d[p] != '"') return ErrMalformedJson;
      ptrdiff_t q = stringEnd(d, p + 1);
      if (q < 0) return ErrMalformedJson;
      const std::string_view key = d.substr(p + 1, static_cast<size_t>(q) - p - 1);
      p = skipSpace(d, static_cast<size_t>(q) + 1);
      if (p >= d.size() || d[p] != ':') return ErrMalformedJson;
      p = skipSpace(d, p + 1);
      if (p >= d.size()) return ErrMalformedJson;
      auto t = getType(d, p);
      if (!t.ok() || t->end <= p || t->end > d.size()) return ErrMalformedJson;
      // A number is typed by its first byte only: its other bytes must not
      // hide brackets or quotes that a search for a key would act on.
      if (t->type == ValueType::Number) {
        for (char c : t->value) {
          if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
                c == 'E')) {
            return ErrMalformedJson;
          }
        }
      }
      for (size_t k = 0; k < names.size() && k < found.size(); ++k) {
        if (found[k].type != ValueType::NotExist || names[k] != key) continue;
        Found& f = found[k];
        f = Found{t->value, t->type, p, t->end};
        if (f.type == ValueType::String) f.value = f.value.substr(1, f.value.size() - 2);
      }
      p = skipSpace(d, t->end);
      if (p >= d.size()) return ErrMalformedJson;
      if (d[p] == '}') break;
      if (d[p] != ',') return ErrMalformedJson;
      p = skipSpace(d, p + 1);
    }
    out.close = p;
  }
  if (skipSpace(d, out.close + 1) != d.size()) return ErrMalformedJson;
  return out;
}

Result<size_t> arrayEach(std::string_view d, const ElementCallback& callback,
                         std::span<const std::string_view> keys) {
  if (d.empty()) return ErrMalformedObject;
  size_t offset = 0;
  TARVO_TRY_ASSIGN(offset, valueStart(d, keys));
  if (d[offset] != '[') return ErrMalformedArray;
  offset = skipSpace(d, offset + 1);
  if (offset >= d.size()) return ErrMalformedArray;
  if (d[offset] == ']') return offset + 1;
  for (;;) {
    auto typed = getType(d, offset);
    if (!typed.ok()) return typed.error();
    if (typed->value.empty()) return ErrMalformedArray;
    Error e = callback(typed->value, typed->type, offset);
    if (e) {
      if (e.Is(ErrEOF)) return offset;
      return e;
    }
    offset = skipSpace(d, typed->end);
    if (offset >= d.size()) return ErrMalformedArray;
    if (d[offset] == ']') return offset + 1;
    if (d[offset] != ',') return ErrMalformedArray;
    offset = skipSpace(d, offset + 1);
    if (offset >= d.size()) return ErrMalformedArray;
  }
}

}  // namespace tarvo::jsonw
