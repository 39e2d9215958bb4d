// Configuration documents come from the control plane. Besides memory and
// undefined-behaviour faults (and stack exhaustion on deep nesting) it checks
// the decoder's promises: a refused document gives an error with a text, and
// the JSON form of an accepted one decodes to a record with the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controlplane/model/config.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cp = tarvo::controlplane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = cp::DecodeConfig(text);
  if (!decoded.ok()) {
    check(!decoded.error().Text().empty());
    return 0;
  }
  const std::string encoded = cp::MarshalJSON(*decoded);
  auto again = cp::DecodeConfig(encoded);
  check(again.ok());
  check(cp::MarshalJSON(*again) == encoded);
  return 0;
}
