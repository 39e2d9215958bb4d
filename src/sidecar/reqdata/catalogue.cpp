/*
 * Builds the errors that request and response checks put into a request's record, and holds the
 * table that turns an error's reason into a status. An error leaves here with a message and a
 * reason but no status; recordGQLError later looks the reason up through reasonStatus and uses
 * requestStatusWeight to decide whether the record's status rises. The reason text is the only
 * link between the two halves, so a builder and the table must spell it alike.
 */
#include "sidecar/reqdata/catalogue.h"

#include <array>
#include <cstdio>
#include <utility>

namespace tarvo::sidecar {

namespace {

// A reason raised by a builder below needs a row here, or recordGQLError throws when the error is
// recorded. PASSED rows are reported without blocking: INVALID_ACCESS, for one, leaves a clean
// request at PASSED. The array length is written out, so it has to grow with the list.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kReasons{{
    {"SERVER_ERROR", kStatusPassed},
    {"INVALID_ACCESS", kStatusPassed},
    {"PII_VIOLATION", kStatusPassed},
    {"REQUEST_CANCELED", kStatusPassed},
    {"INVALID_GRAPHQL_REQUEST", kStatusBlocked},
    {"REQUEST_PARSE_ERROR", kStatusBlocked},
    {"MAX_DEPTH", kStatusBlocked},
    {"MAX_HEIGHT", kStatusBlocked},
    {"MAX_DIRECTIVES", kStatusBlocked},
    {"MAX_REQUEST_SIZE", kStatusBlocked},
    {"MAX_ROOT_QUERIES", kStatusBlocked},
    {"MAX_ROOT_MUTATIONS", kStatusBlocked},
    {"MAX_ALIASES", kStatusBlocked},
    {"OPERATION_NAME_REQUIRED", kStatusBlocked},
    {"EMPTY_OPERATION", kStatusBlocked},
    {"MISSING_REQUIRED_FIELD", kStatusBlocked},
    {"RATE_LIMIT", kStatusBlocked},
    {"INTROSPECTION_BLOCKED", kStatusBlocked},
    {"REQUEST_VALIDATION_ERROR", kStatusBlocked},
    {"MAX_RESPONSE_SIZE", kStatusBlocked},
    {"INVALID_TOKEN", kStatusBlocked},
    {"MISSING_SCHEMA", kStatusException},
    {"MISSING_PROFILE", kStatusException},
    {"REQUEST_PANIC", kStatusException},
    {"RESPONSE_PANIC", kStatusException},
    {"REQUEST_READ_ERROR", kStatusException},
    {"REQUEST_ANALYZE_ERROR", kStatusException},
}};

// Copies both texts' content into the error before returning, so callers may pass views of
// temporaries, as limit does with its stack buffer.
gql::Error fixed(std::string_view message, std::string_view reason) {
  gql::Error e;
  e.Message = std::string(message);
  e.SetReason(reason);
  return e;
}

// The format must hold exactly two %d, the measured value first and the configured maximum second.
// An int32_t prints in at most 11 characters, so the longest format used below stays under 110
// characters and fits the buffer; snprintf would cut a longer one short.
gql::Error limit(const char* fmt, int32_t value, int32_t max, std::string_view reason) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, static_cast<int>(value), static_cast<int>(max));
  return fixed(buf, reason);
}

}  // namespace

// The numbers matter only by their order: a request at BLOCKED (2) stays there when a PASSED (1)
// reason follows, and moves to EXCEPTION (3) when a heavier one does.
int requestStatusWeight(std::string_view status) {
  if (status == kStatusPassed) return 1;
  if (status == kStatusBlocked) return 2;
  if (status == kStatusException) return 3;
  return 0;
}

// An exact, case-sensitive scan. The returned view points at the static status constants, so it
// may be kept; an empty one is how recordGQLError recognises an unknown reason.
std::string_view reasonStatus(std::string_view reason) {
  for (const auto& [r, s] : kReasons) {
    if (r == reason) return s;
  }
  return {};
}

// These instances are built at run time during static initialisation, so a static initialiser in
// another source file must not rely on them. Recording one copies it into the record and leaves
// the shared instance as it is.
const gql::Error InvalidGraphqlRequestError =
    fixed("invalid graphql request error", "INVALID_GRAPHQL_REQUEST");
const gql::Error RequestParseError = fixed("request parse error", "REQUEST_PARSE_ERROR");
const gql::Error RateLimitExceedsError = fixed("rate limit exceeded", "RATE_LIMIT");
const gql::Error EmptyOperationError = fixed("empty operation", "EMPTY_OPERATION");
const gql::Error NamelessOperationError =
    fixed("nameless operations are not allowed", "OPERATION_NAME_REQUIRED");
const gql::Error PiiViolationError = fixed("pii violation", "PII_VIOLATION");
const gql::Error IntrospectionBlockedError =
    fixed("introspection is blocked", "INTROSPECTION_BLOCKED");
const gql::Error RequestCanceledError = fixed("request canceled", "REQUEST_CANCELED");
const gql::Error InvalidJWTTokenError = fixed("invalid jwt secret", "INVALID_TOKEN");
// Shares its reason with InvalidGraphqlRequestError, so both block alike and only the message
// tells them apart.
const gql::Error GetRequestNotAllowed =
    fixed("GET requests are not allowed", "INVALID_GRAPHQL_REQUEST");

// Like the other limit builders, it compares nothing: the caller has already found the value above
// the maximum.
gql::Error MaxRequestSizeExceededError(int32_t size, int32_t max) {
  return limit("request has size %d which is greater than configured max size %d", size, max,
               "MAX_REQUEST_SIZE");
}
// checkSizeConstraints caps the size at the int32_t maximum first, so a 3 GiB body is reported as
// 2147483647 bytes.
gql::Error MaxResponseSizeExceededError(int32_t size, int32_t max) {
  return limit("response has size %d which is greater than configured max size %d", size, max,
               "MAX_RESPONSE_SIZE");
}
// Depth 12 against a maximum of 10 reads "query has depth 12 which is greater than configured max
// depth 10".
gql::Error MaxDepthExceededError(int32_t depth, int32_t max) {
  return limit("query has depth %d which is greater than configured max depth %d", depth, max,
               "MAX_DEPTH");
}
gql::Error MaxHeightExceededError(int32_t height, int32_t max) {
  return limit("query has height %d which is greater than configured max height %d", height, max,
               "MAX_HEIGHT");
}
gql::Error MaxDirectivesCountExceededError(int32_t count, int32_t max) {
  return limit("query has %d directives which is greater than configured max directives of %d",
               count, max, "MAX_DIRECTIVES");
}
gql::Error MaxRootQueriesCountExceededError(int32_t count, int32_t max) {
  return limit("query has %d root queries which is greater than configured max root queries of %d",
               count, max, "MAX_ROOT_QUERIES");
}
gql::Error MaxRootMutationsCountExceededError(int32_t count, int32_t max) {
  return limit(
      "query has %d root mutations which is greater than configured max root mutations of %d",
      count, max, "MAX_ROOT_MUTATIONS");
}
gql::Error MaxAliasesExceededError(int32_t count, int32_t max) {
  return limit("query has %d aliases which is greater than configured max aliases %d", count, max,
               "MAX_ALIASES");
}

// Goes through FromExternalError instead of fixed, because this error also carries an operation
// path and source locations.
gql::Error RequiredFieldMissingError(std::string_view message, std::string_view operationPath,
                                     const std::vector<gql::Location>& locations) {
  return gql::FromExternalError("MISSING_REQUIRED_FIELD", message, operationPath, locations);
}

gql::Error InvalidInputAccessError(std::string_view text) {
  return fixed("invalid access " + std::string(text), "INVALID_ACCESS");
}

// fillNulls needs both the path and the code: it follows the path through the schema and, if the
// removed field is nullable, puts a null in its place. For the path user.email that is a null
// "email" in the object at data.user.
gql::Error InvalidAccessError(const gql::Path& path) {
  gql::Error e = fixed("invalid access", "INVALID_ACCESS");
  e.Path = path;
  e.code = std::string(kInvalidAccessCode);
  return e;
}

// The flag changes only the message; the reason, and with it the PASSED status, is the same either
// way. No code is assigned here, in contrast to InvalidAccessError.
gql::Error UnknownFieldError(const gql::Path& path, bool accessConfigured) {
  gql::Error e = fixed(accessConfigured ? "invalid access" : "invalid field", "INVALID_ACCESS");
  e.Path = path;
  return e;
}

}  // namespace tarvo::sidecar
