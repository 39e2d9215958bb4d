// GraphQL over HTTP, as the agent speaks it to the control plane: one POST per
// operation, a JSON body {operationName, query, variables}, and a GraphQL
// response document back whatever the HTTP status.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.h"
#include "libs/httplib/client.h"

namespace tarvo::controlplane::gqlclient {

struct GQLRequest {
  std::string OperationName;                            // "operationName", left out when empty
  std::string Query;                                    // "query"
  nlohmann::json Variables = nlohmann::json::object();  // "variables", left out when empty

  // The request body.
  std::string JSON() const;
};

struct Location {
  int64_t Line = 0;    // "line"
  int64_t Column = 0;  // "column"
};

struct GQLError {
  std::string Message;              // "message"
  nlohmann::json Path;              // "path": null or a list of names and indices
  std::vector<Location> Locations;  // "locations"
  nlohmann::json Extensions;        // "extensions": null or an object

  // "<operationName>: <operationType>.<path>: <message>", each prefix only
  // when the error carries it.
  std::string Text() const;
};

struct GQLErrors : std::vector<GQLError> {
  // Each error's text followed by a line feed.
  std::string Text() const;
};

struct GQLResponse {
  nlohmann::json Data;  // null when the answer has none
  std::optional<GQLErrors> Errors;
  nlohmann::json Extensions;
};

// What an operation returns: the decoded result and, apart from it, an error.
// A transport or decoding failure leaves Data empty; a server error list is
// the error and Data still holds whatever the server answered beside it.
template <class T>
struct Answer {
  std::optional<T> Data;
  tarvo::Error Err;
  bool ok() const { return !Err; }
};

// The member of an object whose name equals `key`, or, when there is none,
// one whose name equals it without regard to case (ASCII letters); null when
// neither exists or `obj` is not an object. This is how result records are
// read from answers.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);
nlohmann::json* Member(nlohmann::json& obj, std::string_view key);
// The member as a signed 64-bit integer; 0 when absent or null. Any other kind
// of value, or a number that is not a whole 64-bit one, fails.
Result<int64_t> MemberInt(const nlohmann::json& obj, std::string_view key);
// The member as text; "" when absent or null; any other kind fails.
Result<std::string> MemberString(const nlohmann::json& obj, std::string_view key);

// A response body from outside is bounded to this many bytes.
inline constexpr size_t kMaxResponseBytes = size_t{64} << 20;

class GQLClient {
 public:
  GQLClient(std::string endpoint, std::shared_ptr<const http::Client> httpClient);

  void SetHttpClient(std::shared_ptr<const http::Client> httpClient);
  const std::string& Endpoint() const { return endpoint_; }

  // One call. Fails on a transport error (unchanged, so http::IsConnectionError
  // applies) and on a body that is not a GraphQL response document. A
  // document with errors is returned as it is: the caller decides.
  Result<GQLResponse> Query(std::stop_token stop, const GQLRequest& request) const;

  // Query, then the error list (when present) as the error beside the data.
  Answer<nlohmann::json> Do(std::stop_token stop, const GQLRequest& request) const;

 private:
  const std::string endpoint_;
  std::shared_ptr<const http::Client> httpClient_;  // set before use; replaced only at set-up
};

// Decodes a GraphQL response document.
Result<GQLResponse> DecodeResponse(std::string_view body);

}  // namespace tarvo::controlplane::gqlclient
