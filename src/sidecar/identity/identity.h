// Who is calling: the caller's token, the values the service configuration
// points at inside it or in headers (profile, roles, user id), and the trace id
// and client version of a request.
//
// Configuration paths are dotted texts: "jwt.a.b" (or "ctx.a.b") selects the
// claim a of the client token and then its member b; "header.Name" selects a
// request header. Missing tokens, claims and headers are not failures: they
// give empty values, the anonymous profile and roles, "unknown" or a fresh
// trace id.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controlplane/model/config.h"
#include "libs/errors/errors.h"
#include "libs/jwtlib/jwtlib.h"
#include "sidecar/httpmsg/httpmsg.h"

namespace tarvo::sidecar::identity {

extern const Error ErrConfigurationNotFound;  // "configuration not found"
extern const Error ErrProfileNotFound;        // "profile not found"
extern const Error ErrRoleNotFound;           // "role not found"
// Under the error for a token claim of a type the configuration cannot use
// there (a number where a profile name is read, a list where a user id is):
// the configuration points at the wrong claim, which the request flow
// records as the request's fault. The error's own message says which claim
// and type.
extern const Error ErrUnusableClaim;  // "unusable token claim"

// Names of the two values a request context carries for the service token.
inline constexpr std::string_view kServiceTokenContextKey = "service_token_context";
inline constexpr std::string_view kServiceInfoContextKey = "service_info_context";

// What a token path selects: nothing, a text, or a list of texts.
using TokenValue = std::variant<std::monostate, std::string, std::vector<std::string>>;

struct TokenContent {
  TokenValue Value;
  // The token's verification error (a jwtlib validation error), if any.
  Error Err;
};

// Splits a configuration path at every "." ("" gives one empty part).
std::vector<std::string> ParsePath(std::string_view path);

// The client's token: the first Authorization header with every "Bearer "
// removed, else the "token" cookie, else "".
std::string ReadToken(const httpmsg::Request& req);

// The value at path inside the token's claims, with the verification error
// beside it (a token is verified only against a non-empty secret; without
// one the error says it could not be verified). Texts come back unchanged and
// lists as lists of texts; a missing claim, a non-object on the way, null or
// a malformed token give nothing.
// Fails with "unsupported data type <type>" (under ErrUnusableClaim) for a
// number, boolean or object.
Result<TokenContent> ReadTokenContent(std::string_view token, const std::vector<std::string>& path,
                                      std::optional<std::string_view> secret);

// ReadTokenContent on the request's token without a secret, ignoring the
// verification error.
Result<TokenValue> fetchPayloadFromJwtToken(const httpmsg::Request& req,
                                            const std::vector<std::string>& path);

// The client-token check done when the instance has a JWT secret: the
// token-validation error that must block the request (missing, malformed,
// badly signed, unsupported algorithm, expired, not yet valid), or the empty
// error when the request may go on.
Error CheckClientToken(const httpmsg::Request& req, std::string_view secret);

// The text of a value as logged and compared: a text as it is, a list joined
// by ",", nothing as "".
std::string TokenValueText(const TokenValue& v);

// Profile name: AnonymousProfile unless PathUserProfile selects a non-empty
// text (jwt/ctx) or a header (header.Name, the value even when empty). Fails
// with "invalid header configuration:<path>" for a header path that is not
// exactly two parts, and with "profile claim: want a text, got a list of
// texts" (under ErrUnusableClaim) for a token value that is a list, or as
// ReadTokenContent does for one of another type.
Result<std::string> resolveProfileName(const httpmsg::Request& req,
                                       const controlplane::Config* cfg);

// Role names: AnonymousRoles unless PathUserRole selects a non-empty list or
// text (jwt/ctx), or a non-empty header split at every "," (no trimming).
// Fails with "invalid header configuration:<path>" like the profile, and as
// ReadTokenContent does for a token value of another type.
Result<std::vector<std::string>> resolveRolesNames(const httpmsg::Request& req,
                                                   const controlplane::Config* cfg);

// The user id from PathUserId when it is a jwt/ctx path (possibly the empty
// text); none otherwise. Fails like the profile for a token value that is
// not a text.
Result<std::optional<std::string>> getUserID(const httpmsg::Request& req,
                                             const controlplane::Config* cfg);

// The trace id from the header PathTraceId names, or a new random UUID.
std::string getTraceID(const httpmsg::Request& req, const controlplane::Config* cfg);

// The client version from the header PathClientInfo names, or "unknown".
std::string getClientVersion(const httpmsg::Request& req, const controlplane::Config* cfg);

// A new random version-4 UUID, canonical lower-case form, from OpenSSL's
// generator.
std::string NewUUID();

// A new trace id: a version-4 UUID in the same form, from a generator per
// thread (seeded from OpenSSL's, seeded again in a forked child), since one
// is made for every request that comes without one. Unique, not secret.
std::string NewTraceID();

// The service token and its claims, as a request context carries them.
struct ServiceToken {
  std::string Token;                                   // "" when absent
  std::shared_ptr<const jwtlib::CustomClaims> Claims;  // null when absent
};

httpmsg::Context ContextWithServiceToken(httpmsg::Context ctx, std::string token,
                                         std::shared_ptr<const jwtlib::CustomClaims> claims);
ServiceToken ReadServiceTokenFromContext(const httpmsg::Context& ctx);

}  // namespace tarvo::sidecar::identity
