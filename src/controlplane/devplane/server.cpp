// The network side of the devplane: one listening socket, HTTP/1.1 and
// websockets on it (Boost.Beast), one io thread, plus the policy watcher.
// Everything the services decide lives in core.cpp.
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "controlplane/devplane/core.h"
#include "controlplane/devplane/crypto.h"
#include "controlplane/devplane/devplane.h"
#include "libs/json/json.h"

namespace tarvo::devplane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Websockets count too: their HttpSession stays suspended in WsSession and gives its slot back
// only when that ends.
constexpr size_t kMaxConnections = 1024;
// Armed once per request, so waiting for the header, reading the body and writing the reply share
// these 60 seconds.
constexpr auto kHttpIdle = std::chrono::seconds(60);
// The longest Stop waits for the io context to run out of work before it is stopped by force.
constexpr auto kStopGrace = std::chrono::seconds(2);

// State of one websocket, shared by its reader (WsSession), WsWriter and WsKeepAlive, which each
// hold a shared_ptr to it. It needs no lock because it is used on the io thread alone. `closing`
// means the writer still drains the outbox and then says goodbye; `dead` means nothing more may be
// written.
struct WsConn {
  explicit WsConn(beast::tcp_stream stream, Core& core, std::optional<Caller> caller)
      : ws(std::move(stream)),
        proto(core, std::move(caller)),
        wake(ws.get_executor()),
        keepAlive(ws.get_executor()) {}

  // Only queues. Beast allows one write at a time on a websocket stream, so WsWriter does all the
  // sending. Cancelling `wake` ends its wait; if it is in the middle of a write, the cancel does
  // nothing and the writer finds the message on its next pass.
  void Push(std::string message) {
    if (dead || closing) return;
    outbox.push_back(std::move(message));
    wake.cancel();
  }
  // Asks the writer to close instead of closing here, so messages queued earlier still go out
  // before the close frame. The first call decides the code; later ones are ignored.
  void Close(uint16_t code) {
    if (dead || closing) return;
    closing = true;
    closeCode = code;
    keepAlive.cancel();
    wake.cancel();
  }

  websocket::stream<beast::tcp_stream> ws;
  GqlWsSession proto;
  // Used as a signal, not a clock: the writer sleeps on it until somebody cancels it.
  asio::steady_timer wake;
  asio::steady_timer keepAlive;
  std::deque<std::string> outbox;
  bool closing = false;
  bool dead = false;
  // 1000 is the normal closure status of the websocket protocol.
  uint16_t closeCode = 1000;
};

}  // namespace

struct Devplane::Impl {
  Options options;
  std::string secret;
  // Declared before `ioc` and so destroyed after it, because sessions still suspended there were
  // given a reference to it.
  std::unique_ptr<Core> core;
  // Touched on the io thread only. They outlive the io context: destroying it
  // destroys the suspended sessions, which leave these sets.
  std::set<std::shared_ptr<WsConn>> wsConns;
  std::set<beast::tcp_stream*> httpConns;
  size_t connections = 0;
  // The io thread's own stop flag, set by Shutdown. `stopping` below is the one for the watcher
  // thread and is guarded by `mu`.
  bool shuttingDown = false;
  // The hint 1 matches the single thread that runs it; handlers never run in parallel.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};

  std::string host;
  uint16_t port = 0;
  std::string baseURL;

  std::thread ioThread;
  std::thread pollThread;
  // Guards `stopping`, `ioDone` and `stopped`; `cv` announces changes of all three.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool ioDone = false;
  bool stopped = false;

  asio::awaitable<void> Accept();
  asio::awaitable<void> HttpSession(tcp::socket socket);
  asio::awaitable<void> WsSession(beast::tcp_stream stream, http::request<http::string_body> req,
                                  std::optional<Caller> caller);
  asio::awaitable<void> WsWriter(std::shared_ptr<WsConn> conn);
  asio::awaitable<void> WsKeepAlive(std::shared_ptr<WsConn> conn);
  void Shutdown();
};

namespace {

// Header names are lowered so that they can be compared exactly: "Content-Type" becomes
// "content-type". Values stay as sent, and a repeated header stays as separate entries.
HttpRequest toRequest(const http::request<http::string_body>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    r.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  r.body = req.body();
  return r;
}

http::response<http::string_body> toResponse(const HttpReply& reply, unsigned version,
                                             bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::server, "tarvo-devplane");
  // `set` replaces, so a reply may override the server header, and of two equal names the last one
  // wins.
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  res.body() = reply.body;
  res.keep_alive(keepAlive);
  // Derives Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  return res;
}

// Looks for the exact item in a comma-separated list. For "chat, graphql-ws" the first pass sees
// "chat", the second " graphql-ws", which matches once the blank is trimmed. After the last item
// `end` is the header's size, so `start` becomes size + 1 and the loop ends.
bool offersGraphqlWs(std::string_view header) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view p = header.substr(start, end - start);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
    if (p == "graphql-ws") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

asio::awaitable<void> Devplane::Impl::Accept() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A closed acceptor ends the loop; other errors concern one connection attempt and must not
      // stop the server from accepting.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    if (connections >= kMaxConnections || shuttingDown) {
      socket.close(ec);
      continue;
    }
    asio::co_spawn(ioc, HttpSession(std::move(socket)), asio::detached);
  }
}

// Serves one connection, request after request, until an error, a request without keep-alive or
// shutdown ends it, or an upgrade hands the stream to WsSession.
asio::awaitable<void> Devplane::Impl::HttpSession(tcp::socket socket) {
  ++connections;
  beast::tcp_stream stream(std::move(socket));
  httpConns.insert(&stream);
  // A destructor does the bookkeeping, so it also happens when the suspended coroutine is
  // destroyed together with the io context. It is declared after `stream`, so the pointer leaves
  // the set before the stream dies.
  struct Leave {
    Impl* impl;
    beast::tcp_stream* s;
    ~Leave() {
      impl->httpConns.erase(s);
      --impl->connections;
    }
  } leave{this, &stream};
  // Lives across requests: a read may already have fetched the start of the next one. The parser,
  // in contrast, is good for one message only and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    // The header is checked against the largest limit of any endpoint; the
    // endpoint's own limit is applied once the target is known.
    parser.body_limit(kMaxObjectRequestBody);
    stream.expires_after(kHttpIdle);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const auto& header = parser.get();
    if (websocket::is_upgrade(header)) {
      HttpRequest hr = toRequest(header);
      std::optional<Caller> caller;
      std::optional<HttpReply> refused = core->CheckUpgrade(hr, caller);
      auto protocols = header[http::field::sec_websocket_protocol];
      // A client that names no subprotocol is let through; one that names only others is refused
      // before the handshake.
      if (!refused && !protocols.empty() && !offersGraphqlWs(protocols)) {
        refused = HttpReply{400, {}, "the websocket subprotocol must be graphql-ws"};
      }
      if (refused) {
        auto res = toResponse(*refused, header.version(), false);
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      // The stream is about to be moved away, so Shutdown must no longer reach it here. From now
      // on it is found through `wsConns`.
      httpConns.erase(&stream);
      http::request<http::string_body> req = parser.release();
      co_await WsSession(std::move(stream), std::move(req), std::move(caller));
      co_return;
    }
    const size_t limit =
        Core::BodyLimit(std::string(header.method_string()), std::string(header.target()));
    // A declared length over the limit is refused without reading the body. A chunked body
    // declares none, so the parser's limit catches it during the read; both ways end in the 413
    // below.
    auto length = parser.content_length();
    if (!length || *length <= limit) {
      parser.body_limit(limit);
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    } else {
      ec = http::error::body_limit;
    }
    if (ec == http::error::body_limit) {
      auto res = toResponse(HttpReply{413, {}, "request body too large\n"}, 11, false);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      // Read what the client is still sending (bounded), so that it sees the
      // answer instead of a reset connection.
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.expires_after(std::chrono::seconds(5));
      std::array<char, 65536> sink;
      size_t drained = 0;
      while (drained < 2 * kMaxObjectRequestBody) {
        const size_t n = co_await stream.async_read_some(
            asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        drained += n;
      }
      stream.close();
      co_return;
    }
    if (ec) break;
    const auto& req = parser.get();
    // During shutdown the answer already says that the connection will close, and the loop ends
    // after it.
    const bool keep = req.keep_alive() && !shuttingDown;
    // Runs to completion on the io thread; no other connection is served meanwhile.
    HttpReply reply = core->Handle(toRequest(req));
    auto res = toResponse(reply, req.version(), keep);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

asio::awaitable<void> Devplane::Impl::WsSession(beast::tcp_stream stream,
                                                http::request<http::string_body> req,
                                                std::optional<Caller> caller) {
  // The websocket stream brings its own timeouts, and the timer of the TCP stream beneath it has
  // to be off or it would cut the connection.
  stream.expires_never();
  auto conn = std::make_shared<WsConn>(std::move(stream), *core, std::move(caller));
  // The reply may name a subprotocol only if the client offered one.
  const bool named = !req[http::field::sec_websocket_protocol].empty();
  conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  conn->ws.set_option(websocket::stream_base::decorator([named](websocket::response_type& res) {
    res.set(http::field::server, "tarvo-devplane");
    if (named) res.set(http::field::sec_websocket_protocol, "graphql-ws");
  }));
  conn->ws.read_message_max(kMaxWsMessage);
  boost::system::error_code ec;
  co_await conn->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Shutdown may have run during the handshake, when this connection was not yet in `wsConns` and
  // so got no Close.
  if (shuttingDown) co_return;
  // Version pushes and Shutdown reach the connection from here on.
  wsConns.insert(conn);
  asio::co_spawn(ioc, WsWriter(conn), asio::detached);
  for (;;) {
    beast::flat_buffer buffer;
    co_await conn->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || conn->closing) break;
    if (!conn->ws.got_text()) continue;
    auto out = conn->proto.OnMessage(beast::buffers_to_string(buffer.data()));
    for (auto& m : out.messages) conn->Push(std::move(m));
    if (out.startKeepAlive) asio::co_spawn(ioc, WsKeepAlive(conn), asio::detached);
    if (out.close) {
      conn->Close(out.closeCode);
      break;
    }
  }
  // The peer is gone, so wake the two helper coroutines to let them end and drop their references.
  // If `closing` is set, the writer still has messages and the close frame to send and must not be
  // marked dead.
  if (!conn->closing) {
    conn->dead = true;
    conn->keepAlive.cancel();
    conn->wake.cancel();
  }
  wsConns.erase(conn);
}

asio::awaitable<void> Devplane::Impl::WsWriter(std::shared_ptr<WsConn> conn) {
  boost::system::error_code ec;
  for (;;) {
    while (!conn->outbox.empty() && !conn->dead) {
      // The asio buffer only points at the text, so this local has to own it until the write
      // completes.
      std::string message = std::move(conn->outbox.front());
      conn->outbox.pop_front();
      conn->ws.text(true);
      co_await conn->ws.async_write(asio::buffer(message),
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        conn->dead = true;
        conn->keepAlive.cancel();
        co_return;
      }
    }
    if (conn->dead) co_return;
    if (conn->closing) {
      co_await conn->ws.async_close(websocket::close_reason(conn->closeCode),
                                    asio::redirect_error(asio::use_awaitable, ec));
      conn->dead = true;
      co_return;
    }
    // With no expiry only a cancel ends the wait. No wake-up is lost between the checks above and
    // the wait, because nothing else runs on the io thread in between.
    conn->wake.expires_at(asio::steady_timer::time_point::max());
    co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The first message goes out one interval after the start. Close and a lost connection cancel the
// timer, so the coroutine ends at once rather than an interval later.
asio::awaitable<void> Devplane::Impl::WsKeepAlive(std::shared_ptr<WsConn> conn) {
  boost::system::error_code ec;
  while (!conn->dead && !conn->closing) {
    conn->keepAlive.expires_after(options.keepAlive);
    co_await conn->keepAlive.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (conn->dead || conn->closing) co_return;
    conn->Push(GqlWsSession::KeepAlive());
  }
}

// Runs on the io thread. Cancelling makes pending HTTP operations fail, which ends their sessions.
// Neither loop changes the set it walks, since the sessions react only later. 1001 is the "going
// away" status.
void Devplane::Impl::Shutdown() {
  shuttingDown = true;
  boost::system::error_code ec;
  acceptor.close(ec);
  for (auto* s : httpConns) s->cancel();
  for (const auto& c : wsConns) c->Close(1001);
}

// ---- Devplane ----

Devplane::Devplane(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Devplane::~Devplane() { Stop(); }

// The order matters: the URLs need the bound port, Core needs the URLs, and the policy is loaded
// before the threads start so that the first request already sees it. Failures return before any
// thread exists.
Result<std::unique_ptr<Devplane>> Devplane::Start(Options options) {
  if (options.policyPath.empty()) return Error::New("a policy file is required");
  if (options.dataDir.empty()) return Error::New("a data folder is required");
  auto impl = std::make_unique<Impl>();
  impl->secret = options.secret;
  if (impl->secret.empty()) {
    auto secret = LoadOrCreateSecret(options.dataDir);
    if (!secret) return secret.error();
    impl->secret = std::move(*secret);
  } else {
    std::error_code fsErr;
    std::filesystem::create_directories(options.dataDir, fsErr);
    if (fsErr) return Error::New("create data folder " + options.dataDir + ": " + fsErr.message());
  }
  impl->options = options;

  boost::system::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto endpoints =
      resolver.resolve(options.host, std::to_string(options.port), tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    return Error::New("resolve " + options.host + ": " + (ec ? ec.message() : "no address"));
  }
  const tcp::endpoint wanted = endpoints.begin()->endpoint();
  impl->acceptor.open(wanted.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(wanted, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error::New("listen on " + options.host + ":" + std::to_string(options.port) + ": " +
                      ec.message());
  }
  // With port 0 the system picks the port, so it is read back from the socket.
  const tcp::endpoint bound = impl->acceptor.local_endpoint();
  impl->port = bound.port();
  const auto addr = bound.address();
  const bool v6 = addr.is_v6();
  impl->host = v6 ? "[" + addr.to_string() + "]" : addr.to_string();
  std::string urlHost = impl->host;
  if (addr.is_unspecified()) urlHost = v6 ? "[::1]" : "127.0.0.1";
  impl->baseURL = "http://" + urlHost + ":" + std::to_string(impl->port);

  impl->core = std::make_unique<Core>(options, impl->secret, impl->baseURL);
  Impl* raw = impl.get();
  // May be called on the watcher thread or by whoever calls CheckPolicy, so the work is posted to
  // the io thread, which owns `wsConns`. `raw` stays valid when the unique_ptr moves, as the Impl
  // itself does not.
  impl->core->OnVersion([raw](int64_t version) {
    asio::post(raw->ioc, [raw, version] {
      for (const auto& c : raw->wsConns) {
        for (auto& m : c->proto.OnVersion(version)) c->Push(std::move(m));
      }
    });
  });
  impl->core->CheckPolicy();

  asio::co_spawn(impl->ioc, impl->Accept(), asio::detached);
  impl->ioThread = std::thread([raw] {
    // An exception from a handler leaves run() without stopping the context, so it is logged and
    // run() is entered again.
    for (;;) {
      try {
        raw->ioc.run();
        break;
      } catch (const std::exception& e) {
        raw->core->Log(std::string("devplane: io error: ") + e.what());
      }
    }
    std::lock_guard lock(raw->mu);
    raw->ioDone = true;
    raw->cv.notify_all();
  });
  if (options.pollInterval.count() > 0) {
    impl->pollThread = std::thread([raw] {
      std::unique_lock lock(raw->mu);
      while (!raw->stopping) {
        raw->cv.wait_for(lock, raw->options.pollInterval, [raw] { return raw->stopping; });
        if (raw->stopping) break;
        // The file is read without the lock, so Stop can set its flag meanwhile.
        lock.unlock();
        raw->core->CheckPolicy();
        lock.lock();
      }
    });
  }
  return std::unique_ptr<Devplane>(new Devplane(std::move(impl)));
}

void Devplane::Stop() {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    if (impl->stopped) return;
    impl->stopped = true;
    impl->stopping = true;
    impl->cv.notify_all();
  }
  // The watcher goes first, so it cannot post new versions while connections are being closed.
  if (impl->pollThread.joinable()) impl->pollThread.join();
  // Close the port and every connection, give websocket peers a moment for
  // the closing handshake, then stop whatever is left.
  asio::post(impl->ioc, [impl] { impl->Shutdown(); });
  {
    std::unique_lock lock(impl->mu);
    impl->cv.wait_for(lock, kStopGrace, [impl] { return impl->ioDone; });
  }
  // Sessions still suspended now are destroyed with the io context.
  impl->ioc.stop();
  if (impl->ioThread.joinable()) impl->ioThread.join();
  impl->wsConns.clear();
}

uint16_t Devplane::Port() const { return impl_->port; }
std::string Devplane::Listen() const { return impl_->host + ":" + std::to_string(impl_->port); }
std::string Devplane::AgentURL() const { return impl_->baseURL + "/agent/query"; }
std::string Devplane::StorageURL() const { return impl_->baseURL + "/query"; }
const std::string& Devplane::Secret() const { return impl_->secret; }
bool Devplane::CheckPolicy() { return impl_->core->CheckPolicy(); }
int64_t Devplane::Version() const { return impl_->core->Version(); }
std::string Devplane::State() const { return impl_->core->State(); }
bool Devplane::WaitSubscriptions(int n, std::chrono::milliseconds timeout) const {
  return impl_->core->WaitSubscriptions(n, timeout);
}

std::string Devplane::ReadyLine() const {
  std::string out = "{\"listen\": ";
  json::AppendQuoted(out, Listen());
  out += ", \"agent\": ";
  json::AppendQuoted(out, AgentURL());
  out += ", \"storage\": ";
  json::AppendQuoted(out, StorageURL());
  out += "}";
  return out;
}

}  // namespace tarvo::devplane
