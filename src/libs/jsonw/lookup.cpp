#include "libs/jsonw/lookup.h"

#include <charconv>
#include <cstring>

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

ptrdiff_t blockEnd(std::string_view d, char open, char close) {
  int64_t level = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    char c = d[i];
    if (c == '"') {
      ptrdiff_t e = stringEnd(d, i + 1);
      if (e < 0) return -1;
      i = static_cast<size_t>(e);
    } else if (c == open) {
      ++level;
    } else if (c == close) {
      if (--level == 0) return static_cast<ptrdiff_t>(i + 1);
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
      case '[': {
        ptrdiff_t e = blockEnd(d.substr(offset), '[', ']');
        if (e < 0) return ErrMalformedArray;
        t.end = offset + static_cast<size_t>(e);
        t.value = d.substr(offset, static_cast<size_t>(e));
        t.type = ValueType::Array;
        return t;
      }
      case '{': {
        ptrdiff_t e = blockEnd(d.substr(offset), '{', '}');
        if (e < 0) return ErrMalformedObject;
        t.end = offset + static_cast<size_t>(e);
        t.value = d.substr(offset, static_cast<size_t>(e));
        t.type = ValueType::Object;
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

Result<Found> get(std::string_view d, std::span<const std::string_view> keys) {
  size_t offset = 0;
  if (!keys.empty()) {
    ptrdiff_t at = searchKeys(d, keys);
    if (at < 0) return ErrKeyPathNotFound;
    offset = static_cast<size_t>(at);
  }
  offset = skipSpace(d, offset);
  if (offset >= d.size()) return ErrMalformedJson;
  auto typed = getType(d, offset);
  if (!typed.ok()) return typed.error();
  Found f{typed->value, typed->type, offset, typed->end};
  if (f.type == ValueType::String) f.value = f.value.substr(1, f.value.size() - 2);
  return f;
}

Result<size_t> arrayEach(std::string_view d, const ElementCallback& callback,
                         std::span<const std::string_view> keys) {
  if (d.empty()) return ErrMalformedObject;
  size_t offset = 0;
  if (!keys.empty()) {
    ptrdiff_t at = searchKeys(d, keys);
    if (at < 0) return ErrKeyPathNotFound;
    offset = static_cast<size_t>(at);
  }
  offset = skipSpace(d, offset);
  if (offset >= d.size()) return ErrMalformedJson;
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
