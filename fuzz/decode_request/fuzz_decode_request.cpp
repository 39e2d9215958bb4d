// Request bodies are client text. The fast reading and the general one must
// agree on every input: both fail, or both give the same request with
// variables that serialise to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gql/gqltypes/gqltypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = tarvo::gql::DecodeRequest(text);
  auto general = tarvo::gql::DecodeRequestGeneral(text);
  if (fast.ok() != general.ok()) std::abort();
  if (!fast.ok()) return 0;
  if (fast->Query != general->Query || fast->OperationName != general->OperationName) std::abort();
  if (fast->Variables.has_value() != general->Variables.has_value()) std::abort();
  if (fast->Variables && fast->Variables->dump() != general->Variables->dump()) std::abort();
  if (fast->MarshalJSON() != general->MarshalJSON()) std::abort();
  return 0;
}
