// The header document a host passes with each request: the client's token
// and, optionally, the rest of what the client sent besides the query text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/errors/errors.h"
#include "libs/json/json.h"

namespace tarvo::capi {

struct HeaderDoc {
  std::string Jwt;
  bool HasJwt = false;
  std::string OperationName;
  json::OptionalValue Variables;  // an object when present
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string RemoteAddr;
};

// Reads the document the way the standard decoder reads JSON into a record:
// members match their names exactly or without regard to case, in document
// order, so a later match wins; null leaves a text as it was and clears the
// variables and headers; an object of variables is merged into those read so
// far. Members of another kind fail, as does a document that is not an object.
// Unknown members are only checked to be JSON. Nesting is bounded.
Result<HeaderDoc> DecodeHeaderDoc(std::string_view text);

namespace detail {

// The two readers behind DecodeHeaderDoc. The plain one takes only what hosts
// send most: an object of "jwt", "operationName" and "remoteAddr", named
// exactly, each a string of printable ASCII without escapes, and "headers", an
// object of such strings or lists of them. For any other
// document it returns false, leaving doc part-filled, and the other reader,
// which takes every document, decides.
bool DecodePlainHeaderDoc(std::string_view text, HeaderDoc& doc);
Result<HeaderDoc> DecodeAnyHeaderDoc(std::string_view text);

}  // namespace detail

}  // namespace tarvo::capi
