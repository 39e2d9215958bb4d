// Reading a client's GraphQL request the way the GraphQL server behind the
// proxy will read it. What the agent checks must be what the server runs: a
// request that could be read two ways is refused rather than forwarded.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.h"

namespace tarvo::proxy {

struct GraphQLRequest {
  std::string Query;
  std::string OperationName;
  std::optional<nlohmann::json> Variables;  // an object when present
};

// A POST body: one JSON object whose members "query" (text), "operationName"
// (text or null) and "variables" (object or null) are read; other members
// ("extensions", ...) are left to the server. Fails on a body that is not such
// an object, and on a body that names one of those members more than once or
// in another spelling: a decoder that matches names without regard to case
// and a server that matches them exactly would read different requests.
Result<GraphQLRequest> ReadBody(std::string_view body);

// The query parameters of a GET (the part of the target after '?'): "query",
// "operationName" and "variables" (a JSON object), percent-decoded, '+' as a
// space. A parameter given twice, or in another spelling of those names,
// fails for the same reason as above.
Result<GraphQLRequest> ReadQueryParameters(std::string_view parameters);

// The value of the first parameter called name, percent-decoded; nullopt when
// there is none.
std::optional<std::string> QueryParameter(std::string_view parameters, std::string_view name);

// The header document of process_request: the client's token (the
// Authorization header unchanged), operation name, variables, headers and
// address.
struct HeaderField {
  std::string_view Name;
  std::string_view Value;
};
std::string HeaderDocument(const GraphQLRequest& request, std::string_view authorization,
                           const std::vector<HeaderField>& headers, std::string_view remoteAddr);

}  // namespace tarvo::proxy
