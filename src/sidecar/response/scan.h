// Byte-level member and element look-ups used to edit a response body in
// place of re-encoding it. Offsets refer to the document passed in.
#pragma once

#include <cstddef>
#include <string_view>

#include "libs/errors/errors.h"

namespace tarvo::sidecar::scan {

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline size_t skipSpace(std::string_view d, size_t p) {
  while (p < d.size() && isSpace(d[p])) ++p;
  return p;
}

struct Slot {
  bool found = false;
  // The value's bytes [start, end) when found.
  size_t start = 0;
  size_t end = 0;
  // The container's closing bracket.
  size_t close = 0;
  bool hasMembers = false;
};

// The member of the object whose "{" is at `open`, by its raw key bytes (the
// first of equal keys). Fails on bytes that are not an object.
Result<Slot> findMember(std::string_view d, size_t open, std::string_view key);

// The element at `index` of the list whose "[" is at `open`.
Result<Slot> findElement(std::string_view d, size_t open, size_t index);

}  // namespace tarvo::sidecar::scan
