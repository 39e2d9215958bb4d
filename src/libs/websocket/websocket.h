// A websocket client connection (ws and wss) with a time limit on every single
// operation. Reads come from one task at a time; writes may come from several
// tasks and go out one at a time. The networking library stays inside
// websocket.cpp, so including this header costs nothing.
//
//   DialOptions o;
//   o.subprotocols = {"graphql-ws"};
//   Result<std::unique_ptr<Conn>> c = Conn::Dial("wss://host/path", o);
//   (*c)->WriteText("{}", 10s);
//   Result<std::string> m = (*c)->Read(60s);
//   (*c)->Close(kCloseNormal, "bye", 10s);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/errors/errors.h"

namespace tarvo::websocket {

// The peer ended the stream without a closing handshake ("EOF").
extern const Error ErrEOF;
// A single operation ran out of time ("i/o timeout"). The connection is torn
// down, since a half-done frame cannot be resumed.
extern const Error ErrTimeout;
// The connection was closed or aborted on this side.
extern const Error ErrClosed;
// A message was larger than the read limit; the connection is failed with
// status 1009.
extern const Error ErrReadLimit;
// The server did not agree to any of the requested subprotocols.
extern const Error ErrSubprotocol;
// The URL cannot be dialled (scheme, host or port).
extern const Error ErrBadURL;

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseMessageTooBig = 1009;

// The error for a close frame the peer sent: "websocket: close CODE" with the
// reason after ": " when there is one. CloseCode gives the code back from such
// an error, through any wrapping; any other error has none.
Error NewCloseError(int code, std::string_view reason);
std::optional<int> CloseCode(const Error& err);

struct DialOptions {
  // Offered in Sec-WebSocket-Protocol; when not empty, the server must choose
  // one of them or the dial fails with ErrSubprotocol.
  std::vector<std::string> subprotocols;
  // Extra headers of the opening request.
  std::vector<std::pair<std::string, std::string>> headers;
  // Time limit of the whole opening: resolving, connecting, TLS and upgrade.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // wss: a PEM file of further trusted certificates, beside the system's store.
  std::string caFile;
  // Stops the opening early (the dial then fails with ErrClosed).
  std::stop_token stop;
};

// A URL split for dialling: ws/wss (http/https are taken as ws/wss).
struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  std::string target;  // path and query, at least "/"
  std::string hostHeader;
};
Result<Endpoint> ParseURL(std::string_view url);

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Dial(std::string_view url, const DialOptions& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The subprotocol the server chose ("" when none was requested).
  const std::string& Subprotocol() const;

  // The largest message accepted, in bytes; 0 or less means no limit.
  void SetReadLimit(int64_t bytes);

  // The next whole message (text or binary), waiting at most timeout (zero or
  // less: no limit). One reader at a time.
  Result<std::string> Read(std::chrono::nanoseconds timeout);
  // Sends one text frame. Safe from several threads at once.
  Status WriteText(std::string_view text, std::chrono::nanoseconds timeout);
  // The closing handshake: sends a close frame with code and reason and waits
  // for the peer's, then shuts the connection. A pending Read ends with the
  // peer's close error.
  Status Close(int code, std::string_view reason, std::chrono::nanoseconds timeout);
  // Tears the connection down at once; pending and later operations fail
  // with ErrClosed. Safe from any thread.
  void Abort();

 private:
  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvo::websocket
