// Inserts fragments into arbitrary documents. The input is "path|path|...",
// a line feed, then the document. Each path gets a member fragment when an
// object is already there and a value fragment otherwise. Whenever the
// document is valid JSON and the insertion succeeds, the result must be valid
// JSON of exactly the announced length, whatever the read sizes.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "libs/jsonw/insert.h"
#include "libs/jsonw/lookup.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view paths = input.substr(0, nl);
  std::string_view doc = input.substr(nl + 1);
  // Paths name keys as raw JSON text; only plain characters keep a created
  // member valid.
  for (char c : paths) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return 0;
  }

  std::map<std::string, std::string> m;
  while (!paths.empty() && m.size() < 8) {
    size_t bar = paths.find('|');
    std::string path(paths.substr(0, bar));
    paths = bar == std::string_view::npos ? std::string_view() : paths.substr(bar + 1);
    auto keys = tarvo::jsonw::SplitPath(path);
    auto found = tarvo::jsonw::get(doc, keys);
    bool object = found.ok() && found->type == tarvo::jsonw::ValueType::Object;
    m[path] = object ? R"("fz":[1,{"a":"}"}])" : R"({"fz":"]"})";
  }

  auto r = tarvo::jsonw::GetAppendReaderMap(doc, m);
  if (!r.ok()) return 0;
  std::string out;
  r->reader.ReadAll(out);
  check(out.size() == r->length);

  auto again = tarvo::jsonw::GetAppendReaderMap(doc, m);
  check(again.ok());
  std::string chunked;
  char buf[3];
  for (size_t step = 1;; step = step % 3 + 1) {
    auto res = again->reader.Read(std::span<char>(buf, step));
    chunked.append(buf, res.n);
    if (res.err) break;
  }
  check(chunked == out);

  static simdjson::dom::parser parser;
  if (parser.parse(simdjson::padded_string(doc)).error()) return 0;
  check(!parser.parse(simdjson::padded_string(out)).error());
  return 0;
}
