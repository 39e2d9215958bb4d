// The messages of the "graphql-ws" websocket protocol and the server's error
// records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.h"
#include "libs/json/json.h"

namespace tarvo::controlplane::graphqlws {

// Message types.
inline constexpr std::string_view kConnectionInit = "connection_init";
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kConnectionTerminate = "connection_terminate";
inline constexpr std::string_view kConnectionAck = "connection_ack";
inline constexpr std::string_view kConnectionKeepAlive = "ka";
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kConnectionError = "conn_err";
// The trace type of a message whose type is none of the above.
inline constexpr std::string_view kUnknown = "unknown";

// One protocol message, a JSON text frame: {"id":…,"type":…,"payload":…}.
struct OperationMessage {
  std::string ID;       // "id", omitted when empty
  std::string Type;     // "type"
  std::string Payload;  // "payload": raw JSON text, omitted when empty

  std::string String() const;
};

// A message that is not a protocol message: not JSON, too deep, or a field of
// the wrong type. The reader reports it and reads on.
extern const tarvo::Error ErrInvalidMessage;

// Reads a message from one frame's text; failures wrap ErrInvalidMessage.
Status DecodeOperationMessage(std::string_view text, OperationMessage& out);

struct Location {
  int64_t Line = 0;
  int64_t Column = 0;
};

// One server error: "message", "extensions", "locations".
struct Error {
  std::string Message;
  json::OptionalValue Extensions;
  std::vector<Location> Locations;

  // "Message: %s, Locations: [{Line:1 Column:2} …]".
  std::string Text() const;
};

struct Errors : std::vector<Error> {
  // Each error's text, one after the other.
  std::string Text() const;
};

// The payload of "data" and "error" messages: the raw JSON of "data" (absent
// when the payload has none) and the error list.
struct DataPayload {
  std::optional<std::string> Data;
  Errors Errs;
};
Result<DataPayload> DecodeDataPayload(std::string_view payload);

// The error that ends Run quietly when a handler returns it.
extern const tarvo::Error ErrSubscriptionStopped;

// A new random (version 4) UUID in canonical lower-case text.
std::string NewUUID();
// The canonical lower-case text of a UUID written in any of the usual forms
// (with or without hyphens, braces or a "urn:uuid:" prefix; any case).
std::optional<std::string> CanonicalUUID(std::string_view text);

}  // namespace tarvo::controlplane::graphqlws
