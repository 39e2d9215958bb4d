// Durations come from configuration documents and environment variables.
// Besides memory and undefined-behaviour faults it checks the notation's
// promises: a text that reads gives a value whose own text reads back to the
// same value, and reading a duration from JSON agrees with reading its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "libs/duration/duration.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarvo::Duration;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = Duration::Parse(text);

  // The JSON form reads a string exactly as the text is read.
  auto fromJSON = Duration::FromJSON(nlohmann::json(std::string(text)));
  check(parsed.ok() == fromJSON.ok());
  if (!parsed.ok()) {
    check(!parsed.error().Text().empty());
    return 0;
  }
  check(*fromJSON == *parsed);

  const Duration d = *parsed;
  const std::string again = d.String();
  auto back = Duration::Parse(again);
  check(back.ok() && *back == d);

  std::string encoded;
  d.AppendJSON(encoded);
  auto decoded = Duration::FromJSON(nlohmann::json::parse(encoded));
  check(decoded.ok() && *decoded == d);
  auto fromNumber = Duration::FromJSON(nlohmann::json(d.Nanoseconds()));
  check(fromNumber.ok() && *fromNumber == d);
  return 0;
}
