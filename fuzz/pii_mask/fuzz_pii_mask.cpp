// Masks personal data in arbitrary bytes with both kinds requested. A valid
// JSON body must stay valid JSON; masking only ever grows a body by the two
// quotes of each masked bare number, and leaves it untouched when it reports
// that nothing was found.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "libs/pattern_matcher/mask.h"
#include "libs/pattern_matcher/pattern_matcher.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  namespace pm = tarvo::pattern_matcher;
  // What masking with both kinds does, without the logging around it.
  std::vector<pm::Pattern> patterns = pm::SSNPatterns();
  for (pm::Pattern& p : pm::CreditCardPatterns()) patterns.push_back(std::move(p));
  pm::PatternChecker checker(std::move(patterns));
  std::string out = body;
  bool masked = pm::MaskLocations(out, checker.FindAllLocations(out));
  if (!masked) {
    check(out == body);
    return 0;
  }
  check(out.size() >= body.size() && (out.size() - body.size()) % 2 == 0);
  static simdjson::dom::parser parser;
  if (parser.parse(simdjson::padded_string(body)).error()) return 0;
  check(!parser.parse(simdjson::padded_string(out)).error());
  return 0;
}
