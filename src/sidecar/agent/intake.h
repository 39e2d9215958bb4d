// Reading a GraphQL request from an HTTP request, and the small helpers of the
// request flow around it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "controlplane/model/config.h"
#include "gql/gqltypes/gqltypes.h"
#include "gql/toolkit/ast.h"
#include "libs/errors/errors.h"
#include "sidecar/httpmsg/httpmsg.h"

namespace tarvo::sidecar {

// 0: POST with a JSON body; 1: GET with the request in the query parameters;
// 2: anything else.
int GetGQLRequestStyle(const httpmsg::Request& request);

struct ReadRequest {
  gql::Request Request;
  int32_t Size = 0;
};

// Decodes the body as a GraphQL request. The body stays readable.
Result<ReadRequest> readRequestBody(const httpmsg::Request& request);

// Reads "query", "operationname" and "variables" (a JSON object) from the
// query parameters. The size is the lengths of name and query plus the
// number of variables.
Result<ReadRequest> ReadRequestQueryParam(const httpmsg::Values& params);

// The request body carrying the printed operation: {"operationName":…,
// "variables":…,"query":…} and a newline; the printed operation is left in
// query. Throws on a printing failure.
std::string updateRequest(const gql::ast::Document& document, const gql::Request& request,
                          std::string& query);
// The same body for an operation already printed.
std::string RequestBody(std::string_view query, const gql::Request& request);

// SHA-1 of the text as 40 lower-case hexadecimal digits.
std::string queryHash(std::string_view text);

// Whether the query's hash is a key of the allow-list; false for an empty list.
bool isQueryAllowed(std::string_view query, const controlplane::TextMap<std::string>& allowed);

}  // namespace tarvo::sidecar
