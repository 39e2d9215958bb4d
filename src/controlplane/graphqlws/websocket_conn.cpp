/*
 * Adapts a websocket connection to the client's message interface, passing text through the
 * message codec and applying one time-out to reads, writes and closing.
 */
#include "controlplane/graphqlws/websocket_conn.h"

#include <functional>

#include "libs/websocket/websocket.h"

namespace tarvo::controlplane::graphqlws {

// A context that is already stopped aborts the connection during construction. onStop_ is declared
// after conn_, so it is destroyed first and the callback cannot outlive the raw pointer it
// captured.
WebsocketHandler::WebsocketHandler(std::unique_ptr<websocket::Conn> conn,
                                   std::chrono::nanoseconds timeout, std::stop_token context)
    : conn_(std::move(conn)),
      timeout_(timeout),
      onStop_(std::move(context), std::function<void()>([c = conn_.get()] { c->Abort(); })) {}

WebsocketHandler::~WebsocketHandler() = default;

Status WebsocketHandler::ReadJSON(OperationMessage& target) {
  auto text = conn_->Read(timeout_);
  if (!text) return text.error();
  return DecodeOperationMessage(*text, target);
}

Status WebsocketHandler::WriteJSON(const OperationMessage& value) {
  return conn_->WriteText(value.String(), timeout_);
}

void WebsocketHandler::SetReadLimit(int64_t bytes) { conn_->SetReadLimit(bytes); }

Status WebsocketHandler::Close() {
  return conn_->Close(websocket::kCloseNormal, "close websocket", timeout_);
}

}  // namespace tarvo::controlplane::graphqlws
