/*
 * Runs an HTTP proxy that sends GraphQL requests through an in-process agent before and after one
 * exchange with the real server. Settings are filled into Options first, the schema is then loaded
 * from a file or by introspection, and Serve runs last, since it needs both. Client connections
 * are dealt out to lanes, one thread each; a session reads a request, handle picks the route, and
 * graphql or passOn uses the lane's own connection pools. Lanes share only the metrics, the
 * draining flag, the options and the agent instance. Shutdown order matters: the server and its
 * coroutines go before the agent instance, because their destructors still call into the agent.
 */
#include "hosts/proxy/proxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/printer/printer.h"
#include "hosts/proxy/metrics.h"
#include "hosts/proxy/request.h"
#include "libs/json/json.h"
#include "tarvo/tarvo.h"

namespace tarvo::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// ---------------------------------------------------------------------------
// Settings

struct Target {
  // Without the brackets of an IPv6 literal, as the resolver wants it: "[::1]:8080" gives "::1".
  std::string Host;
  std::string Port;
  std::string Path;  // begins with '/'
  // The authority exactly as written in the URL, brackets and port included, since this is what
  // the Host header has to carry.
  std::string HostHeader;
};

Result<Target> parseURL(const std::string& url, const char* what) {
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) != 0) {
    return Error::New(std::string(what) + " must be an http:// URL: \"" + url + "\"");
  }
  std::string rest = url.substr(kScheme.size());
  Target t;
  const size_t slash = rest.find('/');
  t.Path = slash == std::string::npos ? "/" : rest.substr(slash);
  // With no slash, slash is npos and the substr takes the whole rest.
  std::string authority = rest.substr(0, slash);
  t.HostHeader = authority;
  // An IPv6 literal has colons of its own, so its port is looked for after the closing bracket
  // instead of at the last colon.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return Error::New(std::string(what) + ": bad host in " + url);
    t.Host = authority.substr(1, close - 1);
    t.Port = close + 1 < authority.size() && authority[close + 1] == ':'
                 ? authority.substr(close + 2)
                 : "80";
  } else {
    const size_t colon = authority.rfind(':');
    t.Host = authority.substr(0, colon);
    t.Port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  }
  if (t.Host.empty() || t.Port.empty()) {
    return Error::New(std::string(what) + ": no host in \"" + url + "\"");
  }
  return t;
}

// Port 0 is allowed: the system then picks a free port, and Listen reports which one.
Result<uint16_t> parsePort(const std::string& text) {
  try {
    size_t used = 0;
    const int port = std::stoi(text, &used);
    // stoi stops at the first character that isn't a digit, so "80x" yields 80 with used at 2 of
    // 3. Comparing used with the length refuses such text. Text without a number, or with one too
    // big for int, throws and ends at the same error.
    if (used == text.size() && port >= 0 && port <= 65535) return static_cast<uint16_t>(port);
  } catch (const std::exception&) {
  }
  return Error::New("not a port from 0 to 65535: \"" + text + "\"");
}

// Zero is refused along with trailing text such as "10k", where stoull stops after 2 of 3
// characters. There is thus no way to write "unlimited" as 0.
Result<size_t> parseSize(const std::string& text) {
  try {
    size_t used = 0;
    const unsigned long long v = std::stoull(text, &used);
    if (used == text.size() && v > 0) return static_cast<size_t>(v);
  } catch (const std::exception&) {
  }
  return Error::New("not a positive whole number: \"" + text + "\"");
}

// 200us, 250ms, 10s, 2m; a bare number is milliseconds.
Result<std::chrono::microseconds> parseDuration(const std::string& text) {
  try {
    size_t used = 0;
    const double v = std::stod(text, &used);
    const std::string unit = text.substr(used);
    // Stays negative when no unit matches, so an unknown unit fails the range check below just
    // like a negative number. For "1.5s", v is 1.5, the unit is "s" and the result is 1500000
    // microseconds.
    double us = -1;
    if (unit == "us") us = v;
    if (unit.empty() || unit == "ms") us = v * 1e3;
    if (unit == "s") us = v * 1e6;
    if (unit == "m") us = v * 6e7;
    // The upper bound keeps the cast to int64_t in range, and a NaN fails both comparisons.
    if (us >= 0 && us < 1e15) return std::chrono::microseconds(static_cast<int64_t>(us));
  } catch (const std::exception&) {
  }
  return Error::New("not a duration such as 250ms, 10s or 2m: \"" + text + "\"");
}

// One row for each setting. A null flag means environment only, a null env means command line
// only; help is printed as it stands.
struct Setting {
  const char* flag;
  const char* env;  // after TARVO_
  const char* help;
};

// FromEnvironment, ApplyFlag and Help all walk this table, so a setting is found and documented
// only if it has a row here. The row does nothing by itself: apply needs a matching branch for its
// name.
constexpr Setting kSettings[] = {
    {"--listen", nullptr, "HOST:PORT to listen on (overrides TARVO_LISTEN_PORT; host 0.0.0.0)"},
    {nullptr, "LISTEN_PORT", "port to listen on (default 80)"},
    {"--egress", "EGRESS_URL", "the GraphQL server, http://HOST:PORT/PATH (required)"},
    {"--route", "GRAPHQL_ROUTE", "path of GraphQL requests (default /query)"},
    {"--playground-route", "GRAPHQL_PLAYGROUND_ROUTE",
     "path whose GET without a query goes to the server unchanged (an IDE page)"},
    {"--pass-through", "PASS_THROUGH_URL",
     "http://HOST:PORT[/PREFIX] for every other path; unset: 404"},
    {"--token", "SERVICE_TOKEN", "the service token from the control plane (required)"},
    {nullptr, "SERVICE_URL", "the control plane's agent endpoint (read by the agent)"},
    {nullptr, "STORAGE_URL", "the control plane's storage endpoint (read by the agent)"},
    {"--schema", "PROXY_SCHEMA",
     "FILE with SDL or an introspection result; unset: introspect the server at start-up"},
    {"--debug", "PROXY_DEBUG", "1: the agent logs at debug level and dumps its configuration"},
    {"--max-request-size", "PROXY_MAX_REQUEST_SIZE", "bytes of a request body (default 1048576)"},
    {"--max-header-size", "PROXY_MAX_HEADER_SIZE", "bytes of request headers (default 16384)"},
    {"--max-response-size", "PROXY_MAX_RESPONSE_SIZE",
     "bytes of a server's answer (default 67108864)"},
    {"--max-connections", "PROXY_MAX_CONNECTIONS", "client connections at once (default 10000)"},
    {"--header-timeout", "PROXY_HEADER_TIMEOUT",
     "reading a request's headers, and an idle connection (default 10s)"},
    {"--body-timeout", "PROXY_BODY_TIMEOUT",
     "reading a request's body, and writing an answer (default 30s)"},
    {"--upstream-timeout", "PROXY_UPSTREAM_TIMEOUT", "one exchange with the server (default 30s)"},
    {"--startup-timeout", "PROXY_STARTUP_TIMEOUT",
     "waiting for the server's schema at start-up (default 30s)"},
    {"--drain-timeout", "PROXY_DRAIN_TIMEOUT",
     "finishing in-flight requests after SIGTERM (default 30s)"},
    {"--flush-wait", "PROXY_FLUSH_WAIT",
     "time left to the agent's reporting after the drain (default 2s)"},
    {"--threads", "PROXY_THREADS", "serving threads (default: one per core)"},
    {"--busy-poll", "PROXY_BUSY_POLL",
     "how long a serving thread keeps polling after its last event before it sleeps, such as\n"
     "      200us: lower latency for a core's CPU while traffic flows (default 0: it sleeps)"},
};

// Stores one setting. The key is either a flag or the environment name without its TARVO_ prefix.
// Values are parsed before anything is assigned, so a refused value leaves the old one in place.
Result<void> apply(Options& o, std::string_view key, const std::string& value) {
  auto fail = [&](const Error& e) { return Error::Wrap(std::string(key), e); };
  if (key == "--listen") {
    // The last colon separates the port, since an IPv6 host contains others: "[::1]:8080" splits
    // into "[::1]" and "8080", and the brackets are then taken off because make_address wants the
    // bare address.
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos) return Error::New("--listen takes HOST:PORT");
    auto port = parsePort(value.substr(colon + 1));
    if (!port) return fail(port.error());
    o.ListenHost = value.substr(0, colon);
    if (o.ListenHost.size() >= 2 && o.ListenHost.front() == '[') {
      o.ListenHost = o.ListenHost.substr(1, o.ListenHost.size() - 2);
    }
    // ":8080" is accepted and listens on all IPv4 addresses.
    if (o.ListenHost.empty()) o.ListenHost = "0.0.0.0";
    o.ListenPort = *port;
  } else if (key == "LISTEN_PORT") {
    auto port = parsePort(value);
    if (!port) return fail(port.error());
    o.ListenPort = *port;
  } else if (key == "--egress" || key == "EGRESS_URL") {
    o.EgressURL = value;
  } else if (key == "--route" || key == "GRAPHQL_ROUTE") {
    o.GraphQLRoute = value;
  } else if (key == "--playground-route" || key == "GRAPHQL_PLAYGROUND_ROUTE") {
    o.PlaygroundRoute = value;
  } else if (key == "--pass-through" || key == "PASS_THROUGH_URL") {
    o.PassThroughURL = value;
  } else if (key == "--token" || key == "SERVICE_TOKEN") {
    o.ServiceToken = value;
  } else if (key == "SERVICE_URL" || key == "STORAGE_URL") {
    // read by the agent itself
  } else if (key == "--schema" || key == "PROXY_SCHEMA") {
    o.SchemaPath = value;
  } else if (key == "--debug" || key == "PROXY_DEBUG") {
    // Any other value, "yes" included, turns debugging off without an error.
    o.Debug = value == "1" || value == "true";
  } else if (key == "--threads" || key == "PROXY_THREADS") {
    auto n = parseSize(value);
    // n is tested first so that a parse failure reports its own error and only a parsed number is
    // compared with the limit.
    if (!n || *n > 1024) return fail(n ? Error::New("at most 1024") : n.error());
    o.Threads = static_cast<int>(*n);
  } else if (key == "--busy-poll" || key == "PROXY_BUSY_POLL") {
    auto d = parseDuration(value);
    // The window is capped because a lane's thread spins for this long after its last event.
    // Unlike the timeouts below, it is kept in microseconds, so 200us is not rounded away.
    if (!d || *d > std::chrono::seconds(1)) return fail(d ? Error::New("at most 1s") : d.error());
    o.BusyPoll = *d;
  } else if (key.find("SIZE") != std::string_view::npos ||
             key.find("size") != std::string_view::npos ||
             key.find("CONNECTIONS") != std::string_view::npos ||
             key.find("connections") != std::string_view::npos) {
    // Sizes and the connection limit share one parser, chosen by a substring of the key. A new key
    // of this kind needs its own assignment below; without one its value would be parsed and then
    // dropped silently.
    auto n = parseSize(value);
    if (!n) return fail(n.error());
    if (key == "--max-request-size" || key == "PROXY_MAX_REQUEST_SIZE") o.MaxRequestBytes = *n;
    if (key == "--max-header-size" || key == "PROXY_MAX_HEADER_SIZE") o.MaxHeaderBytes = *n;
    if (key == "--max-response-size" || key == "PROXY_MAX_RESPONSE_SIZE") o.MaxResponseBytes = *n;
    if (key == "--max-connections" || key == "PROXY_MAX_CONNECTIONS") o.MaxConnections = *n;
  } else {
    // What remains are the durations. field stays null for a key nobody knows, which is how a
    // misspelt name ends in an error. These fields hold milliseconds, so a finer part is cut off:
    // 1500us becomes 1ms.
    std::chrono::milliseconds* field = nullptr;
    if (key == "--header-timeout" || key == "PROXY_HEADER_TIMEOUT") field = &o.HeaderTimeout;
    if (key == "--body-timeout" || key == "PROXY_BODY_TIMEOUT") field = &o.BodyTimeout;
    if (key == "--upstream-timeout" || key == "PROXY_UPSTREAM_TIMEOUT") field = &o.UpstreamTimeout;
    if (key == "--startup-timeout" || key == "PROXY_STARTUP_TIMEOUT") field = &o.StartupTimeout;
    if (key == "--drain-timeout" || key == "PROXY_DRAIN_TIMEOUT") field = &o.DrainTimeout;
    if (key == "--flush-wait" || key == "PROXY_FLUSH_WAIT") field = &o.FlushWait;
    if (field == nullptr) return Error::New("unknown flag " + std::string(key));
    auto d = parseDuration(value);
    if (!d) return fail(d.error());
    *field = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  // Also reached for SERVICE_URL and STORAGE_URL, which are accepted here without touching the
  // options.
  return {};
}

// ---------------------------------------------------------------------------
// HTTP helpers

constexpr size_t kReadBuffer = 16 << 10;

// Headers that describe one connection, not the message, and so must not be copied from one side
// to the other. content-length is listed too because the body may be replaced on the way;
// prepare_payload writes the right one afterwards.
const char* const kHopByHop[] = {"connection",
                                 "keep-alive",
                                 "proxy-connection",
                                 "proxy-authenticate",
                                 "proxy-authorization",
                                 "te",
                                 "trailer",
                                 "transfer-encoding",
                                 "upgrade",
                                 "content-length"};

// Header names are case-insensitive, hence iequals: "Transfer-Encoding" matches its lower-case
// entry.
bool hopByHop(std::string_view name) {
  for (const char* h : kHopByHop) {
    if (beast::iequals(name, h)) return true;
  }
  return false;
}

// Builds the shape a GraphQL client expects of an error, for example
// {"errors":[{"message":"bad"}]}. The message goes through AppendQuoted because it may contain
// quotes or text taken from a failure elsewhere.
std::string errorBody(std::string_view message) {
  std::string out = "{\"errors\":[{\"message\":";
  json::AppendQuoted(out, message);
  out += "}]}";
  return out;
}

// Leaves Content-Length unset. Whoever writes the response must call prepare_payload first, as
// session and refuse do.
Response jsonResponse(unsigned status, std::string body, unsigned version) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

// The result is a view into target and lives no longer than the request it came from. Without a
// '?', find returns npos and the whole target is the path.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// "/query?query=x" gives "query=x". No '?' and a '?' at the very end both give an empty view, so
// callers can't tell the two apart.
std::string_view queryOf(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// A buffer the agent handed out, freed once.
struct AgentBuffer {
  // The agent writes both fields through pointers to them. Ownership passes to this object with
  // that call, so each buffer must be filled at most once; a second fill would lose the first
  // pointer.
  char* data = nullptr;
  int64_t len = 0;
  AgentBuffer() = default;
  AgentBuffer(const AgentBuffer&) = delete;
  AgentBuffer& operator=(const AgentBuffer&) = delete;
  ~AgentBuffer() { disposeMemory(data); }
  // Tells "the agent handed out nothing" from "it handed out an empty text": the test is on the
  // pointer, not on len. Which buffers are set decides the course of a request in graphql.
  bool set() const { return data != nullptr; }
  // Copies by length, so the bytes need no terminating zero and may contain zeros; the copy
  // outlives the buffer.
  std::string text() const { return data ? std::string(data, static_cast<size_t>(len)) : ""; }
};

// A forwarded request's handle, finished exactly once: by process_response
// and disposeHandle, or by ingest_query_data when no answer comes (including
// a coroutine torn down at shutdown).
class PendingRequest {
 public:
  // Takes over a handle that is not 0. Copying is deleted because two owners would finish the same
  // handle twice.
  PendingRequest(uintptr_t instance, uintptr_t handle) : instance_(instance), handle_(handle) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    // Runs on every way out that didn't go through Respond, including the destruction of a
    // suspended coroutine frame. The agent instance must therefore still exist when the lanes are
    // destroyed.
    if (handle_ != 0) ingest_query_data(instance_, handle_);
  }
  // Call at most once, with the server's body. out stays unset when the agent leaves the answer as
  // it is.
  void Respond(const std::string& body, AgentBuffer& out) {
    process_response(instance_, handle_, body.data(), static_cast<int64_t>(body.size()), &out.data,
                     &out.len);
    disposeHandle(handle_);
    // Tells the destructor that the handle is already finished.
    handle_ = 0;
  }

 private:
  uintptr_t instance_;
  uintptr_t handle_;
};

// ---------------------------------------------------------------------------
// Upstream connections

struct Exchange {
  // Meaningful only when error is empty. An HTTP error status from the server is still a response,
  // not an error.
  Response response;
  Error error;
  bool timedOut = false;
};

// Keep-alive connections to one server, used by one serving thread.
class Pool {
 public:
  Pool(asio::io_context& ioc, Target target, size_t maxResponse)
      : ioc_(ioc), target_(std::move(target)), maxResponse_(maxResponse) {}

  const Target& target() const { return target_; }

  // Makes one request and reads one whole answer within a single deadline. It sends over a kept
  // connection if there is one, or else resolves, connects and then sends. Failures come back in
  // the Exchange. req is changed (Host and payload headers) and must stay alive until the
  // coroutine ends, since it may be written twice.
  asio::awaitable<Exchange> Send(Request& req, std::chrono::milliseconds timeout) {
    req.set(http::field::host, target_.HostHeader);
    req.prepare_payload();
    // Fixed once before the loop, so a retry gets only the time that is left and not a full
    // timeout of its own.
    const auto deadline = Clock::now() + timeout;
    // A kept connection the server has closed meanwhile fails at once; one
    // more try goes over a new connection.
    for (int attempt = 0;; ++attempt) {
      // Only the first attempt looks in the pool. The second always connects anew, so reused is
      // false there and the loop ends after two rounds at most.
      std::unique_ptr<beast::tcp_stream> stream = attempt == 0 ? take() : nullptr;
      const bool reused = stream != nullptr;
      Exchange ex;
      // Each step below runs only while ec is clear, so the first failure skips the rest and
      // arrives unchanged at the checks at the end. It is declared inside the loop so that a retry
      // starts without the old error.
      beast::error_code ec;
      if (!stream) {
        stream = std::make_unique<beast::tcp_stream>(ioc_);
        stream->expires_at(deadline);
        tcp::resolver resolver(ioc_);
        auto endpoints = co_await resolver.async_resolve(
            target_.Host, target_.Port, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
          co_await stream->async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        }
        // A request goes out as soon as it is written, never held back for
        // the acknowledgement of the one before.
        if (!ec) stream->socket().set_option(tcp::no_delay(true), ec);
      }
      if (!ec) {
        // Needed for a reused connection as well, whose deadline was switched off when it went
        // into the pool.
        stream->expires_at(deadline);
        co_await http::async_write(*stream, req, asio::redirect_error(asio::use_awaitable, ec));
      }
      beast::flat_buffer buffer;
      buffer.reserve(kReadBuffer);  // a typical message in one read
      http::response_parser<http::string_body> parser;
      // Without a limit of our own, Beast's default for response bodies would apply. A larger
      // answer fails the read and is reported like any other failed exchange.
      parser.body_limit(maxResponse_);
      parser.header_limit(64 * 1024);
      if (!ec) {
        co_await http::async_read(*stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        ex.response = parser.release();
        // A connection the server wants closed is not kept; it closes when stream is destroyed on
        // return. Storing it would only make the next request fail first.
        if (ex.response.keep_alive()) {
          stream->expires_never();  // an armed deadline would close it in the pool
          put(std::move(stream));
        }
        co_return ex;
      }
      // A timeout is not retried, as the shared deadline has already passed. A failure on a fresh
      // connection is not retried either, because it says the server itself is at fault and not a
      // stale connection.
      if (reused && attempt == 0 && ec != beast::error::timeout) continue;
      ex.timedOut = ec == beast::error::timeout;
      ex.error = Error::New(ec.message());
      co_return ex;
    }
  }

 private:
  // Takes the most recently returned connection, which is the least likely to have been closed by
  // the server for idleness. Null means the pool is empty and the caller has to connect.
  std::unique_ptr<beast::tcp_stream> take() {
    if (idle_.empty()) return nullptr;
    auto s = std::move(idle_.back());
    idle_.pop_back();
    return s;
  }
  void put(std::unique_ptr<beast::tcp_stream> s) {
    // Above the limit s is simply destroyed, which closes the connection.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(s));
  }

  static constexpr size_t kMaxIdle = 512;
  asio::io_context& ioc_;
  Target target_;
  size_t maxResponse_;
  // Needs no lock: the pool belongs to one lane, and every take and put happens on that lane's
  // thread.
  std::vector<std::unique_ptr<beast::tcp_stream>> idle_;
};

// The request as it goes to a server: the client's headers without the
// hop-by-hop ones, and a body of our choosing.
Request upstreamRequest(const Request& client, http::verb method, std::string target,
                        std::string body, std::string_view remoteIP) {
  // 11 is Beast's notation for HTTP/1.1, used whatever version the client spoke, so that
  // connections to the server can be kept alive.
  Request up{method, target, 11};
  for (const auto& f : client) {
    const std::string_view name = f.name_string();
    // Host is set by Send from the target. Accept-Encoding is dropped so the client's wish for
    // compression isn't passed on, since the agent reads the answer's text. Expect has already
    // been answered by session.
    if (hopByHop(name) || beast::iequals(name, "host") || beast::iequals(name, "accept-encoding") ||
        beast::iequals(name, "expect")) {
      continue;
    }
    // insert, unlike set, keeps repeated headers as separate fields.
    up.insert(f.name_string(), f.value());
  }
  std::string forwarded(client["X-Forwarded-For"]);
  if (!forwarded.empty()) forwarded += ", ";
  forwarded += remoteIP;
  up.set("X-Forwarded-For", forwarded);
  up.keep_alive(true);
  up.body() = std::move(body);
  return up;
}

// The server's answer as it goes to the client, with a new body.
Response clientResponse(const Response& server, std::string body, unsigned version) {
  // Status and end-to-end headers stay the server's even when the body is new. Only headers are
  // read from server, so a caller may move its body into the second argument.
  Response res{server.result(), version};
  for (const auto& f : server) {
    if (hopByHop(f.name_string())) continue;
    res.insert(f.name_string(), f.value());
  }
  res.body() = std::move(body);
  return res;
}

// ---------------------------------------------------------------------------
// The server

// Each serving thread runs a lane of its own: an event loop, and the
// connections to the servers it uses. A client connection stays on the lane
// it was accepted into, so a lane's state is touched by its thread alone.
struct Lane {
  // ioc is declared first because the members after it hold references to it. It is also destroyed
  // last, and with it the frames of suspended coroutines; by then the pools are gone, so
  // destructors in those frames must not use them.
  Lane(const Target& egressTarget, const std::optional<Target>& passThroughTarget,
       size_t maxResponse)
      : egress(ioc, egressTarget, maxResponse) {
    if (passThroughTarget)
      passThrough = std::make_unique<Pool>(ioc, *passThroughTarget, maxResponse);
  }
  asio::io_context ioc{1};  // run by one thread
  // Keeps the event loop from ending when a lane has no connection at the moment. Without it run
  // would return at once on an idle lane and its thread would be lost.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  Pool egress;
  // Null when no pass-through URL is set; handle then answers 404.
  std::unique_ptr<Pool> passThrough;
};

// Owns the lanes, their threads and the listening socket. Expected order: Listen, then Start, then
// Stop, then destruction. After Start, Stop has to come before the destructor, since destroying a
// joinable std::thread ends the process.
class Server {
 public:
  Server(const Options& o, uintptr_t instance, int threads, const Target& egress,
         const std::optional<Target>& passThrough)
      : options_(o), instance_(instance) {
    for (int i = 0; i < threads; ++i) {
      lanes_.push_back(std::make_unique<Lane>(egress, passThrough, o.MaxResponseBytes));
    }
    // Only possible once the lanes exist, hence the optional. From Start on, the acceptor is used
    // on the first lane's thread alone.
    acceptor_.emplace(lanes_.front()->ioc);
  }

  Result<std::string> Listen() {
    beast::error_code ec;
    auto address = asio::ip::make_address(options_.ListenHost, ec);
    if (ec) return Error::New("listen: bad address \"" + options_.ListenHost + "\"");
    tcp::endpoint ep(address, options_.ListenPort);
    acceptor_->open(ep.protocol(), ec);
    // Has to be set before bind; it lets a restarted proxy take the port while old connections to
    // it are still in TIME_WAIT.
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Error::New("listen on " + options_.ListenHost + ":" +
                        std::to_string(options_.ListenPort) + ": " + ec.message());
    }
    const auto local = acceptor_->local_endpoint();
    const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                     : local.address().to_string();
    return host + ":" + std::to_string(local.port());
  }

  void Start() {
    // Queued before a thread runs, so it starts as soon as the first lane's loop does.
    asio::co_spawn(lanes_.front()->ioc, accept(), asio::detached);
    for (auto& lane : lanes_) threads_.emplace_back([this, l = lane.get()] { run(*l); });
  }

  // Stops accepting, lets what is in flight finish, then stops the threads.
  void Stop() {
    // Set before the wait, so sessions that finish a request from here on answer with keep-alive
    // off and close, and /healthz reports 503.
    draining_.store(true);
    // Posted instead of called, because the acceptor is in use on the first lane's thread. The
    // pending accept then fails, sees the closed acceptor and ends its loop.
    asio::post(lanes_.front()->ioc, [this] {
      beast::error_code ec;
      acceptor_->close(ec);
    });
    const auto deadline = Clock::now() + options_.DrainTimeout;
    // InFlight covers a request from the end of its headers until its answer is written. An idle
    // connection doesn't count, so it can't hold up the stop; it is cut when the loops stop.
    while (metrics_.InFlight.load() > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whatever is still suspended stays in its io_context and is destroyed with the lane, after
    // the threads have been joined.
    for (auto& lane : lanes_) lane->ioc.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  // A lane's event loop. With a busy-poll window the thread keeps looking
  // for events that long after the last one before it sleeps in the kernel:
  // where waking a sleeping thread takes tens of microseconds, that time
  // leaves every request, at the cost of CPU while traffic flows.
  void run(Lane& lane) {
    const auto window = options_.BusyPoll;
    if (window.count() == 0) {
      lane.ioc.run();
      return;
    }
    // With a window of 200us the thread polls without sleeping until 200us have passed without an
    // event, then blocks in run_one; the event that wakes it starts a new window.
    auto last = Clock::now();
    while (!lane.ioc.stopped()) {
      if (lane.ioc.poll() > 0) {
        last = Clock::now();
      } else if (Clock::now() - last >= window) {
        // Blocks until one handler has run. Because of the lane's work guard it returns 0 only
        // after stop.
        if (lane.ioc.run_one() == 0) break;  // stopped
        last = Clock::now();
      }
    }
  }

  // Hands connections to the lanes in turn: with 3 lanes they go to 0, 1, 2, 0 and so on. The loop
  // runs on the first lane, but the socket is created on the chosen lane's io_context, so all its
  // later events arrive there.
  asio::awaitable<void> accept() {
    size_t next = 0;
    for (;;) {
      Lane& lane = *lanes_[next];
      next = (next + 1) % lanes_.size();
      beast::error_code ec;
      tcp::socket socket =
          co_await acceptor_->async_accept(lane.ioc, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor_->is_open()) co_return;
        continue;  // out of descriptors and the like: the next accept may work
      }
      // Over the limit the client gets a closed connection and no HTTP answer. accept does not
      // wait for a free place, so the listen queue keeps moving.
      if (static_cast<size_t>(metrics_.Connections.load()) >= options_.MaxConnections) {
        socket.close(ec);
        continue;
      }
      asio::co_spawn(lane.ioc, session(lane, std::move(socket)), asio::detached);
    }
  }

  // Serves one client connection, a request at a time, until either side wants it closed, an error
  // occurs or the proxy drains. socket is taken by value because the coroutine outlives the call
  // in accept.
  asio::awaitable<void> session(Lane& lane, tcp::socket socket) {
    metrics_.Connections.fetch_add(1);
    // The destructor takes the count back on every way out, also when the frame is destroyed while
    // suspended.
    struct Count {
      std::atomic<int64_t>& n;
      ~Count() { n.fetch_sub(1); }
    } count{metrics_.Connections};
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // Kept when the peer has already gone and its address can't be read; a bad request or a failed
    // read then ends the session in the normal way.
    std::string remote = "0.0.0.0:0";
    std::string remoteIP = "0.0.0.0";
    if (auto ep = socket.remote_endpoint(ec); !ec) {
      remoteIP = ep.address().to_string();
      remote = (ep.address().is_v6() ? "[" + remoteIP + "]" : remoteIP) + ":" +
               std::to_string(ep.port());
    }
    beast::tcp_stream stream(std::move(socket));
    // Lives as long as the connection, not the request: bytes of a following request that arrived
    // with the current one stay here for the next parser.
    beast::flat_buffer buffer;
    buffer.reserve(kReadBuffer);  // a typical message in one read
    while (!draining_.load()) {
      // A parser handles one message only, so each request gets a new one. The headers are read on
      // their own first, which gives them a separate timeout and allows a refusal before the body
      // is sent.
      http::request_parser<http::string_body> parser;
      parser.header_limit(
          static_cast<uint32_t>(std::min<size_t>(options_.MaxHeaderBytes, UINT32_MAX)));
      parser.body_limit(options_.MaxRequestBytes);
      stream.expires_after(options_.HeaderTimeout);
      co_await http::async_read_header(stream, buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::header_limit) {
        co_await refuse(stream, 431, "request headers too large");
        break;
      }
      if (ec == http::error::body_limit) {  // by its Content-Length
        co_await refuse(stream, 413, "request body too large");
        break;
      }
      if (ec) break;  // closed, timed out or not HTTP: nothing to answer
      // Counted only from here, so waiting for the next request on an idle connection doesn't
      // delay Stop.
      metrics_.InFlight.fetch_add(1);
      struct Flight {
        std::atomic<int64_t>& n;
        ~Flight() { n.fetch_sub(1); }
      } flight{metrics_.InFlight};
      const auto& head = parser.get();
      // Refuses by the declared length before the client is told to continue. With the default
      // limit of 1048576, a Content-Length of 2000000 gets a 413 here. A chunked body has no
      // length and is caught while it is read, below.
      if (auto len = parser.content_length(); len && *len > options_.MaxRequestBytes) {
        co_await refuse(stream, 413, "request body too large");
        break;
      }
      // Such a client holds its body back until it sees this interim answer, so it has to be
      // written before the body is read.
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        stream.expires_after(options_.BodyTimeout);
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      stream.expires_after(options_.BodyTimeout);
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        co_await refuse(stream, 413, "request body too large");
        break;
      }
      if (ec) break;
      Request req = parser.release();
      Response res = co_await handle(lane, req, remote, remoteIP);
      // Overrides whatever the server's answer said: the client's wish decides, and a draining
      // proxy closes after this answer.
      res.keep_alive(req.keep_alive() && !draining_.load());
      // Writes the Content-Length that clientResponse and jsonResponse leave out; it must follow
      // the last change to the body.
      res.prepare_payload();
      stream.expires_after(options_.BodyTimeout);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) break;
    }
    // Ends our sending side, so the client sees a clean end after the last answer. An error here
    // changes nothing, as the session is over.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Answers a request whose body was not fully read. The connection can't be used again, because
  // the unread rest would be taken for the next request, so keep-alive is off and callers leave
  // their loop afterwards.
  asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned status, const char* message) {
    Response res = jsonResponse(status, errorBody(message), 11);
    res.keep_alive(false);
    res.prepare_payload();
    metrics_.Count(Outcome::BadRequest, status);
    beast::error_code ec;
    stream.expires_after(options_.BodyTimeout);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // A client still sending would see its connection reset before it reads
    // the answer: take what it still sends for a moment.
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> sink;
    size_t drained = 0;
    // The two seconds are set once for the whole loop, and the byte limit ends it too: with the
    // default settings, at 2097152 bytes. What is read is thrown away.
    while (!ec && drained < options_.MaxRequestBytes + (1 << 20)) {
      drained += co_await stream.async_read_some(asio::buffer(sink),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Chooses by path, and the order of the checks is the precedence: the GraphQL route comes first,
  // then /healthz and /metrics, the playground, and last the pass-through server. A GET for
  // /healthz is thus answered here even when a pass-through server has such a path.
  asio::awaitable<Response> handle(Lane& lane, Request& req, const std::string& remote,
                                   const std::string& remoteIP) {
    const std::string_view target = req.target();
    const std::string_view path = pathOf(target);
    const bool get = req.method() == http::verb::get;
    if (path == options_.GraphQLRoute) {
      // When the playground shares the GraphQL path, only a GET without a query parameter is the
      // IDE page and falls through to the check further down. A GET with one, and every other
      // method, is a GraphQL request.
      if (!(get && !options_.PlaygroundRoute.empty() && path == options_.PlaygroundRoute &&
            !QueryParameter(queryOf(target), "query"))) {
        co_return co_await graphql(lane, req, remote, remoteIP);
      }
    }
    if (get && path == "/healthz") {
      Response res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = draining_.load() ? "stopping\n" : "ok\n";
      if (draining_.load()) res.result(http::status::service_unavailable);
      co_return res;
    }
    if (get && path == "/metrics") {
      Response res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/plain; version=0.0.4");
      res.body() = metrics_.Render();
      co_return res;
    }
    if (get && !options_.PlaygroundRoute.empty() && path == options_.PlaygroundRoute) {
      // The IDE page the server serves on its GraphQL path.
      std::string up = lane.egress.target().Path;
      const std::string_view q = queryOf(target);
      if (!q.empty()) up += "?" + std::string(q);
      co_return co_await passOn(lane.egress, req, up, remoteIP);
    }
    if (lane.passThrough) {
      std::string prefix = lane.passThrough->target().Path;
      // Path is at least "/", and the request's target brings its own slash: prefix "/api/" and
      // target "/x?y=1" give "/api/x?y=1", while "/" becomes empty and leaves the target
      // unchanged.
      if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
      co_return co_await passOn(*lane.passThrough, req, prefix + std::string(target), remoteIP);
    }
    metrics_.Count(Outcome::NotFound, 404);
    Response res{http::status::not_found, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "404 page not found\n";
    co_return res;
  }

  // Relays a request without involving the agent. An error status from the server is passed on and
  // counted under that status; only a failed exchange becomes a 504 (timed out) or 502 here.
  // Playground requests come this way too, so they are counted as PassThrough.
  asio::awaitable<Response> passOn(Pool& pool, const Request& req, std::string target,
                                   const std::string& remoteIP) {
    Request up = upstreamRequest(req, req.method(), std::move(target), req.body(), remoteIP);
    Exchange ex = co_await pool.Send(up, options_.UpstreamTimeout);
    if (ex.error) {
      const unsigned status = ex.timedOut ? 504 : 502;
      metrics_.Count(Outcome::UpstreamError, status);
      co_return jsonResponse(status, errorBody("upstream: " + ex.error.Text()), req.version());
    }
    metrics_.Count(Outcome::PassThrough, ex.response.result_int());
    co_return clientResponse(ex.response, std::move(ex.response.body()), req.version());
  }

  // Reads the request, asks the agent, and either returns the agent's own answer or forwards to
  // the server and lets the agent process what comes back. The agent's calls are synchronous and
  // occupy the lane's thread while they run; only the exchange with the server suspends.
  asio::awaitable<Response> graphql(Lane& lane, Request& req, const std::string& remote,
                                    const std::string& remoteIP) {
    const unsigned version = req.version();
    auto bad = [&](unsigned status, const std::string& message) {
      metrics_.Count(Outcome::BadRequest, status);
      return jsonResponse(status, errorBody(message), version);
    };
    const bool get = req.method() == http::verb::get;
    // A placeholder, replaced by the POST or GET branch before it is read.
    Result<GraphQLRequest> read = Error::New("");
    if (req.method() == http::verb::post) {
      const std::string_view type = req[http::field::content_type];
      // Compares just the first 16 characters, the length of "application/json", so parameters may
      // follow, as in "application/json; charset=utf-8".
      if (type.size() < 16 || !beast::iequals(type.substr(0, 16), "application/json")) {
        co_return bad(415, "a GraphQL POST must have the Content-Type application/json");
      }
      read = ReadBody(req.body());
    } else if (get) {
      read = ReadQueryParameters(queryOf(req.target()));
    } else {
      Response res = bad(405, "GraphQL requests are GET or POST");
      res.set(http::field::allow, "GET, POST");
      co_return res;
    }
    if (!read) co_return bad(400, "cannot read the GraphQL request: " + read.error().Text());

    std::vector<HeaderField> headers;
    headers.reserve(16);
    for (const auto& f : req) headers.push_back({f.name_string(), f.value()});
    const std::string doc = HeaderDocument(*read, req[http::field::authorization], headers, remote);

    AgentBuffer out;
    AgentBuffer err;
    auto t0 = Clock::now();
    const uintptr_t handle = process_request(
        instance_, doc.data(), static_cast<int64_t>(doc.size()), read->Query.data(),
        static_cast<int64_t>(read->Query.size()), &out.data, &out.len, &err.data, &err.len);
    auto agentTime = Clock::now() - t0;
    // Handle 0 means there is nothing to forward and nothing to finish later. The answer is then
    // in out or, if that is unset, in err; both go out with status 200, with errors carried in the
    // body.
    if (handle == 0) {
      metrics_.Agent.Observe(agentTime);
      const Outcome outcome = out.set() ? Outcome::Introspection : Outcome::Block;
      metrics_.Count(outcome, 200);
      co_return jsonResponse(200, out.set() ? out.text() : err.text(), version);
    }
    // Created before the first suspension after process_request, so from here on a failed exchange
    // and a torn-down coroutine both finish the handle.
    PendingRequest pending(instance_, handle);

    // If the agent supplied a body, it goes out as a POST, even for a client's GET. Otherwise the
    // client's request keeps its form: a POST with its own body, or a GET with its query string
    // appended to the server's path.
    Request up =
        out.set() || !get
            ? upstreamRequest(req, http::verb::post, lane.egress.target().Path,
                              out.set() ? out.text() : std::move(req.body()), remoteIP)
            : upstreamRequest(req, http::verb::get,
                              lane.egress.target().Path + "?" + std::string(queryOf(req.target())),
                              std::string(), remoteIP);
    // A client's GET normally has no Content-Type, and a POST may carry parameters that no longer
    // fit the new body.
    if (out.set()) up.set(http::field::content_type, "application/json");
    const auto u0 = Clock::now();
    Exchange ex = co_await lane.egress.Send(up, options_.UpstreamTimeout);
    metrics_.Upstream.Observe(Clock::now() - u0);
    if (ex.error) {
      metrics_.Agent.Observe(agentTime);
      const unsigned status = ex.timedOut ? 504 : 502;
      metrics_.Count(Outcome::UpstreamError, status);
      co_return jsonResponse(status, errorBody("upstream: " + ex.error.Text()), version);
      // pending's destructor hands the request to ingest_query_data
    }
    AgentBuffer final;
    t0 = Clock::now();
    pending.Respond(ex.response.body(), final);
    // Adds to the time of process_request, so waiting for the server is left out: 0.3 ms before
    // and 0.2 ms after are observed once, as 0.5 ms.
    agentTime += Clock::now() - t0;
    metrics_.Agent.Observe(agentTime);
    metrics_.Count(Outcome::Forward, ex.response.result_int());
    // With final unset the server's own body is moved through unchanged. Status and headers come
    // from the server in both cases.
    co_return clientResponse(ex.response,
                             final.set() ? final.text() : std::move(ex.response.body()), version);
  }

  // Coroutines still suspended when the threads stop are destroyed with their
  // lane's io_context; what their frames refer to is declared before the
  // lanes, so it outlives them.
  const Options& options_;
  // Not owned: Serve creates the instance and disposes of it after this object is gone.
  uintptr_t instance_;
  std::atomic<bool> draining_{false};
  Metrics metrics_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::optional<tcp::acceptor> acceptor_;  // on the first lane
  std::vector<std::thread> threads_;
};

// GraphQL fragments can't be recursive, so TypeRef spells out its depth: eight levels of ofType.
// Each list or non-null marker uses one, so [T!]! needs three. The operation's name must match the
// operationName that LoadSchema sends.
constexpr const char* kIntrospectionQuery = R"(query IntrospectionQuery {
  __schema {
    queryType { name }
    mutationType { name }
    subscriptionType { name }
    types { ...FullType }
    directives { name description locations args { ...InputValue } }
  }
}
fragment FullType on __Type {
  kind name description
  fields(includeDeprecated: true) {
    name description args { ...InputValue } type { ...TypeRef } isDeprecated deprecationReason
  }
  inputFields { ...InputValue }
  interfaces { ...TypeRef }
  enumValues(includeDeprecated: true) { name description isDeprecated deprecationReason }
  possibleTypes { ...TypeRef }
}
fragment InputValue on __InputValue { name description type { ...TypeRef } defaultValue }
fragment TypeRef on __Type {
  kind name ofType { kind name ofType { kind name ofType { kind name ofType { kind name
  ofType { kind name ofType { kind name ofType { kind name ofType { kind name } } } } } } } }
})";

// Turns an introspection answer into SDL by way of a syntax tree, so the agent gets the same kind
// of text whether the schema came from a file or from the server.
Result<std::string> introspectionToSDL(std::string_view text) {
  auto data = gql::introspection::ParseData(text);
  if (!data) return data.error();
  gql::ast::Document doc;
  if (auto st = gql::introspection::ToDocument(*data, doc); !st) return st.error();
  return gql::Print(doc);
}

// One blocking exchange, for start-up.
Result<std::string> postOnce(const Target& t, const std::string& body,
                             std::chrono::milliseconds timeout) {
  // A private io_context, needed because this runs before any lane exists; the calls below block
  // the calling thread.
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(t.Host, t.Port, ec);
  if (ec) return Error::New(ec.message());
  stream.expires_after(timeout);
  stream.connect(endpoints, ec);
  if (ec) return Error::New(ec.message());
  Request req{http::verb::post, t.Path, 11};
  req.set(http::field::host, t.HostHeader);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(stream.socket(), req, ec);
  if (ec) return Error::New(ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 256 MiB. Beast's default of 8 MiB for responses could be too little for the introspection of a
  // large schema.
  parser.body_limit(256 << 20);
  http::read(stream.socket(), buffer, parser, ec);
  if (ec) return Error::New(ec.message());
  // Redirects are not followed and count as a failure like any other status. LoadSchema tries
  // again after each of these errors.
  if (parser.get().result_int() != 200) {
    return Error::New("status " + std::to_string(parser.get().result_int()));
  }
  return parser.release().body();
}

}  // namespace

// Goes through the table in order and stops at the first bad value; settings read before it stay
// applied.
Result<void> FromEnvironment(Options& options) {
  for (const auto& s : kSettings) {
    if (s.env == nullptr) continue;
    const char* v = std::getenv((std::string("TARVO_") + s.env).c_str());
    // A variable that is set but empty counts as unset and leaves the option's present value
    // alone.
    if (v == nullptr || *v == '\0') continue;
    if (auto st = apply(options, s.env, v); !st) {
      return Error::Wrap(std::string("TARVO_") + s.env, st.error());
    }
  }
  return {};
}

// Applies right away, so of two calls for the same option the later one wins; flags override the
// environment only if they are applied after FromEnvironment.
Result<void> ApplyFlag(Options& options, const std::string& flag, const std::string& value) {
  for (const auto& s : kSettings) {
    if (s.flag != nullptr && flag == s.flag) {
      // Passes the environment name on where there is one, so both sources share a branch in
      // apply. --listen has none and is passed as the flag itself.
      return apply(options, s.env != nullptr && flag != "--listen" ? s.env : flag, value);
    }
  }
  return Error::New("unknown flag " + flag);
}

std::string Help() {
  std::string out =
      "Puts the agent in front of a GraphQL server: GraphQL requests on the route are checked,\n"
      "forwarded and their answers processed; every other path goes to the pass-through server.\n"
      "GET /healthz and GET /metrics (Prometheus) are answered by the proxy. SIGTERM stops it\n"
      "gracefully. When ready it prints {\"listen\": \"HOST:PORT\"}.\n\nsettings (flag, "
      "environment):\n";
  // A row prints whichever names it has: "--egress TARVO_EGRESS_URL", or just "TARVO_LISTEN_PORT",
  // with the help text on the next line.
  for (const auto& s : kSettings) {
    std::string names = s.flag ? std::string(s.flag) + " " : std::string();
    if (s.env) names += std::string("TARVO_") + s.env;
    out += "  " + names + "\n      " + s.help + "\n";
  }
  return out;
}

Result<std::string> LoadSchema(const Options& options) {
  if (!options.SchemaPath.empty()) {
    std::ifstream in(options.SchemaPath, std::ios::binary);
    if (!in) return Error::New("cannot open schema " + options.SchemaPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t first = text.find_first_not_of(" \t\r\n");
    // JSON is recognised by its first character after white space, since SDL doesn't begin with a
    // brace. Anything else, an empty file included, is returned as it is without a check.
    if (first != std::string::npos && text[first] == '{') {
      auto sdl = introspectionToSDL(text);
      if (!sdl) return Error::Wrap("schema " + options.SchemaPath, sdl.error());
      return sdl;
    }
    return text;
  }
  auto target = parseURL(options.EgressURL, "the egress URL");
  if (!target) return target.error();
  std::string body = "{\"query\":";
  json::AppendQuoted(body, kIntrospectionQuery);
  body += ",\"operationName\":\"IntrospectionQuery\"}";
  const auto deadline = Clock::now() + options.StartupTimeout;
  auto wait = std::chrono::milliseconds(50);
  // Repeats until the server answers, as it may be starting up at the same time. Only a failed
  // exchange or a status other than 200 is tried again; an answer that isn't a usable
  // introspection result ends the start at once, because waiting wouldn't change it.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Rounding down can make left 0 near the deadline, so at least 1 ms is passed on.
    auto answer = postOnce(*target, body, std::max(left, std::chrono::milliseconds(1)));
    if (answer) {
      auto sdl = introspectionToSDL(*answer);
      if (!sdl) return Error::Wrap("the server's introspection answer", sdl.error());
      return sdl;
    }
    // Gives up early if the pause alone would reach the deadline, and reports the latest failure
    // as the reason.
    if (Clock::now() + wait >= deadline) {
      return Error::Wrap("introspecting " + options.EgressURL, answer.error());
    }
    std::this_thread::sleep_for(wait);
    // The pauses run 50, 100, 200, 400, 800 and then 1000 ms each time.
    wait = std::min(wait * 2, std::chrono::milliseconds(1000));
  }
}

// Blocks for the proxy's whole life: it creates the agent, listens, reports the address through
// ready, waits in waitForStop and then takes everything down in reverse. options must outlive the
// call, as the server keeps a reference to it.
Result<void> Serve(const Options& options, const std::string& schema,
                   const std::function<void(const std::string&)>& ready,
                   const std::function<void()>& waitForStop) {
  auto egress = parseURL(options.EgressURL, "the egress URL");
  if (!egress) return egress.error();
  std::optional<Target> passThrough;
  if (!options.PassThroughURL.empty()) {
    TARVO_TRY_ASSIGN(passThrough, parseURL(options.PassThroughURL, "the pass-through URL"));
  }
  if (options.ServiceToken.empty()) return Error::New("no service token (TARVO_SERVICE_TOKEN)");

  CreateConfig config{};
  config.debug = options.Debug ? 1 : 0;
  // The control plane's address isn't passed here, since the agent reads it from the environment
  // itself.
  config.service = nullptr;
  config.token = options.ServiceToken.c_str();
  config.schema = schema.c_str();
  const uintptr_t instance = create(&config);
  if (instance == 0) {
    // The text belongs to the agent, so it is copied into a string before it is given back.
    char* e = check_lasterror();
    std::string text = e ? e : "";
    disposeMemory(e);
    return Error::New("the agent did not start: " + text);
  }
  // hardware_concurrency may return 0 when the count is unknown; at least one lane is needed,
  // because accept runs on the first.
  const int threads = options.Threads > 0
                          ? options.Threads
                          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto server = std::make_unique<Server>(options, instance, threads, *egress, passThrough);
  auto listening = server->Listen();
  if (!listening) {
    // The same order as at the end: the server refers to the instance, so it goes first.
    server.reset();
    disposeHandle(instance);
    return listening.error();
  }
  server->Start();
  std::string line = "{\"listen\": ";
  json::AppendQuoted(line, *listening);
  line += "}";
  // Called only after the socket is bound and the threads are started, so whoever reads the line
  // can connect at once.
  ready(line);
  waitForStop();
  server->Stop();
  // Destroys the lanes and any coroutines left after the drain, whose unfinished requests are
  // handed to the agent at this point. Doing it before the pause below lets those records be sent
  // too, and it has to precede disposeHandle.
  server.reset();
  // Records of the last requests are still on their way to the control plane.
  std::this_thread::sleep_for(options.FlushWait);
  disposeHandle(instance);
  return {};
}

}  // namespace tarvo::proxy
