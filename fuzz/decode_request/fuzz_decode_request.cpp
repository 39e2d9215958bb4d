// Request bodies are client text. The fast reading and the general one must
// agree on every input: both fail, or both give the same request with
// variables that serialise to the same text.
//
// An input starting with the byte 0x01 describes a deep body instead: the
// next two bytes give a nesting depth around the reading's limit (or far past
// it), the one after them the kind of container, and the rest is put inside
// the nesting, within the variables or within a member of no interest. Deep
// bodies must be read, compared and written without recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gql/gqltypes/gqltypes.h"
#include "libs/json/json.h"

namespace {

void check(std::string_view text) {
  auto fast = tarvo::gql::DecodeRequest(text);
  auto general = tarvo::gql::DecodeRequestGeneral(text);
  if (fast.ok() != general.ok()) std::abort();
  if (!fast.ok()) {
    if (fast.error().Text() != general.error().Text()) std::abort();
    return;
  }
  if (fast->Query != general->Query || fast->OperationName != general->OperationName) std::abort();
  if (fast->Variables.has_value() != general->Variables.has_value()) std::abort();
  if (fast->Variables && !tarvo::json::Equal(*fast->Variables, *general->Variables)) std::abort();
  const std::string body = fast->MarshalJSON();
  if (body != general->MarshalJSON()) std::abort();
  // What the agent forwards can be read again.
  if (!tarvo::gql::DecodeRequest(body).ok()) std::abort();
}

std::string deepBody(const uint8_t* data, size_t size) {
  const size_t raw = size >= 3 ? (size_t{data[1]} << 8 | data[2]) : 0;
  // Mostly within a few levels of the limit; now and then far past it.
  const size_t depth = raw >= 0xF000 ? raw * 2 : tarvo::json::kMaxDepth - 32 + raw % 64;
  const uint8_t kind = size >= 4 ? data[3] : 0;
  const std::string_view inner(reinterpret_cast<const char*>(data) + (size >= 4 ? 4 : size),
                               size >= 4 ? size - 4 : 0);
  const std::string_view open = kind & 1 ? R"({"k":)" : "[";
  const std::string_view close = kind & 1 ? "}" : "]";
  std::string out = kind & 2 ? R"({"query":"{a}","x":)" : R"({"query":"{a}","variables":{"v":)";
  for (size_t i = 0; i < depth; ++i) out.append(open);
  out.append(inner.empty() ? std::string_view("1") : inner);
  for (size_t i = 0; i < depth; ++i) out.append(close);
  out.append(kind & 2 ? "}" : "}}");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 0x01) {
    check(deepBody(data, size));
    return 0;
  }
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
