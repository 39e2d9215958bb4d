// Digests, signatures and secrets of the local control plane.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/errors/errors.h"
#include "libs/jwtlib/jwtlib.h"

namespace tarvo::devplane {

std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Hex(std::string_view bytes);
std::string Base64(std::string_view bytes);
// Standard base64 with padding; nullopt on anything else.
std::optional<std::string> Base64Decode(std::string_view text);
// Equal lengths and bytes, in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// `n` bytes from the system's random source, as lower-case hex.
std::string RandomHex(size_t n);

// The devplane secret kept in DIR/secret (mode 0600); made on first use
// (32 random bytes as hex). The directory is created when missing.
Result<std::string> LoadOrCreateSecret(const std::string& dir);

struct TokenRequest {
  int64_t serviceId = 0;
  int64_t orgId = 0;
  std::string name;           // "ORG/SERVICE"
  std::string encryptionKey;  // standard base64 of a 32-byte key, or empty
  int64_t issuedAt = 0;       // seconds since the epoch
};

// A service token (HS256 over the secret) with the claims "user_id",
// "org_id", "user_name", "encryption_key" (when given) and "iat".
Result<std::string> MakeServiceToken(std::string_view secret, const TokenRequest& request);

}  // namespace tarvo::devplane
