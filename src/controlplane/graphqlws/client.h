// A client of GraphQL subscriptions over a websocket with the "graphql-ws"
// subprotocol. It keeps one connection open, reconnects by itself when the
// connection drops, and restarts every registered subscription on the new one.
//
//   auto c = std::make_shared<SubscriptionClient>(url);
//   c->WithConnectionParams({{"Authorization", "Bearer " + token}}).WithTimeout(60s);
//   Result<std::string> id = c->SubscribeRaw(document, nlohmann::json::object(), handler);
//   std::jthread t([c] { Status s = c->Run(); });
//   ...
//   c->Close();
//
// Threads: Run blocks its caller for as long as the client runs, reconnections
// included, and returns when the client is closed, when connecting has failed
// for longer than the retry time-out, or when a handler stops it. Each
// connection has one reader thread; handlers run on a few worker threads, so
// handlers of successive messages may run at the same time and in any order.
// Close and the destructor stop and join every thread the client started.
// Settings are made before Run; handlers must not own the client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controlplane/graphqlws/message.h"
#include "controlplane/graphqlws/websocket_conn.h"
#include "libs/errors/errors.h"

namespace tarvo::controlplane::graphqlws {

class SubscriptionClient;

// Receives either the raw JSON of a result's "data" (absent when the payload
// has none) and no error, or no data and an error. An error it returns goes to
// the run loop (ErrSubscriptionStopped ends Run quietly).
using Handler =
    std::function<Status(std::optional<std::string> rawData, std::optional<tarvo::Error> err)>;
using CreateConn = std::function<Result<std::shared_ptr<WebsocketConn>>(SubscriptionClient&)>;
// Protocol trace: a message's JSON text (or a remark) and its source: "client",
// "server" or "internal".
using LogFunc = std::function<void(std::string_view message, std::string_view source)>;
using ErrorCallback = std::function<tarvo::Error(SubscriptionClient&, const tarvo::Error&)>;

// The default connection: a websocket to GetURL() offering "graphql-ws".
Result<std::shared_ptr<WebsocketConn>> NewWebsocketConn(SubscriptionClient& client);

class SubscriptionClient {
 public:
  explicit SubscriptionClient(std::string url);
  ~SubscriptionClient();
  SubscriptionClient(const SubscriptionClient&) = delete;
  SubscriptionClient& operator=(const SubscriptionClient&) = delete;

  SubscriptionClient& WithWebSocket(CreateConn create);
  SubscriptionClient& WithWebSocketOptions(WebsocketOptions options);
  SubscriptionClient& WithConnectionParams(nlohmann::json params);
  SubscriptionClient& WithTimeout(std::chrono::nanoseconds timeout);
  SubscriptionClient& WithRetryTimeout(std::chrono::nanoseconds timeout);
  SubscriptionClient& WithLog(LogFunc log);
  SubscriptionClient& WithoutLogTypes(std::vector<std::string> types);
  SubscriptionClient& WithReadLimit(int64_t bytes);
  SubscriptionClient& OnError(ErrorCallback callback);
  SubscriptionClient& OnConnected(std::function<void()> callback);
  SubscriptionClient& OnDisconnected(std::function<void()> callback);

  const std::string& GetURL() const { return url_; }
  // Stopped when the current connection ends (reset or close).
  std::stop_token GetContext() const;
  std::chrono::nanoseconds GetTimeout() const { return timeout_; }
  const WebsocketOptions& GetWebSocketOptions() const { return websocketOptions_; }
  // Stopped once Close has been called.
  std::stop_token GetCloseToken() const { return closed_.get_token(); }

  // Registers a subscription; its id is a new random UUID. When the client
  // runs, "start" is sent at once (a send failure registers nothing).
  Result<std::string> SubscribeRaw(std::string document, nlohmann::json variables, Handler handler);
  Result<std::string> Exec(std::string document, nlohmann::json variables, Handler handler) {
    return SubscribeRaw(std::move(document), std::move(variables), std::move(handler));
  }
  // Removes a subscription and sends "stop"; the last one closes the client.
  Status Unsubscribe(const std::string& id);
  Status Run();
  // Drops the connection and connects again, restarting every subscription.
  Status Reset();
  Status Close();

  bool IsRunning() const { return isRunning_.load() > 0; }

 private:
  struct Subscription {
    std::string query;
    nlohmann::json variables;
    Handler handler;
    bool started = false;
  };
  struct Worker;

  Status init();
  Status startAll();
  Status sendStart(WebsocketConn& conn, const std::string& id, const Subscription& sub);
  Status unsubscribe(const std::string& id, bool closeWhenEmpty);
  Status closeClient();
  void teardown();
  void readLoop(uint64_t gen, std::shared_ptr<WebsocketConn> conn, std::stop_token ctx);
  void handleMessage(const OperationMessage& msg);
  void dispatch(Handler handler, std::optional<std::string> data, std::optional<tarvo::Error> err);
  void pushError(tarvo::Error err);
  void requestReset(uint64_t gen);
  void joinThreads();
  std::shared_ptr<WebsocketConn> currentConn();
  void trace(std::string_view message, std::string_view source, std::string_view type);
  void traceMessage(const OperationMessage& msg, std::string_view source);
  Status write(WebsocketConn& conn, const OperationMessage& msg);

  // Settings.
  std::string url_;
  nlohmann::json connectionParams_;
  WebsocketOptions websocketOptions_;
  std::chrono::nanoseconds timeout_ = std::chrono::seconds(60);
  std::chrono::nanoseconds retryTimeout_ = std::chrono::seconds(60);
  int64_t readLimit_ = 10485760;
  LogFunc log_;
  std::vector<std::string> disabledLogTypes_;
  CreateConn createConn_;
  ErrorCallback onError_;
  std::function<void()> onConnected_;
  std::function<void()> onDisconnected_;

  std::atomic<int64_t> isRunning_{0};

  // Guards the subscriptions; taken before mu_ when both are needed.
  std::mutex subscribersMu_;
  std::map<std::string, Subscription> subscriptions_;

  // Guards the connection, its context and the run loop's signals.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<WebsocketConn> conn_;
  std::stop_source context_;
  std::stop_source closed_;
  uint64_t gen_ = 0;  // connection generation: one reader per generation
  bool runActive_ = false;
  bool resetRequested_ = false;
  uint64_t runningGen_ = 0;  // the generation whose reader runs
  uint64_t runEnds_ = 0;     // counts ends of Run, for Reset waiting on one
  Status lastRunStatus_;
  std::deque<tarvo::Error> errors_;  // errorChan, bounded
  std::vector<std::thread> readers_;

  // Handler tasks.
  std::mutex workMu_;
  std::condition_variable workCv_;
  std::deque<std::function<void()>> work_;
  std::vector<std::thread> workers_;
  size_t idleWorkers_ = 0;
};

}  // namespace tarvo::controlplane::graphqlws
