// The agent's fixed errors and reasons. Every problem found in a request ends
// in its record as an error carrying a reason (or as an exception with a
// reason); the reason decides the record's status and the status decides
// whether the request is blocked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gql/gqltypes/gqltypes.h"
#include "libs/errors/errors.h"

namespace tarvo::sidecar {

inline constexpr std::string_view kStatusNone = "NONE";
inline constexpr std::string_view kStatusPassed = "PASSED";
inline constexpr std::string_view kStatusBlocked = "BLOCKED";
inline constexpr std::string_view kStatusException = "EXCEPTION";

// NONE 0, PASSED 1, BLOCKED 2, EXCEPTION 3; any other text 0.
int requestStatusWeight(std::string_view status);

// The status a reason implies, or "" for a text that is not a reason.
std::string_view reasonStatus(std::string_view reason);

// Fixed errors, one shared instance each.
extern const gql::Error InvalidGraphqlRequestError;
extern const gql::Error RequestParseError;
extern const gql::Error RateLimitExceedsError;
extern const gql::Error EmptyOperationError;
extern const gql::Error NamelessOperationError;
extern const gql::Error PiiViolationError;
extern const gql::Error IntrospectionBlockedError;
extern const gql::Error RequestCanceledError;
extern const gql::Error InvalidJWTTokenError;
extern const gql::Error GetRequestNotAllowed;

gql::Error MaxRequestSizeExceededError(int32_t size, int32_t limit);
gql::Error MaxResponseSizeExceededError(int32_t size, int32_t limit);
gql::Error MaxDepthExceededError(int32_t depth, int32_t limit);
gql::Error MaxHeightExceededError(int32_t height, int32_t limit);
gql::Error MaxDirectivesCountExceededError(int32_t count, int32_t limit);
gql::Error MaxRootQueriesCountExceededError(int32_t count, int32_t limit);
gql::Error MaxRootMutationsCountExceededError(int32_t count, int32_t limit);
gql::Error MaxAliasesExceededError(int32_t count, int32_t limit);
gql::Error RequiredFieldMissingError(std::string_view message, std::string_view operationPath,
                                     const std::vector<gql::Location>& locations);
gql::Error InvalidInputAccessError(std::string_view text);
// Carries the code "invalid access", which later fills nulls into the response.
gql::Error InvalidAccessError(const gql::Path& path);
gql::Error UnknownFieldError(const gql::Path& path, bool accessConfigured);

inline constexpr std::string_view kInvalidAccessCode = "invalid access";
// The code of an InvalidAccessError for a field removed from an operation the
// server does not run: reported like any other, but the response's data has
// no place for it, so no null is filled in for it.
inline constexpr std::string_view kNotExecutedAccessCode = "invalid access, not executed";

}  // namespace tarvo::sidecar
