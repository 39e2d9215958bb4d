/*
 * Keeps GraphQL subscriptions alive over one websocket, reconnecting when it breaks. Run drives it
 * all on the caller's thread: init connects, startAll sends the registered subscriptions, and a
 * reader thread then passes messages to a small pool of handler threads. Handler errors and reset
 * requests travel back to Run under mu_ and cv_. Each connection has a generation number and a
 * stop source of its own, while closed_ ends the client for good. Where both locks are needed,
 * subscribersMu_ is taken before mu_.
 */
#include "controlplane/graphqlws/client.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "libs/websocket/websocket.h"

namespace tarvo::controlplane::graphqlws {

namespace {

// Errors waiting for the run loop; beyond this the newest are dropped, so a
// flood of failing handlers can never block the reader or a reset.
constexpr size_t kMaxQueuedErrors = 64;
// Handler tasks: at most this many threads, and this many tasks waiting before
// the reader waits for one to finish.
constexpr size_t kMaxWorkers = 4;
constexpr size_t kMaxQueuedWork = 256;

// The client whose reader or handler thread this is, if any: such a thread
// never joins itself and never waits for the run loop.
thread_local const SubscriptionClient* ownerOfThread = nullptr;

// Tells whether a value can be left out of a message: null, {} and [] count as empty, but 0, false
// and "" do not.
bool isEmptyJSON(const nlohmann::json& v) {
  return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

}  // namespace

// The default connection factory. The dial gets the token of the whole client, the finished
// connection the token of the current generation, so init must have renewed context_ before
// calling this.
Result<std::shared_ptr<WebsocketConn>> NewWebsocketConn(SubscriptionClient& client) {
  websocket::DialOptions o;
  o.subprotocols = {"graphql-ws"};
  o.headers = client.GetWebSocketOptions().Headers;
  o.caFile = client.GetWebSocketOptions().CAFile;
  o.timeout = client.GetTimeout();
  o.stop = client.GetCloseToken();
  auto conn = websocket::Conn::Dial(client.GetURL(), o);
  if (!conn) return conn.error();
  return std::shared_ptr<WebsocketConn>(std::make_shared<WebsocketHandler>(
      std::move(*conn), client.GetTimeout(), client.GetContext()));
}

SubscriptionClient::SubscriptionClient(std::string url)
    : url_(std::move(url)), createConn_(NewWebsocketConn) {}

SubscriptionClient::~SubscriptionClient() {
  (void)closeClient();
  if (ownerOfThread != this) {
    // A Run still going on another thread ends now that the client is closed.
    std::unique_lock lock(mu_);
    // Run uses the members until it clears this flag, so they must not be destroyed earlier. On
    // one of the client's own threads the wait is skipped, as it could be waiting for itself.
    cv_.wait(lock, [&] { return !runActive_; });
  }
  joinThreads();
  // Only a thread of this client that dropped the last reference to it is left.
  for (auto& t : readers_) t.detach();
  for (auto& t : workers_) t.detach();
}

// The setters take no lock although the run loop and the other threads read these fields, so
// configure the client before calling Run.
SubscriptionClient& SubscriptionClient::WithWebSocket(CreateConn create) {
  createConn_ = std::move(create);
  return *this;
}
SubscriptionClient& SubscriptionClient::WithWebSocketOptions(WebsocketOptions options) {
  websocketOptions_ = std::move(options);
  return *this;
}
SubscriptionClient& SubscriptionClient::WithConnectionParams(nlohmann::json params) {
  connectionParams_ = std::move(params);
  return *this;
}
SubscriptionClient& SubscriptionClient::WithTimeout(std::chrono::nanoseconds timeout) {
  timeout_ = timeout;
  return *this;
}
SubscriptionClient& SubscriptionClient::WithRetryTimeout(std::chrono::nanoseconds timeout) {
  retryTimeout_ = timeout;
  return *this;
}
SubscriptionClient& SubscriptionClient::WithLog(LogFunc log) {
  log_ = std::move(log);
  return *this;
}
SubscriptionClient& SubscriptionClient::WithoutLogTypes(std::vector<std::string> types) {
  disabledLogTypes_ = std::move(types);
  return *this;
}
SubscriptionClient& SubscriptionClient::WithReadLimit(int64_t bytes) {
  readLimit_ = bytes;
  return *this;
}
SubscriptionClient& SubscriptionClient::OnError(ErrorCallback callback) {
  onError_ = std::move(callback);
  return *this;
}
SubscriptionClient& SubscriptionClient::OnConnected(std::function<void()> callback) {
  onConnected_ = std::move(callback);
  return *this;
}
SubscriptionClient& SubscriptionClient::OnDisconnected(std::function<void()> callback) {
  onDisconnected_ = std::move(callback);
  return *this;
}

// The token belongs to the current connection only; init replaces the source, so a token kept
// across a reconnect stays stopped.
std::stop_token SubscriptionClient::GetContext() const {
  std::lock_guard lock(mu_);
  return context_.get_token();
}

// Hands out a shared reference, so the connection outlives a teardown while the caller still uses
// it. It locks mu_, which is not recursive: never call it with mu_ held.
std::shared_ptr<WebsocketConn> SubscriptionClient::currentConn() {
  std::lock_guard lock(mu_);
  return conn_;
}

// An empty type cannot be filtered out. The run loop, the reader and handler threads all come
// through here, so log_ has to cope with concurrent calls.
void SubscriptionClient::trace(std::string_view message, std::string_view source,
                               std::string_view type) {
  if (!log_) return;
  if (!type.empty() && std::find(disabledLogTypes_.begin(), disabledLogTypes_.end(), type) !=
                           disabledLogTypes_.end()) {
    return;
  }
  log_(message, source);
}

void SubscriptionClient::traceMessage(const OperationMessage& msg, std::string_view source) {
  if (!log_) return;
  trace(msg.String(), source, msg.Type);
}

Status SubscriptionClient::write(WebsocketConn& conn, const OperationMessage& msg) {
  traceMessage(msg, "client");
  return conn.WriteJSON(msg);
}

// The payload is built as text: the query alone gives {"query":"..."}, and a "variables" member
// follows only when there are some.
Status SubscriptionClient::sendStart(WebsocketConn& conn, const std::string& id,
                                     const Subscription& sub) {
  std::string payload = "{\"query\":";
  json::AppendQuoted(payload, sub.query);
  if (!isEmptyJSON(sub.variables)) {
    payload += ",\"variables\":";
    json::Marshal(payload, sub.variables);
  }
  payload += "}";
  return write(conn, OperationMessage{id, std::string(kStart), std::move(payload)});
}

Result<std::string> SubscriptionClient::SubscribeRaw(std::string document, nlohmann::json variables,
                                                     Handler handler) {
  std::string id = NewUUID();
  Subscription sub{std::move(document), std::move(variables), std::move(handler), false};
  // Held from the check of isRunning_ to the insertion, so startAll runs either before, and the
  // start is sent here, or after, and finds the new entry in the map.
  std::lock_guard lock(subscribersMu_);
  if (isRunning_.load() > 0) {
    // Without a connection (between two) the next connection starts it.
    if (auto conn = currentConn()) {
      // If the start cannot be sent, the subscription is not registered and the caller gets the
      // error instead of an id.
      TARVO_TRY(sendStart(*conn, id, sub));
      sub.started = true;
    }
  }
  subscriptions_.emplace(id, std::move(sub));
  return id;
}

Status SubscriptionClient::Unsubscribe(const std::string& id) { return unsubscribe(id, true); }

// Removes the entry first and then tells the server. Through Unsubscribe, removing the last
// subscription closes the whole client, which cannot run again afterwards.
Status SubscriptionClient::unsubscribe(const std::string& id, bool closeWhenEmpty) {
  bool empty = false;
  {
    std::lock_guard lock(subscribersMu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) {
      return tarvo::Error::New("subscription id " + id + " doesn't not exist");
    }
    subscriptions_.erase(it);
    if (auto conn = currentConn()) {
      TARVO_TRY(write(*conn, OperationMessage{id, std::string(kStop), ""}));
    }
    empty = subscriptions_.empty();
  }
  // Outside the block above because Close takes subscribersMu_ itself.
  if (empty && closeWhenEmpty) {
    trace("no running subscription. exiting...", "internal", "");
    return Close();
  }
  return {};
}

Status SubscriptionClient::init() {
  const auto first = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    // A stop source cannot be reset, and teardown has stopped the old one. The new generation
    // number makes late requests from an earlier reader recognisable.
    context_ = std::stop_source();
    ++gen_;
  }
  for (;;) {
    if (closed_.stop_requested()) return {};
    Status st;
    std::shared_ptr<WebsocketConn> conn = currentConn();
    if (!conn) {
      auto made =
          createConn_ ? createConn_(*this) : Result<std::shared_ptr<WebsocketConn>>(nullptr);
      if (made && *made) {
        std::lock_guard lock(mu_);
        // closeClient sets closed_ under the same lock and takes conn_ later. So a connection is
        // either stored in time for it to be closed there, or not stored at all.
        if (closed_.stop_requested()) return {};
        conn_ = *made;
        conn = conn_;
      } else {
        st = made ? tarvo::Error::New("no connection was made") : made.error();
      }
    }
    if (conn) {
      conn->SetReadLimit(readLimit_);
      OperationMessage msg{"", std::string(kConnectionInit), ""};
      if (!isEmptyJSON(connectionParams_)) msg.Payload = json::Marshal(connectionParams_);
      st = write(*conn, msg);
      if (st) return {};
      // A connection that cannot take a message is gone: the next attempt
      // opens a new one instead of writing to it again.
      std::lock_guard lock(mu_);
      // Only the connection that failed is dropped, not one that has replaced it in the meantime.
      if (conn_ == conn) conn_.reset();
    }
    if (std::chrono::steady_clock::now() - first > retryTimeout_) {
      if (onDisconnected_) onDisconnected_();
      return tarvo::Error::New("retry timeout. exiting...");
    }
    trace(st.error().Text() + ". retry in second...", "internal", "");
    std::unique_lock lock(mu_);
    // Closing the client cuts the pause short.
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return closed_.stop_requested(); });
  }
}

Status SubscriptionClient::startAll() {
  std::unique_lock lock(subscribersMu_);
  auto conn = currentConn();
  if (!conn) {
    if (closed_.stop_requested()) return {};
    return tarvo::Error::New("connection is not open");
  }
  for (auto& [id, sub] : subscriptions_) {
    // SubscribeRaw may already have started it on this connection; a second start would reuse its
    // id.
    if (sub.started) continue;
    Status st = sendStart(*conn, id, sub);
    if (!st) {
      // Unsubscribe takes the lock and erases the entry, so the lock is released and the id, a
      // reference into that entry, is copied first.
      const std::string failed = id;
      lock.unlock();
      (void)Unsubscribe(failed);
      return st;
    }
    sub.started = true;
  }
  // Under the lock, so that a subscription registered from now on is started
  // by SubscribeRaw itself and none falls between the two.
  if (!closed_.stop_requested()) isRunning_.store(1);
  return {};
}

// Blocks until the client is closed, an error ends it or a handler asks to stop. Each turn of the
// outer loop is one connection; the inner loop waits for errors, a reset or the end. Only one Run
// may be active at a time.
Status SubscriptionClient::Run() {
  {
    std::lock_guard lock(mu_);
    if (closed_.stop_requested()) return {};
    if (runActive_) return tarvo::Error::New("the client is already running");
    runActive_ = true;
  }
  // A callback of another client may be running on this thread, so the previous owner is put back
  // at the end.
  const SubscriptionClient* outer = ownerOfThread;
  ownerOfThread = this;
  Status result;
  for (bool again = true; again;) {
    again = false;
    result = init();
    if (!result || closed_.stop_requested()) break;
    result = startAll();
    if (!result || closed_.stop_requested()) break;
    std::unique_lock lock(mu_);
    // closeClient sets closed_ under mu_, so past this check conn_ is still there, and the new
    // reader is listed before joinThreads collects the threads.
    if (closed_.stop_requested()) break;
    // The captures are evaluated here, under the lock. The reader keeps its own connection and
    // token even after teardown has replaced the shared ones.
    readers_.emplace_back([this, gen = gen_, conn = conn_, ctx = context_.get_token()] {
      ownerOfThread = this;
      readLoop(gen, conn, ctx);
    });
    // Tells a waiting Reset that the new connection is up and being read.
    runningGen_ = gen_;
    cv_.notify_all();
    while (!again) {
      cv_.wait(lock, [&] {
        return closed_.stop_requested() || context_.stop_requested() || resetRequested_ ||
               !errors_.empty();
      });
      if (!errors_.empty()) {
        tarvo::Error err = std::move(errors_.front());
        errors_.pop_front();
        lock.unlock();
        // The handler's way to end Run: `result` still holds the success of startAll, so Run
        // returns without an error.
        if (err.Is(ErrSubscriptionStopped)) break;
        if (onError_) {
          // Called without mu_, so the callback may use the client. An error it returns ends Run
          // and becomes its result; an empty one means carry on.
          if (tarvo::Error r = onError_(*this, err)) {
            result = r;
            break;
          }
        }
        lock.lock();
        continue;
      }
      if (resetRequested_ && !closed_.stop_requested()) {
        resetRequested_ = false;
        lock.unlock();
        teardown();
        again = true;
        continue;
      }
      break;  // closed
    }
  }
  {
    std::lock_guard lock(mu_);
    runActive_ = false;
    resetRequested_ = false;
    lastRunStatus_ = result;
    ++runEnds_;
  }
  cv_.notify_all();
  ownerOfThread = outer;
  return result;
}

// Takes the current connection down but keeps the subscriptions, marked as not started so that
// startAll sends them again on the next one. Write errors are ignored, since the connection may
// already be broken.
void SubscriptionClient::teardown() {
  std::shared_ptr<WebsocketConn> conn;
  {
    std::lock_guard lock(subscribersMu_);
    conn = currentConn();
    for (auto& [id, sub] : subscriptions_) {
      if (conn) (void)write(*conn, OperationMessage{id, std::string(kStop), ""});
      sub.started = false;
    }
    std::lock_guard connLock(mu_);
    // Still under subscribersMu_, so SubscribeRaw sees either the old connection or none, and in
    // the second case leaves the start to startAll.
    conn_.reset();
  }
  if (conn) {
    (void)write(*conn, OperationMessage{"", std::string(kConnectionTerminate), ""});
    (void)conn->Close();
  }
  {
    std::lock_guard lock(mu_);
    context_.request_stop();
  }
  cv_.notify_all();
  // The reader of the old connection ends now that its context has.
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mu_);
    readers.swap(readers_);
  }
  for (auto& t : readers) {
    // A thread cannot join itself. When the reader's own callback led here, its handle goes back
    // in the list for a later join.
    if (t.get_id() == std::this_thread::get_id()) {
      std::lock_guard lock(mu_);
      readers_.push_back(std::move(t));
    } else {
      t.join();
    }
  }
}

// Reconnects and, on a foreign thread, waits until the new connection is being read. Before the
// first successful start there is nothing to reset, and it returns success.
Status SubscriptionClient::Reset() {
  if (isRunning_.load() == 0) return {};
  uint64_t endsBefore = 0;
  uint64_t genBefore = 0;
  bool active = false;
  {
    std::lock_guard lock(mu_);
    if (closed_.stop_requested()) return {};
    active = runActive_;
    if (active) {
      resetRequested_ = true;
      endsBefore = runEnds_;
      genBefore = gen_;
    }
  }
  if (!active) {
    // No run loop: tear down and run again on this thread.
    teardown();
    return Run();
  }
  cv_.notify_all();
  // The run loop, a reader or a handler thread must not wait for the run loop.
  if (ownerOfThread == this) return {};
  std::unique_lock lock(mu_);
  // With generation 3 at the time of the request, init moves gen_ to 4 and the wait ends once
  // runningGen_ is 4 too. If Run ends instead, runEnds_ differs and its result is returned.
  cv_.wait(lock, [&] {
    return closed_.stop_requested() || runEnds_ != endsBefore ||
           (gen_ != genBefore && runningGen_ == gen_);
  });
  if (runEnds_ != endsBefore) return lastRunStatus_;
  return {};
}

void SubscriptionClient::requestReset(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    // A reader of an older connection may report its loss late; that must not tear down the
    // connection that has replaced it.
    if (gen != gen_ || closed_.stop_requested() || !runActive_) return;
    resetRequested_ = true;
  }
  cv_.notify_all();
}

void SubscriptionClient::readLoop(uint64_t gen, std::shared_ptr<WebsocketConn> conn,
                                  std::stop_token ctx) {
  auto stopped = [&] {
    return isRunning_.load() == 0 || ctx.stop_requested() || closed_.stop_requested();
  };
  while (!stopped()) {
    OperationMessage msg;
    Status st = conn->ReadJSON(msg);
    // Checked again after the read, because closing or resetting makes the read fail as well, and
    // that failure is no reason to reconnect.
    if (stopped()) return;
    if (!st) {
      const tarvo::Error& err = st.error();
      // A message that cannot be understood leaves the connection usable. The error callback, run
      // here on the reader thread, decides whether reading goes on.
      if (err.Is(ErrInvalidMessage)) {
        trace(err.Text(), "internal", "");
        if (onError_ && onError_(*this, err)) return;
        continue;
      }
      const std::optional<int> code = websocket::CloseCode(err);
      if (code == websocket::kCloseNormal) {
        trace(err.Text(), "internal", "");
        return;
      }
      // End of stream, another close status, a time-out or a broken
      // connection: the connection is unusable, so connect again.
      trace(code ? err.Text() + ". Retry connecting..." : err.Text(), "internal", "");
      requestReset(gen);
      return;
    }
    handleMessage(msg);
  }
}

void SubscriptionClient::handleMessage(const OperationMessage& msg) {
  const std::string& type = msg.Type;
  if (type == kConnectionKeepAlive || type == kConnectionError) {
    traceMessage(msg, "server");
    return;
  }
  if (type == kConnectionAck) {
    traceMessage(msg, "server");
    if (onConnected_) onConnected_();
    return;
  }
  // The server has ended this subscription. If it was the last one, the client closes from this
  // reader thread.
  if (type == kComplete) {
    traceMessage(msg, "server");
    if (Status st = Unsubscribe(msg.ID); !st) trace(st.error().Text(), "internal", "");
    return;
  }
  if (type == kData || type == kError) {
    traceMessage(msg, "server");
    // Brings the id into the form used for the keys of the map; messages with anything else are
    // dropped.
    const std::optional<std::string> id = CanonicalUUID(msg.ID);
    if (!id) return;
    Handler handler;
    {
      std::lock_guard lock(subscribersMu_);
      auto it = subscriptions_.find(*id);
      if (it == subscriptions_.end()) return;
      // Copied, so that it can run without the lock and survives an Unsubscribe that happens
      // meanwhile.
      handler = it->second.handler;
    }
    if (!handler) return;
    auto payload = DecodeDataPayload(msg.Payload);
    // The handler gets either data or an error, never both: an undecodable payload and a list of
    // GraphQL errors each arrive as the error.
    if (!payload) {
      dispatch(std::move(handler), std::nullopt, payload.error());
    } else if (!payload->Errs.empty()) {
      dispatch(std::move(handler), std::nullopt, tarvo::Error::New(payload->Errs.Text()));
    } else {
      dispatch(std::move(handler), std::move(payload->Data), std::nullopt);
    }
    return;
  }
  if (log_) trace(msg.String(), "server", kUnknown);
}

// Queues one handler call for the pool. As several threads take tasks, handlers may overlap, and
// two messages of one subscription may finish out of order.
void SubscriptionClient::dispatch(Handler handler, std::optional<std::string> data,
                                  std::optional<tarvo::Error> err) {
  auto task = [this, handler = std::move(handler), data = std::move(data),
               err = std::move(err)]() mutable {
    Status st;
    // An exception leaving a thread would end the process, so it is turned into an error for the
    // run loop.
    try {
      st = handler(std::move(data), std::move(err));
    } catch (const std::exception& e) {
      st = tarvo::Error::New(std::string("subscription handler failed: ") + e.what());
    } catch (...) {
      st = tarvo::Error::New("subscription handler failed");
    }
    if (!st) pushError(st.error());
  };
  std::unique_lock lock(workMu_);
  // A full queue holds up the reader, and with it the server, until a worker takes a task or the
  // client closes.
  workCv_.wait(lock, [&] { return work_.size() < kMaxQueuedWork || closed_.stop_requested(); });
  if (closed_.stop_requested()) return;
  work_.push_back(std::move(task));
  // Threads are started only when no worker is idle, so a client with few messages gets by with
  // one.
  if (idleWorkers_ == 0 && workers_.size() < kMaxWorkers) {
    workers_.emplace_back([this] {
      ownerOfThread = this;
      std::unique_lock workLock(workMu_);
      for (;;) {
        ++idleWorkers_;
        workCv_.wait(workLock, [&] { return !work_.empty() || closed_.stop_requested(); });
        --idleWorkers_;
        // Checked before taking a task: what is still queued when the client closes is not run.
        if (closed_.stop_requested()) return;
        std::function<void()> next = std::move(work_.front());
        work_.pop_front();
        // Wakes a reader that waits for room in the queue.
        workCv_.notify_all();
        workLock.unlock();
        next();
        workLock.lock();
      }
    });
  } else {
    workCv_.notify_all();
  }
}

void SubscriptionClient::pushError(tarvo::Error err) {
  {
    std::lock_guard lock(mu_);
    // Without a run loop nobody would take the error out, so it is dropped.
    if (!runActive_ || closed_.stop_requested()) return;
    if (errors_.size() >= kMaxQueuedErrors) {
      trace("error queue full, dropped: " + err.Text(), "internal", "");
      return;
    }
    errors_.push_back(std::move(err));
  }
  cv_.notify_all();
}

// Closes without joining, so the destructor can use it on any thread. closed_ is set first to stop
// new work and wake all waiters; then the subscriptions are stopped, the connection is closed and
// the context ended. A second call finds closed_ set and returns success.
Status SubscriptionClient::closeClient() {
  isRunning_.store(0);
  {
    std::lock_guard lock(mu_);
    if (closed_.stop_requested()) return {};
    closed_.request_stop();
  }
  cv_.notify_all();
  {
    std::lock_guard lock(workMu_);
    workCv_.notify_all();
  }
  Status first;
  {
    std::lock_guard lock(subscribersMu_);
    isRunning_.store(0);  // again: a connection being set up may have just marked it
    auto conn = currentConn();
    for (const auto& [id, sub] : subscriptions_) {
      if (!conn) break;
      Status st = write(*conn, OperationMessage{id, std::string(kStop), ""});
      // Keeps the first failure, but goes on to send the remaining stops.
      if (!st && first) first = st;
    }
    subscriptions_.clear();
  }
  std::shared_ptr<WebsocketConn> conn;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock takes the connection away from all others, so only this thread
    // closes it.
    conn.swap(conn_);
  }
  Status closing;
  if (conn) {
    (void)write(*conn, OperationMessage{"", std::string(kConnectionTerminate), ""});
    closing = conn->Close();
    if (onDisconnected_) onDisconnected_();
  }
  {
    std::lock_guard lock(mu_);
    context_.request_stop();
  }
  cv_.notify_all();
  // A status is true when it holds no error: a failed stop message takes precedence over the
  // result of closing the connection.
  return first ? closing : first;
}

Status SubscriptionClient::Close() {
  Status st = closeClient();
  joinThreads();
  return st;
}

// The lists are swapped out under the lock and joined without it, because threads on their way out
// may need that lock. Of two concurrent callers each joins only what it took. The calling thread
// puts its own handle back, which the destructor later joins or detaches.
void SubscriptionClient::joinThreads() {
  const auto self = std::this_thread::get_id();
  auto joinAll = [&](std::mutex& mu, std::vector<std::thread>& threads) {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(threads);
    }
    for (auto& t : taken) {
      if (t.get_id() == self) {
        std::lock_guard lock(mu);
        threads.push_back(std::move(t));
      } else if (t.joinable()) {
        t.join();
      }
    }
  };
  joinAll(mu_, readers_);
  joinAll(workMu_, workers_);
}

}  // namespace tarvo::controlplane::graphqlws
