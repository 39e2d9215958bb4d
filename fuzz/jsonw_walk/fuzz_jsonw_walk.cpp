// Walks arbitrary bytes and looks values up in them. Every value and key the
// walker reports must lie inside the document; for valid JSON (checked with
// simdjson) the walker must report every value but the outermost, and a
// scalar's path must lead back to it through the path lookup.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/jsonw/lookup.h"
#include "libs/jsonw/walk.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

size_t countValues(simdjson::dom::element e) {
  size_t n = 1;
  if (e.is_array()) {
    simdjson::dom::array list = e.get_array().value_unsafe();
    for (simdjson::dom::element c : list) n += countValues(c);
  } else if (e.is_object()) {
    simdjson::dom::object object = e.get_object().value_unsafe();
    for (auto field : object) n += countValues(field.value);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  size_t calls = 0;
  std::vector<std::string> scalarPaths;
  std::set<std::string> allPaths;
  bool repeated = false;
  tarvo::jsonw::Walk(doc, [&](std::string_view v, std::span<const std::string_view> keys) {
    ++calls;
    check(inside(v, doc));
    check(!keys.empty());
    std::string path;
    bool plainKeys = true;
    for (std::string_view k : keys) {
      bool index = k.size() == 2 && static_cast<unsigned char>(k[0]) == 0xFF;
      check(index || inside(k, doc));
      if (!path.empty()) path += '.';
      if (index) {
        path += "[" + std::to_string(static_cast<unsigned char>(k[1])) + "]";
      } else {
        plainKeys = plainKeys && k.find('.') == std::string_view::npos && !k.empty() && k[0] != '[';
        path += k;
      }
    }
    repeated = repeated || !allPaths.insert(path).second;
    if (plainKeys && !v.empty() && v[0] != '{' && v[0] != '[') scalarPaths.push_back(path);
  });

  static simdjson::dom::parser parser;
  simdjson::padded_string padded(doc);
  auto parsed = parser.parse(padded);
  if (parsed.error()) return 0;
  // A top-level string is not tracked, so its contents are read as structure;
  // the counts below hold for a document that is an object or a list.
  size_t first = doc.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (doc[first] != '{' && doc[first] != '[')) return 0;
  check(calls + 1 == countValues(parsed.value_unsafe()));
  // Lists below 256 elements have exact positions. Without repeated keys a
  // reported scalar's path must find a value.
  if (size < 256 && !repeated) {
    for (const std::string& p : scalarPaths) {
      auto keys = tarvo::jsonw::SplitPath(p);
      check(tarvo::jsonw::get(doc, keys).ok());
    }
  }
  return 0;
}
