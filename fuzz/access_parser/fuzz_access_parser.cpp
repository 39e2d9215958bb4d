// Parses the input as an access text. A parsed document must print in both
// text forms and as JSON, read its JSON back to the same JSON, and merge with
// itself into a document with the same compact text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "gql/access/access_parser/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  using namespace tarvo::access;
  static std::ostringstream* sink = [] {
    auto* s = new std::ostringstream();
    SetFaultOutput(s);
    return s;
  }();
  sink->str({});
  ParseResult r = Parse({Source{"fuzz", std::string(reinterpret_cast<const char*>(data), size)}});
  if (r.Error) {
    if (r.Document || r.Error->Message.empty() || r.Error->Locations.size() != 1) std::abort();
    return 0;
  }
  if (!r.Document) std::abort();
  const AccessDocument& doc = *r.Document;
  const std::string compact = doc.String();
  (void)doc.FullString(true);
  (void)doc.FullString(false);

  const std::string encoded = doc.MarshalJSON();
  const auto value = nlohmann::json::parse(encoded, nullptr, false);
  if (!value.is_discarded()) {
    AccessDocument back;
    if (!back.UnmarshalGQL(value).ok()) std::abort();
    // Invalid UTF-8 in names is written as U+FFFD, so compare the JSON of
    // the copy with the JSON it was read from only through a second round.
    const std::string again = back.MarshalJSON();
    AccessDocument third;
    if (!third.UnmarshalGQL(nlohmann::json::parse(again)).ok()) std::abort();
    if (third.MarshalJSON() != again) std::abort();
  }

  auto merged = MergeAccessDocuments({&doc, &doc});
  if (!merged || merged->String() != compact) std::abort();
  if (doc.String() != compact) std::abort();
  return 0;
}
