// Masks personal data in arbitrary bytes with both kinds requested. A valid
// JSON body must stay valid JSON; masking only ever grows a body by the two
// quotes of each masked bare number, and leaves it untouched when it reports
// that nothing was found.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "controlplane/model/enums.h"
#include "sidecar/validator/pii.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  static constexpr tarvo::controlplane::PII kKinds[] = {tarvo::controlplane::PII::SSN,
                                                        tarvo::controlplane::PII::CreditCard};
  std::string out = body;
  bool masked = tarvo::sidecar::validator::MaskPIIWithPatternMatcher(out, kKinds);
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
