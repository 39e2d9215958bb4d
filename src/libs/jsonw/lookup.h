// Byte-level look-ups in a JSON document: find the value at a path of keys and
// tell its type, without building a tree. A key is an object member name
// (compared byte for byte with the raw key, escapes not decoded), "[n]" for
// the n-th element of a list, or "[*]" for a list itself.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "libs/errors/errors.h"
#include "libs/jsonw/errors.h"

namespace tarvo::jsonw {

enum class ValueType { NotExist, String, Number, Object, Array, Boolean, Null, Unknown };

// A path text split at ".".
std::vector<std::string_view> SplitPath(std::string_view path);

struct Typed {
  // Strings keep their quotes here.
  std::string_view value;
  ValueType type = ValueType::NotExist;
  // Offset just after the value.
  size_t end = 0;
};

struct Found {
  // Strings without their quotes.
  std::string_view value;
  ValueType type = ValueType::NotExist;
  // The value's first byte (a string's opening quote) and the offset after it.
  size_t start = 0;
  size_t end = 0;
};

// The value at the path. No keys means the whole document.
Result<Found> get(std::string_view document, std::span<const std::string_view> keys);

// Offset of the value at the path (just after the member's colon, or the "["
// for a "[*]" key), or -1.
ptrdiff_t searchKeys(std::string_view document, std::span<const std::string_view> keys);

// Types the value that starts at offset (no white space skipped).
Result<Typed> getType(std::string_view document, size_t offset);

// Calls back for every element of the list at the path (no keys: the list is
// the document) with the element (strings with quotes), its type and its
// offset. A callback error stops the iteration: ErrEOF as success with the
// offset of that element, any other error as the result. Otherwise the result
// is the offset after the list.
using ElementCallback = std::function<Error(std::string_view, ValueType, size_t)>;
Result<size_t> arrayEach(std::string_view data, const ElementCallback& callback,
                         std::span<const std::string_view> keys = {});

// The object that is the whole document (white space around it allowed),
// read member by member: one pass finds the first member of each wanted name
// (raw key bytes), so later steps need not search the document again.
struct ObjectMembers {
  size_t open = 0;   // the "{"
  size_t close = 0;  // the matching "}"
  bool empty = true;
};
// found[i] gets the value of names[i] as get would give it for that one key,
// or type NotExist. Fails with ErrMalformedJson unless the document is an
// object of well-formed members with nothing but white space after it.
Result<ObjectMembers> scanObjectMembers(std::string_view document,
                                        std::span<const std::string_view> names,
                                        std::span<Found> found);

// Offset after the close that matches the open at data[0], counting only that
// kind of bracket and ignoring brackets inside strings; -1 when it never closes.
ptrdiff_t blockEnd(std::string_view data, char open, char close);

// Index of the quote that ends the string whose contents start at `from`
// (backslash escapes honoured), or -1.
ptrdiff_t stringEnd(std::string_view data, size_t from);

}  // namespace tarvo::jsonw
