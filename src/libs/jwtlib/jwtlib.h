// Compact JSON Web Tokens signed with HMAC (HS256, HS384, HS512).
//
// Parse verifies a token with a shared secret: the signature first, then the
// registered time claims. Only the three HMAC algorithms are ever accepted for
// verification; "none" and every public-key algorithm fail, so a client cannot
// choose how its own token is checked. Without a secret (or with an empty one)
// nothing can be verified and Parse reports ErrTokenUnverifiable, still handing
// back the decoded claims.
//
// Claims are returned whenever the token is well formed (three base64url
// segments, JSON object header and claims), even when verification fails, so
// callers that only read claims can ignore the error.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.h"

namespace tarvo::json {
class Writer;
}

namespace tarvo::jwtlib {

// Token-validation failures. Every error Parse returns is one of these (or
// wraps one), so IsValidationError tells a rejected token apart from anything
// else a caller may fail with.
extern const Error ErrTokenMalformed;         // "token is malformed"
extern const Error ErrTokenUnverifiable;      // "token is unverifiable"
extern const Error ErrTokenSignatureInvalid;  // "signature is invalid"
extern const Error ErrTokenAlgorithmInvalid;  // "signing method is not supported"
extern const Error ErrTokenExpired;           // "token is expired"
extern const Error ErrTokenNotValidYet;       // "token is not valid yet"
extern const Error ErrTokenUsedBeforeIssued;  // "token used before issued"
extern const Error ErrTokenInvalidClaims;     // "token has invalid claims"

bool IsValidationError(const Error& err);

// A decoded token. Header and Claims are JSON objects.
struct Token {
  std::string Raw;
  nlohmann::json Header;
  nlohmann::json Claims;
  // The "alg" member of the header ("" when absent or not a text).
  std::string Method;
  // True only when the signature and the time claims were verified.
  bool Valid = false;
};

struct ParseResult {
  // Present when the token is well formed, whether or not it verified.
  std::optional<Token> token;
  // Empty when the token verified; otherwise a validation error.
  Error error;

  bool ok() const { return !error; }
};

struct ParseOptions {
  // The verification time; the system clock when unset.
  std::optional<std::chrono::system_clock::time_point> now;
  // Allowed clock skew for exp, nbf and iat.
  std::chrono::seconds leeway{0};
};

// Decodes and verifies a token with the HMAC secret.
ParseResult Parse(std::string_view token, std::optional<std::string_view> secret,
                  const ParseOptions& options = {});
// Decodes a token without verifying anything (Valid stays false).
ParseResult ParseUnverified(std::string_view token);

// The time claim checks on a claims object; an absent claim passes. A claim
// that is present but not a number fails with ErrTokenInvalidClaims.
Error VerifyTimeClaims(const nlohmann::json& claims, const ParseOptions& options = {});

// Builds a signed token (HS256/HS384/HS512) from a header's extra members and
// claims; for tests and tools. Fails on any other algorithm.
Result<std::string> Sign(std::string_view alg, const nlohmann::json& claims,
                         std::string_view secret);

// Base64url without padding, as used in compact tokens.
std::string Base64URLEncode(std::string_view data);
// Strict: rejects padding, characters outside the alphabet, impossible
// lengths and non-zero trailing bits.
std::optional<std::string> Base64URLDecode(std::string_view text);

// The registered claims of a token.
struct RegisteredClaims {
  std::vector<std::string> Audience;  // "aud": a text or a list of texts
  int64_t ExpiresAt = 0;              // "exp"
  std::string Id;                     // "jti"
  int64_t IssuedAt = 0;               // "iat"
  std::string Issuer;                 // "iss"
  int64_t NotBefore = 0;              // "nbf"
  std::string Subject;                // "sub"

  // The time checks at `now` (seconds since the epoch); zero claims pass.
  Error Valid(int64_t now) const;
  bool VerifyAudience(std::string_view cmp, bool required) const;
  bool VerifyExpiresAt(int64_t now, bool required) const;
  bool VerifyIssuedAt(int64_t now, bool required) const;
  bool VerifyIssuer(std::string_view cmp, bool required) const;
  bool VerifyNotBefore(int64_t now, bool required) const;

  bool operator==(const RegisteredClaims&) const = default;
};

// The claims of the service token.
struct CustomClaims : RegisteredClaims {
  std::string UserProfile;             // "user_profile"
  std::vector<std::string> UserRoles;  // "user_roles"
  int64_t UserID = 0;                  // "user_id"
  std::string UserName;                // "user_name"
  int64_t OrgID = 0;                   // "org_id"
  std::string Token;                   // "token": a UUID in canonical lower-case form
  std::string TokenType;               // "tokenType"
  std::string EncryptionKey;           // "encryption_key"

  // JSON with every non-empty member, encryption_key included; for storage
  // and transport, never for logs.
  std::string ToJSON() const;
  void AppendJSON(json::Writer& w, bool withSecrets) const;
  // The log form: the JSON without encryption_key.
  std::string String() const;

  bool operator==(const CustomClaims&) const = default;
};

// Reads the claims from a decoded claims object. Unknown members are ignored;
// a member of the wrong type fails.
Result<CustomClaims> ClaimsFromJSON(const nlohmann::json& claims);
// Decodes a token without verifying it and reads its claims.
Result<CustomClaims> ParseClaimsUnverified(std::string_view token);

}  // namespace tarvo::jwtlib
