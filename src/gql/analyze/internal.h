// What request analysis, response analysis and tracing share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "gql/analyze/analyze.h"

namespace tarvo::gql::analyze::internal {

// The operation a document asks for, or null. With several operations and no
// name match nothing is returned: walking some other operation would measure
// a request the server is not going to run.
const ast::OperationDefinition* selectOperation(const ast::Document& doc,
                                                std::string_view operationName);

std::string_view rootTypeName(ast::OperationType t);

// The name a selection set is walked with below an inline fragment; a fragment
// without a type condition stays on the enclosing type.
std::string_view fragmentTypeName(const ast::Document& doc, const ast::InlineFragment& f,
                                  std::string_view enclosing);

// Byte order of two keys (as std::string_view::compare: unsigned bytes, a
// prefix first). Keys are short: eight bytes at a time inline beat a call to
// memcmp, which sorting and sibling searches would make per comparison.
inline int compareKeys(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Whether two keys hold the same bytes: eight at a time, the last eight
// (overlapping) for a key of eight or more, byte by byte below that.
inline bool sameKey(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  uint64_t x, y;
  for (size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a.data() + n - 8, 8);
  std::memcpy(&y, b.data() + n - 8, 8);
  return x == y;
}

// The schema field a selection names. Object types hold their fields (and
// __typename); a field selected on an interface is looked up in the
// interface, and __typename is valid on every interface and union. Without
// this a valid query on an interface or union would fail analysis and so
// skip every limit that analysis feeds.
const schema::Field* findField(const schema::SchemaDocument& schema, std::string_view typeName,
                               const schema::Type* type, std::string_view fieldName);

template <class M>
void putMap(json::Writer& w, std::string_view key, const M& m) {
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Int(v);
  w.EndObject();
}

}  // namespace tarvo::gql::analyze::internal
