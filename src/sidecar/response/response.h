// Response processing: what the agent does to a server's answer before the
// client sees it (nulls for fields access control removed, masking, the size
// limit, the agent's errors and extension), the ready-made error answer, and
// the finishing steps that turn the record's errors into its reason map.
//
// Every function takes its collaborators explicitly (the configuration in
// force, the schema document), so none of them needs the agent object.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/model/config.h"
#include "gql/gqltypes/gqltypes.h"
#include "gql/schema/schema_ast/document.h"
#include "libs/errors/errors.h"
#include "sidecar/httpmsg/httpmsg.h"
#include "sidecar/reqdata/request_data.h"

namespace tarvo::sidecar {

// Stores `raw` (JSON bytes, written as given) at a dotted path of the
// document and returns the new document. A part addresses an object member
// by its raw key bytes; in a list, a decimal part addresses that element.
// Missing object members are created (as nested objects on the way down);
// an existing value at the path is replaced. Fails when the path runs into a
// scalar, past the end of a list, or through bytes that are not JSON.
Result<std::string> SetRawAtPath(std::string_view document, std::string_view path,
                                 std::string_view raw);

// Gives every nullable field that access control removed (errors carrying the
// invalid-access code) an explicit null in each object of the response data
// where the client would have seen it; a removed non-null field stays absent.
// Paths are followed from `rootType`, the root type of the operation the
// server ran. Returns the new body (the body unchanged when there is nothing
// to fill). Throws std::runtime_error when the body cannot take a member it
// reported (a fault of the caller's response processing).
std::string fillNulls(std::string_view body, const gql::Errors& errors,
                      const schema::SchemaDocument& schema, std::string_view rootType = "Query");

// The name of the schema's root type for an operation kind: the schema's own
// name for it, or the conventional "Query", "Mutation", "Subscription".
std::string_view RootTypeName(const schema::SchemaDocument& schema, gql::OperationKind kind);

// Masks personal data in the buffer, in place, when the caller's profile asks
// for it, and records PiiViolationError when anything was masked. A masked
// bare JSON number becomes a string, so the buffer may grow. Throws what the
// masking throws for an unknown kind.
void checkPII(RequestData& data, std::string& buffer);

// MaxResponseSizeExceededError when the caller's profile limits the response
// size and the buffer is longer than the limit; otherwise none.
std::optional<gql::Error> checkSizeConstraints(const RequestData& data, std::string_view buffer);

// Removes the listed keys from the extension map.
void reductExtensions(Extensions& extensions, const std::vector<std::string>& keys);

// Inserts the record's errors (appended to the top-level "errors" list) and,
// when the configuration enables extension output, the agent's member into
// the top-level "extensions" object. A record without errors whose status is
// still "NONE" becomes "PASSED". On success `buffer` holds the final body;
// the response, when given, gets that body, its content length and, when it
// has a header map, "Content-Length". A top-level "errors" or "extensions"
// member that is null becomes an empty list or object first; one holding a
// value of another shape keeps it, and that insertion is left out (logged),
// so a valid body never turns invalid. On failure (the body cannot take the
// insertions, e.g. it is not a JSON object) nothing is changed but the
// record's status and extension map, and the error is returned.
// `currentConfig` may be null (no configuration: no extension output).
Status appendDataToResponse(RequestData& data, std::string& buffer, httpmsg::Response* response,
                            const controlplane::Config* currentConfig);

// The answer the agent sends itself: 200 OK, HTTP/1.1, an empty header map,
// and the body {"data":null,"extensions":{}} with the recorded errors and the
// agent's extension inserted. Throws std::runtime_error when the insertion
// fails (an internal fault).
httpmsg::Response makeErrorResponse(RequestData& data, const controlplane::Config* currentConfig);

// Builds the record's reason map (positions of the errors per reason, the
// internal reason mapped to [-1]) and sets HasErrors with it; a record still
// "NONE" becomes "PASSED".
void processErrors(RequestData& data);

// Records the server's own errors (the top-level "errors" list of the body as
// received), each with the reason "SERVER_ERROR". An absent member records
// nothing. Throws std::runtime_error when the member cannot be read or is not
// a list of errors.
void recordServerErrors(RequestData& data, std::string_view asReceivedBody);

}  // namespace tarvo::sidecar
