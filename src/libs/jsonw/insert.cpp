/*
 * Splices fragments into JSON text by byte offset, without building a DOM. GetAppendReaderMap
 * resolves each path against the unchanged document to an offset and the bytes to insert, then
 * sorts these, settles the commas and adds up the length. Read afterwards merges document and
 * insertions in one forward pass, which works only while the values stay sorted by Offset.
 */
#include "libs/jsonw/insert.h"

#include <algorithm>
#include <cstring>

#include "libs/jsonw/lookup.h"

namespace tarvo::jsonw {
namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool isPosition(std::string_view key) { return !key.empty() && key[0] == '['; }

// The last non-white-space byte before `offset`, or -1.
ptrdiff_t previousToken(std::string_view d, size_t offset) {
  while (offset > 0 && isSpace(d[offset - 1])) --offset;
  return static_cast<ptrdiff_t>(offset) - 1;
}

// The value at the path for insertion: ErrPathNotFound when it is absent.
Result<Found> read(std::string_view data, std::span<const std::string_view> keys) {
  auto f = get(data, keys);
  // Only a failed key search becomes ErrPathNotFound, which leads to creating the path; errors
  // about the value itself, such as ErrMalformedString, pass through and end the insertion.
  if (!f.ok() && f.error().Is(ErrKeyPathNotFound)) return ErrPathNotFound;
  return f;
}

// The callback's error stops the walk at the first element that is not an object. An empty list
// passes, as the callback never runs.
bool isListOfObjects(std::string_view list) {
  auto r = arrayEach(list, [](std::string_view, ValueType t, size_t) -> Error {
    return t == ValueType::Object ? Error() : ErrNotContainer;
  });
  return r.ok();
}

Result<Value> createPath(std::string_view data, std::span<const std::string_view> keys,
                         std::string_view fragment) {
  // The longest leading part of the keys that exists.
  size_t have = keys.size();
  Found deepest;
  bool any = false;
  // The full path is known to be absent, so the search starts one key shorter: for a.b.c with only
  // a present it tries a.b, then a, and stops with have = 1. The keys must not be empty, or the
  // decrement would wrap.
  while (--have > 0) {
    auto f = read(data, keys.first(have));
    if (f.ok()) {
      deepest = *f;
      any = true;
      break;
    }
    if (!f.error().Is(ErrPathNotFound)) return f.error();
  }
  size_t at = 0;
  if (!any) {
    ptrdiff_t last = previousToken(data, data.size());
    size_t first = 0;
    while (first < data.size() && isSpace(data[first])) ++first;
    // The last < 0 test has to come first: it rules out a blank document, for which data[first]
    // would be out of range.
    if (last < 0 || data[static_cast<size_t>(last)] != '}' || data[first] != '{' ||
        isPosition(keys[0])) {
      return ErrNotContainer;
    }
    at = static_cast<size_t>(last);
    have = 0;
  } else if (deepest.type == ValueType::Object && !isPosition(keys[have])) {
    at = deepest.end - 1;
  } else if (deepest.type == ValueType::Array && isPosition(keys[have]) &&
             isListOfObjects(deepest.value)) {
    at = deepest.end - 1;
  } else {
    return ErrNotContainer;
  }
  // An opening bracket just before the insertion point means the container is empty, and a leading
  // comma would make the result invalid.
  ptrdiff_t before = previousToken(data, at);
  bool comma = before >= 0 && data[static_cast<size_t>(before)] != '{' &&
               data[static_cast<size_t>(before)] != '[';
  Value v;
  v.AppendValue = createInsertComponent(keys.subspan(have), fragment, comma);
  v.Offset = at;
  v.created = true;
  return v;
}

}  // namespace

std::string createInsertComponent(std::span<const std::string_view> keys, std::string_view fragment,
                                  bool comma) {
  std::string out;
  std::string closers;
  if (comma) out += ',';
  for (size_t i = 0; i < keys.size(); ++i) {
    if (isPosition(keys[i])) {
      out += '[';
      closers += ']';
    } else {
      // The first key lands in an object that already exists, so only later names open their own:
      // keys a, b around F give "a":{"b":F}.
      if (i > 0) {
        out += '{';
        closers += '}';
      }
      out += '"';
      out += keys[i];
      out += "\":";
    }
  }
  out += fragment;
  // Closers were collected in opening order, so they are written backwards to close the innermost
  // container first.
  out.append(closers.rbegin(), closers.rend());
  return out;
}

Result<Value> getAppendValue(std::string_view data, std::span<const std::string_view> keys,
                             std::string_view fragment) {
  auto f = read(data, keys);
  if (!f.ok()) {
    if (f.error().Is(ErrPathNotFound)) return createPath(data, keys, fragment);
    return f.error();
  }
  if (f->type != ValueType::Object && f->type != ValueType::Array) return ErrNotContainer;
  // The container's closing bracket, and its last member before it.
  size_t close = f->end - 1;
  ptrdiff_t last = previousToken(data, close);
  Value v;
  v.AppendValue = std::string(fragment);
  if (static_cast<size_t>(last) == f->start) {
    // Empty: at the closing bracket, so that it meets any created member of
    // the same container at the same offset and the two are joined by a comma.
    v.Offset = close;
  } else {
    // Right after the last member, ahead of any white space: for {"a":[1, 2 ]} and path a the
    // offset is 10, giving {"a":[1, 2,F ]}.
    v.Offset = static_cast<size_t>(last) + 1;
    v.Comma = true;
  }
  return v;
}

Result<AppendReader> GetAppendReaderMap(std::string_view document,
                                        const std::map<std::string, std::string>& fragments) {
  AppendReader out;
  JsonReaderImpl& r = out.reader;
  r.data = document;
  // Removed before any lookup, so that the offsets and the length both refer to the shortened
  // text.
  if (!r.data.empty() && r.data.back() == '\n') r.data.remove_suffix(1);
  r.values.reserve(fragments.size());
  for (const auto& [path, fragment] : fragments) {
    std::vector<std::string_view> keys = SplitPath(path);
    auto v = getAppendValue(r.data, keys, fragment);
    if (!v.ok()) return v.error();
    r.values.push_back(std::move(*v));
  }
  // A stable sort keeps insertions at the same offset in the map's path order, so the output is
  // deterministic.
  std::stable_sort(r.values.begin(), r.values.end(),
                   [](const Value& a, const Value& b) { return a.Offset < b.Offset; });
  // Later insertions at a shared offset need a separator: paths a and b on {} both land at offset
  // 1 without a comma, and the second gets one here, giving {"a":F,"b":G}.
  for (size_t i = 1; i < r.values.size(); ++i) {
    Value& v = r.values[i];
    if (v.Offset != r.values[i - 1].Offset) continue;
    // A created member already starts with its own comma when it needs one.
    if (v.created && !v.AppendValue.empty() && v.AppendValue[0] == ',') continue;
    v.Comma = true;
  }
  out.length = r.data.size();
  for (const Value& v : r.values) out.length += v.AppendValue.size() + (v.Comma ? 1 : 0);
  return out;
}

JsonReaderImpl::ReadResult JsonReaderImpl::Read(std::span<char> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    if (iter < values.size()) {
      const Value& v = values[iter];
      if (cur < v.Offset) {
        size_t k = std::min(buf.size() - n, v.Offset - cur);
        std::memcpy(buf.data() + n, data.data() + cur, k);
        n += k;
        cur += k;
        continue;
      }
      // The comma counts as byte 0 of the insertion, so a full buffer can end between it and the
      // fragment and the next call resumes there.
      size_t comma = v.Comma ? 1 : 0;
      size_t total = comma + v.AppendValue.size();
      while (n < buf.size() && curInIter < total) {
        if (curInIter < comma) {
          buf[n++] = ',';
          ++curInIter;
          continue;
        }
        size_t from = curInIter - comma;
        size_t k = std::min(buf.size() - n, v.AppendValue.size() - from);
        std::memcpy(buf.data() + n, v.AppendValue.data() + from, k);
        n += k;
        curInIter += k;
      }
      // Also true at once for an insertion of no bytes, which is thus passed over instead of
      // stalling the loop.
      if (curInIter == total) {
        ++iter;
        curInIter = 0;
      }
      continue;
    }
    if (cur >= data.size()) break;
    size_t k = std::min(buf.size() - n, data.size() - cur);
    std::memcpy(buf.data() + n, data.data() + cur, k);
    n += k;
    cur += k;
  }
  ReadResult res{n, Error()};
  // The end is reported only by a call that delivers nothing, so the last bytes arrive without an
  // error.
  if (n == 0 && iter >= values.size() && cur >= data.size()) res.err = ErrEOF;
  return res;
}

void JsonReaderImpl::ReadAll(std::string& out) {
  char buf[16384];
  for (;;) {
    ReadResult r = Read(buf);
    out.append(buf, r.n);
    if (r.err) return;
  }
}

}  // namespace tarvo::jsonw
