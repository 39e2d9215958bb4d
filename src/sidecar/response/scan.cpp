#include "sidecar/response/scan.h"

#include "libs/jsonw/lookup.h"

namespace tarvo::sidecar::scan {
namespace {

const Error ErrNotJSON = Error::Sentinel("malformed JSON");

// The end of the value that starts at p (after white space).
Result<size_t> valueEnd(std::string_view d, size_t p) {
  if (p >= d.size()) return ErrNotJSON;
  auto t = jsonw::getType(d, p);
  if (!t.ok()) return t.error();
  if (t->end <= p || t->end > d.size()) return ErrNotJSON;
  return t->end;
}

// Iterates the members (keys) or elements of the container at `open`; `each`
// gets (key or "", value start, value end) and returns true to stop.
template <typename F>
Result<Slot> iterate(std::string_view d, size_t open, bool object, F&& each) {
  const char close = object ? '}' : ']';
  if (open >= d.size() || d[open] != (object ? '{' : '[')) return ErrNotJSON;
  Slot s;
  size_t p = skipSpace(d, open + 1);
  if (p < d.size() && d[p] == close) {
    s.close = p;
    return s;
  }
  s.hasMembers = true;
  while (true) {
    std::string_view key;
    if (object) {
      if (p >= d.size() || d[p] != '"') return ErrNotJSON;
      ptrdiff_t q = jsonw::stringEnd(d, p + 1);
      if (q < 0) return ErrNotJSON;
      key = d.substr(p + 1, static_cast<size_t>(q) - p - 1);
      p = skipSpace(d, static_cast<size_t>(q) + 1);
      if (p >= d.size() || d[p] != ':') return ErrNotJSON;
      p = skipSpace(d, p + 1);
    }
    auto end = valueEnd(d, p);
    if (!end.ok()) return end.error();
    if (!s.found && each(key, p, *end)) {
      s.found = true;
      s.start = p;
      s.end = *end;
    }
    p = skipSpace(d, *end);
    if (p >= d.size()) return ErrNotJSON;
    if (d[p] == close) {
      s.close = p;
      return s;
    }
    if (d[p] != ',') return ErrNotJSON;
    p = skipSpace(d, p + 1);
  }
}

}  // namespace

Result<Slot> findMember(std::string_view d, size_t open, std::string_view key) {
  return iterate(d, open, true, [&](std::string_view k, size_t, size_t) { return k == key; });
}

Result<Slot> findElement(std::string_view d, size_t open, size_t index) {
  size_t i = 0;
  return iterate(d, open, false, [&](std::string_view, size_t, size_t) { return i++ == index; });
}

}  // namespace tarvo::sidecar::scan
