// The only file that compiles the networking library: every operation runs on
// the connection's own I/O thread and the calling thread waits for it, so a
// time limit is a timer that tears the socket down.
#include "libs/websocket/websocket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "libs/websocket/tls.h"

namespace tarvo::websocket {

// Drives one Boost.Beast client stream, plain or TLS, behind blocking calls. Dial parses the URL,
// then resolves, connects, shakes hands over TLS if asked and upgrades to a websocket, all against
// one shared deadline. Dial's steps and the later reads, writes and closes go through Impl::run,
// which posts the work, blocks on an OpState and hands back an error code for mapError to turn
// into one of the sentinels below. Abort may cut in from another thread: it sets a flag that stops
// steps not yet started and closes the socket under the one in progress.
const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrTimeout = Error::Sentinel("i/o timeout");
const Error ErrClosed = Error::Sentinel("use of closed connection");
const Error ErrReadLimit = Error::Sentinel("read limit exceeded");
const Error ErrSubprotocol = Error::Sentinel("server did not choose the requested subprotocol");
const Error ErrBadURL = Error::Sentinel("bad websocket url");

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;

// The marker under every close error; the code is in the message above it.
const Error errPeerClose = Error::Sentinel("close frame received");
// NewCloseError writes this prefix and CloseCode looks for it, so the two must agree. The trailing
// space puts the first digit of the code right after it.
constexpr std::string_view kClosePrefix = "websocket: close ";

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7F may have, hence
  // the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Timer durations beyond this are taken as "no limit" (and cannot overflow).
constexpr std::chrono::nanoseconds kNoLimit = std::chrono::hours(24 * 365);

// 30 s stays 30 s, while 0, a negative span and 400 days all become 365 days.
std::chrono::nanoseconds effective(std::chrono::nanoseconds t) {
  return t <= std::chrono::nanoseconds::zero() || t > kNoLimit ? kNoLimit : t;
}

}  // namespace

Error NewCloseError(int code, std::string_view reason) {
  std::string msg(kClosePrefix);
  msg += std::to_string(code);
  if (!reason.empty()) {
    msg += " (";
    msg += reason;
    msg += ")";
  }
  // Text: "websocket: close 1001 (reason): close frame received".
  return Error::Wrap(std::move(msg), errPeerClose);
}

// Walks from the outermost error down its causes and parses the first message that starts with the
// prefix: "websocket: close 1001 (bye)" gives 1001, since from_chars stops at the space. The
// errPeerClose test comes first, so similar text in an unrelated error gives no code.
std::optional<int> CloseCode(const Error& err) {
  if (!err.Is(errPeerClose)) return std::nullopt;
  for (Error e = err; e; e = e.Cause()) {
    const std::string& m = e.Message();
    if (m.rfind(kClosePrefix, 0) != 0) continue;
    int code = 0;
    const char* b = m.data() + kClosePrefix.size();
    auto [p, ec] = std::from_chars(b, m.data() + m.size(), code);
    if (ec == std::errc() && p != b) return code;
  }
  return std::nullopt;
}

Result<Endpoint> ParseURL(std::string_view url) {
  Endpoint ep;
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Error::Wrap("missing scheme", ErrBadURL);
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "ws" || scheme == "http") {
    ep.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    ep.tls = true;
  } else {
    return Error::Wrap("unsupported scheme \"" + scheme + "\"", ErrBadURL);
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t authEnd = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, authEnd);
  std::string_view path = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (auth.find('@') != std::string_view::npos) {
    return Error::Wrap("credentials in the url are not supported", ErrBadURL);
  }
  std::string_view portText;
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return Error::Wrap("bad IPv6 host", ErrBadURL);
    // The brackets are dropped here and put back for the Host header: in "[::1]" close is 4, so
    // three characters are kept.
    ep.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::Wrap("bad host", ErrBadURL);
      portText = after.substr(1);
    }
  } else {
    const size_t colon = auth.rfind(':');
    // Without a colon, npos makes substr take the whole authority as the host.
    ep.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) portText = auth.substr(colon + 1);
  }
  if (ep.host.empty()) return Error::Wrap("missing host", ErrBadURL);
  const char* defaultPort = ep.tls ? "443" : "80";
  if (portText.empty()) {
    ep.port = defaultPort;
  } else {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The pointer test refuses trailing text such as "80x", which from_chars alone would read as
    // 80.
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) {
      return Error::Wrap("bad port", ErrBadURL);
    }
    // Rewriting the number removes leading zeros, so "0443" becomes "443" and still matches the
    // default port below.
    ep.port = std::to_string(port);
  }
  const size_t hash = path.find('#');
  if (hash != std::string_view::npos) path = path.substr(0, hash);
  // A query may follow the host directly: "?x=1" becomes "/?x=1", and an empty path becomes "/".
  if (path.empty() || path.front() != '/') {
    ep.target = "/" + std::string(path);
  } else {
    ep.target = std::string(path);
  }
  const bool v6 = ep.host.find(':') != std::string::npos;
  ep.hostHeader = v6 ? "[" + ep.host + "]" : ep.host;
  // The port is named only when it is not the scheme's own: wss with 443 gives "h", ws with 443
  // gives "h:443".
  if (ep.port != defaultPort) ep.hostHeader += ":" + ep.port;
  return ep;
}

// The state behind a Conn: one io_context, the one thread that runs it, and either plain or
// secure, never both. Once an operation may be pending, the stream and socket are touched only
// from handlers on that thread; other threads post to it.
struct Conn::Impl {
  using Plain = bws::stream<tcp::socket>;
  using Secure = bws::stream<net::ssl::stream<tcp::socket>>;
  using Done = std::function<void(beast::error_code)>;

  // The work guard keeps ioc.run() from returning while nothing is pending. The thread starts
  // last, when the stream it will serve exists.
  explicit Impl(bool useTls) : work(net::make_work_guard(ioc)), resolver(ioc), tls(useTls) {
    if (tls) {
      // Only wss needs TLS: a plain connection never touches the TLS library.
      sslCtx.emplace(net::ssl::context::tls_client);
      secure = std::make_unique<Secure>(ioc, *sslCtx);
    } else {
      plain = std::make_unique<Plain>(ioc);
    }
    thread = std::thread([this] { ioc.run(); });
  }

  // The order matters: Abort makes a pending operation complete, dropping the guard lets ioc.run()
  // return once the handlers are done, and only then can join succeed. It must run on another
  // thread than the I/O thread, which cannot join itself.
  ~Impl() {
    Abort();
    work.reset();
    thread.join();
  }

  tcp::socket& socket() {
    return tls ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
  }

  // The two stream types are unrelated, so f has to be a generic lambda that compiles for both.
  template <class F>
  void withWs(F&& f) {
    if (tls) {
      f(*secure);
    } else {
      f(*plain);
    }
  }

  // On the I/O thread.
  void closeSocket() {
    // Errors are ignored, so closing twice or before the socket was opened does no harm. The
    // resolver is cancelled as well because a dial in its first step has no open socket yet.
    beast::error_code ec;
    resolver.cancel();
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  void Abort() {
    // The flag is set before the close is posted. The other way round, a step could run between
    // the two, find the flag clear and start on a socket already closed.
    aborted.store(true);
    net::post(ioc, [this] { closeSocket(); });
  }

  // The meeting point of the blocked caller, the timer and the completion handler. mu guards the
  // other fields.
  struct OpState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool timedOut = false;
    beast::error_code ec;

    void Finish(beast::error_code e) {
      {
        std::lock_guard lock(mu);
        done = true;
        ec = e;
      }
      cv.notify_all();
    }
  };

  // Starts an operation on the I/O thread (start receives the completion) and
  // waits for it; when the time limit passes first, the socket is closed so
  // the operation completes at once.
  beast::error_code run(std::chrono::nanoseconds timeout, bool& timedOut,
                        std::function<void(Done)> start) {
    // Shared, because the timer's cancelled handler may still run after the caller has returned.
    auto st = std::make_shared<OpState>();
    net::post(ioc, [this, st, timeout, start = std::move(start)] {
      // An abort that came before this step has nothing of it to close: the
      // step ends here, so a dial stopped between two steps does not go on.
      if (aborted.load()) {
        // The caller is already waiting on st, so leaving without Finish would block it for ever.
        st->Finish(net::error::operation_aborted);
        return;
      }
      // The completion handler holds a reference to the timer. As a local it would be destroyed at
      // the end of this step, which would cancel the wait.
      auto timer = std::make_shared<net::steady_timer>(ioc);
      timer->expires_after(effective(timeout));
      timer->async_wait([this, st](beast::error_code ec) {
        if (ec) return;
        {
          std::lock_guard lock(st->mu);
          // The timer can expire just as the operation completes, with its handler already queued.
          // Checking done keeps that late handler from closing a healthy connection.
          if (st->done) return;
          // Recorded before the socket is closed, so the completion that the closing causes is
          // reported as a timeout.
          st->timedOut = true;
        }
        closeSocket();
      });
      start([st, timer](beast::error_code ec) {
        timer->cancel();
        st->Finish(ec);
      });
    });
    std::unique_lock lock(st->mu);
    // Since the caller stays here until completion, start may capture its locals by reference. For
    // the same reason run must not be called on the I/O thread, which would wait for itself.
    st->cv.wait(lock, [&] { return st->done; });
    timedOut = st->timedOut;
    return st->ec;
  }

  // The order of the tests decides the result. A timeout closes the socket, so the operation
  // usually ends as operation_aborted, and without the first test it would read as ErrClosed.
  Error mapError(const beast::error_code& ec, bool timedOut, const std::string& op) {
    if (timedOut) return Error::Wrap(op, ErrTimeout);
    if (ec == net::error::eof || ec == beast::http::error::end_of_stream ||
        ec == net::ssl::error::stream_truncated) {
      return Error::Wrap(op, ErrEOF);
    }
    if (ec == bws::error::message_too_big || ec == beast::http::error::buffer_overflow) {
      return Error::Wrap(op, ErrReadLimit);
    }
    // The flag is tested too, because an operation on a socket closed by this side can fail with
    // other codes than operation_aborted.
    if (aborted.load() || ec == net::error::operation_aborted) return Error::Wrap(op, ErrClosed);
    return Error::New(op + ": " + ec.message());
  }

  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  tcp::resolver resolver;
  bool tls;
  // Declared before secure, so the stream is destroyed before the context it was made from.
  std::optional<net::ssl::context> sslCtx;
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Secure> secure;
  std::thread thread;
  std::atomic<bool> aborted{false};

  // Beast allows one read and one write at a time, side by side. Two mutexes keep a long Read from
  // holding up writers; Close takes writeMu.
  std::mutex readMu;
  std::mutex writeMu;
  beast::flat_buffer readBuf;  // I/O thread, one read at a time
  int closeCode = 0;           // the peer's close frame, set before a read completes
  std::string closeReason;
  std::string subprotocol;
};

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() = default;

// Needs no lock: the text is set in Dial before the Conn exists and does not change afterwards.
const std::string& Conn::Subprotocol() const { return impl_->subprotocol; }

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view url, const DialOptions& options) {
  auto ep = ParseURL(url);
  if (!ep) return ep.error();
  auto impl = std::make_shared<Impl>(ep->tls);
  // impl is moved into the Conn at the end, while the stop callback and the lambdas still need the
  // pointer. onStop is declared after impl, so on an early return it is unregistered before impl
  // goes away.
  Impl* i = impl.get();
  std::stop_callback onStop(options.stop, [i] { i->Abort(); });
  if (options.stop.stop_requested()) return Error::Wrap("dial", ErrClosed);

  const auto deadline = std::chrono::steady_clock::now() + effective(options.timeout);
  auto remaining = [&] {
    auto left = deadline - std::chrono::steady_clock::now();
    // At least 1 ns, because effective() reads zero or less as "no limit": a dial whose time is
    // used up would otherwise wait for a year.
    return std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(1));
  };
  bool timedOut = false;

  tcp::resolver::results_type endpoints;
  auto ec = i->run(remaining(), timedOut, [&](Impl::Done done) {
    i->resolver.async_resolve(ep->host, ep->port,
                              [&endpoints, done](beast::error_code e, auto results) {
                                endpoints = std::move(results);
                                done(e);
                              });
  });
  if (ec) return i->mapError(ec, timedOut, "resolve " + ep->host);

  ec = i->run(remaining(), timedOut, [&](Impl::Done done) {
    net::async_connect(i->socket(), endpoints,
                       [done](beast::error_code e, const tcp::endpoint&) { done(e); });
  });
  if (ec) return i->mapError(ec, timedOut, "dial tcp " + ep->hostHeader);

  if (ep->tls) {
    // The stream already exists, but it looks up certificates through its context, so those loaded
    // now still count. The verify mode was copied when the stream was made and is therefore set on
    // the stream itself.
    i->sslCtx->set_default_verify_paths();
    if (!options.caFile.empty()) {
      beast::error_code loadEc;
      i->sslCtx->load_verify_file(options.caFile, loadEc);
      if (loadEc) return Error::New("load CA file: " + loadEc.message());
    }
    auto& ssl = i->secure->next_layer();
    ssl.set_verify_mode(net::ssl::verify_peer);
    // Checking the chain alone would accept a valid certificate issued for another host; this also
    // matches it against the dialled name.
    ssl.set_verify_callback(net::ssl::host_name_verification(ep->host));
    beast::error_code addrEc;
    net::ip::make_address(ep->host, addrEc);
    // Server name indication is for names, never for address literals.
    if (addrEc && !SSL_set_tlsext_host_name(ssl.native_handle(), ep->host.c_str())) {
      return Error::New("tls: cannot set server name");
    }
    ec = i->run(remaining(), timedOut,
                [&](Impl::Done done) { ssl.async_handshake(net::ssl::stream_base::client, done); });
    if (ec) return i->mapError(ec, timedOut, "tls handshake");
  }

  std::string offered;
  for (const auto& p : options.subprotocols) {
    if (!offered.empty()) offered += ", ";
    offered += p;
  }
  bws::response_type res;
  ec = i->run(remaining(), timedOut, [&](Impl::Done done) {
    i->withWs([&](auto& ws) {
      ws.set_option(
          bws::stream_base::decorator([headers = options.headers, offered](bws::request_type& req) {
            req.set(beast::http::field::user_agent, "tarvo");
            if (!offered.empty()) req.set(beast::http::field::sec_websocket_protocol, offered);
            // insert adds a field where set would replace it, so a header name given twice is sent
            // twice.
            for (const auto& [k, v] : headers) req.insert(k, v);
          }));
      // Each message leaves as a single frame instead of being split at the write buffer's size.
      ws.auto_fragment(false);
      ws.async_handshake(res, ep->hostHeader, ep->target, done);
    });
  });
  if (ec) {
    // The server answered with something other than an upgrade, and res holds that answer, so its
    // status can be reported.
    if (ec == bws::error::upgrade_declined) {
      return Error::Format("websocket: bad handshake (status %d)", res.result_int());
    }
    return i->mapError(ec, timedOut, "websocket handshake");
  }
  if (!options.subprotocols.empty()) {
    // A missing header reads as "", which fails the search unless "" was itself offered.
    const std::string chosen(res[beast::http::field::sec_websocket_protocol]);
    if (std::find(options.subprotocols.begin(), options.subprotocols.end(), chosen) ==
        options.subprotocols.end()) {
      i->Abort();
      return Error::Wrap("websocket handshake: got \"" + chosen + "\"", ErrSubprotocol);
    }
    i->subprotocol = chosen;
  }
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

void Conn::SetReadLimit(int64_t bytes) {
  Impl* i = impl_.get();
  const uint64_t limit = bytes <= 0 ? 0 : static_cast<uint64_t>(bytes);
  // Returns without waiting. Handlers run in the order they are posted, so a Read that the same
  // thread makes afterwards already has the new limit.
  net::post(i->ioc, [i, limit] { i->withWs([&](auto& ws) { ws.read_message_max(limit); }); });
}

// The time limit starts inside run, so waiting for another reader to release readMu is not
// counted.
Result<std::string> Conn::Read(std::chrono::nanoseconds timeout) {
  Impl* i = impl_.get();
  std::lock_guard readLock(i->readMu);
  std::string out;
  bool timedOut = false;
  auto ec = i->run(timeout, timedOut, [i, &out](Impl::Done done) {
    i->withWs([&](auto& ws) {
      i->readBuf.clear();
      ws.async_read(i->readBuf, [i, &ws, &out, done](beast::error_code e, size_t) {
        if (!e) {
          out = beast::buffers_to_string(i->readBuf.data());
        } else if (e == bws::error::closed) {
          // The stream may be touched only on this thread, so the code and reason are copied out
          // before done wakes the caller.
          i->closeCode = ws.reason().code;
          i->closeReason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        }
        i->readBuf.clear();
        // clear keeps the memory, so after a message that grew the buffer beyond 65536 bytes the
        // allocation is given back instead of being held while idle.
        if (i->readBuf.capacity() > (1u << 16)) i->readBuf.shrink_to_fit();
        done(e);
      });
    });
  });
  if (ec == bws::error::closed && !timedOut) return NewCloseError(i->closeCode, i->closeReason);
  if (ec) return i->mapError(ec, timedOut, "read");
  return out;
}

// The text is not copied: the view has to stay valid until this returns, which is after the write
// has completed.
Status Conn::WriteText(std::string_view text, std::chrono::nanoseconds timeout) {
  Impl* i = impl_.get();
  std::lock_guard writeLock(i->writeMu);
  bool timedOut = false;
  auto ec = i->run(timeout, timedOut, [i, text](Impl::Done done) {
    i->withWs([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(text.data(), text.size()),
                     [done](beast::error_code e, size_t) { done(e); });
    });
  });
  if (ec) return i->mapError(ec, timedOut, "write");
  return {};
}

Status Conn::Close(int code, std::string_view reason, std::chrono::nanoseconds timeout) {
  Impl* i = impl_.get();
  std::lock_guard writeLock(i->writeMu);
  bws::close_reason cr(static_cast<uint16_t>(code));
  // Two of those bytes carry the code, which leaves 123 for the reason.
  const std::string_view kept = reason.substr(0, 123);  // a control frame holds 125 bytes
  cr.reason.assign(kept.data(), kept.size());
  bool timedOut = false;
  auto ec = i->run(timeout, timedOut, [i, &cr](Impl::Done done) {
    i->withWs([&](auto& ws) { ws.async_close(cr, done); });
  });
  Status st;
  if (ec) st = i->mapError(ec, timedOut, "close");
  // The connection is finished whether or not the handshake worked. The flag is set only now
  // because set earlier it would make run refuse the close itself and mapError report other
  // failures as ErrClosed.
  i->aborted.store(true);
  net::post(i->ioc, [i] { i->closeSocket(); });
  return st;
}

void Conn::Abort() { impl_->Abort(); }

void KeepTlsSetUp() {
  // The static is initialised on the first call only, and as a plain pointer it has no destructor
  // to run at exit.
  static auto* kept = new net::ssl::context(net::ssl::context::tls_client);
  (void)kept;
}

}  // namespace tarvo::websocket
