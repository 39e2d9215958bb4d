// The connection the subscription client talks through, and its implementation
// over a websocket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "controlplane/graphqlws/message.h"
#include "libs/errors/errors.h"

namespace tarvo::websocket {
class Conn;
}

namespace tarvo::controlplane::graphqlws {

// Reads come from one task at a time; writes and Close may come from any task.
// Errors of the transport are the websocket errors (tarvo::websocket: EOF, a
// close with its code, time-out); a frame that is not a protocol message
// fails ReadJSON with ErrInvalidMessage and leaves the connection usable.
class WebsocketConn {
 public:
  virtual ~WebsocketConn() = default;
  virtual Status ReadJSON(OperationMessage& target) = 0;
  virtual Status WriteJSON(const OperationMessage& value) = 0;
  virtual void SetReadLimit(int64_t bytes) = 0;
  virtual Status Close() = 0;
};

// What the opening handshake needs beside the URL.
struct WebsocketOptions {
  std::vector<std::pair<std::string, std::string>> Headers;  // extra request headers
  std::string CAFile;  // further trusted certificates (PEM) for wss, beside the system's
};

// WebsocketConn over a websocket connection. Every read and write is limited
// to `timeout`, and ends at once when `context` is stopped. Close performs the
// closing handshake with status 1000 and reason "close websocket".
class WebsocketHandler : public WebsocketConn {
 public:
  WebsocketHandler(std::unique_ptr<websocket::Conn> conn, std::chrono::nanoseconds timeout,
                   std::stop_token context);
  ~WebsocketHandler() override;

  Status ReadJSON(OperationMessage& target) override;
  Status WriteJSON(const OperationMessage& value) override;
  void SetReadLimit(int64_t bytes) override;
  Status Close() override;

 private:
  std::unique_ptr<websocket::Conn> conn_;
  std::chrono::nanoseconds timeout_;
  std::stop_callback<std::function<void()>> onStop_;
};

}  // namespace tarvo::controlplane::graphqlws
