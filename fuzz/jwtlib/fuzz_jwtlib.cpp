// Client tokens are attacker-controlled text. Parsing must never crash, and a
// token that verifies with the secret must have declared an HMAC algorithm and
// carry an object of claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/jwtlib/jwtlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  namespace jwt = tarvo::jwtlib;
  jwt::ParseResult verified = jwt::Parse(token, std::string_view("fuzz-secret"));
  if (verified.ok()) {
    if (!verified.token) std::abort();
    const std::string& alg = verified.token->Method;
    if (alg != "HS256" && alg != "HS384" && alg != "HS512") std::abort();
    if (!verified.token->Claims.is_object()) std::abort();
  } else if (!jwt::IsValidationError(verified.error)) {
    std::abort();
  }
  (void)jwt::Parse(token, std::nullopt);
  jwt::ParseResult plain = jwt::ParseUnverified(token);
  if (plain.token) (void)jwt::ClaimsFromJSON(plain.token->Claims);
  return 0;
}
