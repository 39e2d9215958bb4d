/*
 * Performs blocking HTTP exchanges over libcurl on the calling thread. RoundTrip checks the
 * request, turns its headers into a libcurl list, borrows a handle pair from the pool and drives
 * it until the transfer ends or a stop is requested. Meanwhile the callbacks fill an Exchange on
 * RoundTrip's stack. The outcome becomes a response or an error before the pair goes back, because
 * release resets or destroys it and another thread may then take it.
 */
#include "libs/httplib/curl_transport.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <vector>

#include "libs/httplib/http_errors.h"

namespace tarvo::http {
namespace {

// Global setup has to precede the first easy handle, and concurrent constructors must not run it
// twice. Later calls return at once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An easy handle runs inside its own multi handle so that a wait can be woken
// at once by a stop request; the multi handle also owns the connection cache,
// which is why the two are pooled together.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Either pointer may be null, which lets acquire clean up a pair that was only half created.
void destroy(Handle h) {
  if (h.easy) curl_easy_cleanup(h.easy);
  if (h.multi) curl_multi_cleanup(h.multi);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Exchange {
  Response response;
  // Name of the latest header line, kept so that a folded continuation can find the value it
  // extends.
  std::string lastName;
};

// libcurl passes one header line per call, without a terminating NUL, hence the explicit length.
// Returning anything but n would abort the transfer, so ignored lines return n as well.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: headers of an interim response (100 Continue) or of
    // an earlier hop are dropped so that only the final response's remain.
    ex->response.header = Header();
    ex->lastName.clear();
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation line belongs to the previous header.
    std::string_view more = trim(line);
    if (!ex->lastName.empty() && !more.empty()) {
      // This is a copy, so it survives the Del below. Values cannot be edited in place; they are
      // removed and added again in the same order. "X-A: one" followed by " two" ends as "one
      // two".
      auto values = ex->response.header.Values(ex->lastName);
      if (!values.empty()) {
        values.back().append(" ").append(more);
        ex->response.header.Del(ex->lastName);
        for (auto& v : values) ex->response.header.Add(ex->lastName, std::move(v));
      }
    }
    return n;
  }
  size_t colon = line.find(':');
  // The blank line that closes the header block has no colon and ends here.
  if (colon == std::string_view::npos || colon == 0) return n;
  ex->lastName = std::string(line.substr(0, colon));
  ex->response.header.Add(ex->lastName, std::string(trim(line.substr(colon + 1))));
  return n;
}

// Called repeatedly as data arrives, so chunks are appended. The returned count must equal the
// size received or libcurl reports a write error.
size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  static_cast<Exchange*>(userdata)->response.body.append(data, size * count);
  return size * count;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    // libcurl copies the string, so a temporary line is fine. A null result leaves the existing
    // list intact, so list is overwritten only on success and the destructor can still free it.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// The failure as an error whose text ends in the sentinel's words, with the
// detail that adds to them (and nothing that merely repeats them) before it.
Error failure(CURL* easy, CURLcode code, const char* errbuf) {
  // The error buffer holds the more specific text, but libcurl may leave it empty; the generic
  // text for the code then stands in.
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrCouldNotResolve;
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno == 0) return ErrCouldNotConnect;
      std::string reason = std::generic_category().message(static_cast<int>(osErrno));
      // Lower-cases the system's wording to suit the middle of an error text: "Connection refused"
      // becomes "connection refused".
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
      return Error::Wrap(reason, ErrCouldNotConnect);
    }
    // Reached for the connect timeout as well as the overall one, so the elapsed time is reported
    // instead of a configured limit. 1234567 µs reads as "1234 ms".
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t us = 0;
      curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &us);
      return Error::Wrap("no complete response after " + std::to_string(us / 1000) + " ms",
                         ErrTimeout);
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Error::Wrap(detail, ErrConnectionLost);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::Wrap(detail, ErrInvalidRequest);
    default:
      return Error::New(detail);
  }
}

// Headers whose values libcurl derives from the request itself; a stale copy
// in the header map would contradict the body actually sent.
bool framingHeader(const std::string& name) {
  // Exact comparison suffices because Header stores well-formed names in canonical form.
  return name == "Content-Length" || name == "Transfer-Encoding";
}

// Fails on the first bad name or value; lines already appended stay in out and are freed by its
// owner. Names are checked before the framing test.
Result<void> buildHeaders(const Request& request, Slist& out) {
  for (const auto& [name, values] : request.header) {
    if (!ValidHeaderName(name)) {
      return Error::Wrap("header name \"" + name + "\"", ErrInvalidRequest);
    }
    if (framingHeader(name)) continue;
    for (const auto& value : values) {
      if (!ValidHeaderValue(value)) {
        return Error::Wrap("value of header " + name, ErrInvalidRequest);
      }
      // "Name;" is how libcurl is told to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!out.append(line)) return Error::New("out of memory");
    }
  }
  // A Connection header set by the caller takes precedence over the close flag.
  if (request.close && !request.header.Has("Connection")) {
    if (!out.append("Connection: close")) return Error::New("out of memory");
  }
  // Switch off what libcurl would add on its own, so the server sees the
  // request the caller built.
  for (const char* name : {"Content-Type", "Accept", "Expect"}) {
    if (!request.header.Has(name)) {
      // A name with a colon and nothing after it tells libcurl to omit that header, unlike the
      // "Name;" form above.
      if (!out.append(std::string(name) + ":")) return Error::New("out of memory");
    }
  }
  return {};
}

}  // namespace

struct CurlTransport::Pool {
  std::mutex mu;
  std::vector<Handle> idle;

  ~Pool() {
    for (Handle h : idle) destroy(h);
  }

  Handle acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The most recently released pair goes first, as its connections are the likeliest to be
        // still open.
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handle h{curl_easy_init(), curl_multi_init()};
    // Callers get both handles or neither, so testing easy alone is enough.
    if (!h.easy || !h.multi) {
      destroy(h);
      return {};
    }
    return h;
  }

  void release(Handle h, bool reuse, size_t maxIdle) {
    if (reuse) {
      // Clears the options, which still point at the finished call's buffers and header list, but
      // keeps live connections. It happens before the pair becomes visible to other threads.
      curl_easy_reset(h.easy);
      std::lock_guard lock(mu);
      if (idle.size() < maxIdle) {
        idle.push_back(h);
        return;
      }
    }
    // Reached when reuse is ruled out or the pool is full; the lock has been released by then.
    destroy(h);
  }
};

CurlTransport::CurlTransport() : CurlTransport(Options{}) {}

CurlTransport::CurlTransport(Options options) : options_(options), pool_(std::make_unique<Pool>()) {
  globalInit();
}

CurlTransport::~CurlTransport() = default;

Result<Response> CurlTransport::RoundTrip(const Request& request) {
  using Clock = std::chrono::steady_clock;
  const std::string method = request.method.empty() ? "GET" : request.method;
  // The method goes onto the request line, so it must be a token: a space or line break would
  // change the request.
  if (!ValidHeaderName(method)) return Error::Wrap("method " + method, ErrInvalidRequest);
  if (request.stop.stop_requested()) return ErrCanceled;

  long timeoutMs = 0;
  if (request.deadline) {
    // Rounds up because libcurl takes 0 as no limit: 0.3 ms left becomes 1 ms, not an unlimited
    // wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - Clock::now());
    if (left.count() <= 0) return ErrTimeout;
    timeoutMs = static_cast<long>(left.count());
  }

  // libcurl keeps a pointer to this list without copying it, so it must live until the transfer is
  // over.
  Slist headers;
  TARVO_TRY(buildHeaders(request, headers));

  Handle h = pool_->acquire();
  if (!h.easy) return Error::New("cannot create an HTTP handle");

  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.easy;
  // Keeps libcurl from using signals for timeouts, which would be unsuitable in a multithreaded
  // process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; a 302 reaches the caller as an ordinary response.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (request.close) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.Body().empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (!request.Body().empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    const std::string_view body = request.Body();
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // The body is not copied either; the bytes must stay valid until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    // Replaces only the verb, so PUT, or a GET with a body, is sent by the POST machinery under
    // its own name.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  if (code != CURLE_OK) {
    pool_->release(h, true, options_.maxIdleHandles);
    return Error::Wrap(curl_easy_strerror(code), ErrInvalidRequest);
  }

  bool canceled = false;
  CURLMcode mc = curl_multi_add_handle(h.multi, e);
  if (mc == CURLM_OK) {
    // If a stop has already been requested, the callback runs right here. A wake-up sent before
    // the poll is not lost: the next poll returns at once.
    std::stop_callback wake(request.stop, [multi = h.multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (mc == CURLM_OK) {
      mc = curl_multi_perform(h.multi, &running);
      // Completion is tested before the stop request, so an exchange that has finished is not
      // reported as canceled.
      if (mc != CURLM_OK || running == 0) break;
      if (request.stop.stop_requested()) {
        canceled = true;
        break;
      }
      // Returns early on socket activity, libcurl's own timers or a wake-up; 1000 ms is just the
      // upper bound.
      mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    }
    // Leaving this scope waits for a wake-up running on another thread.
  }
  if (mc == CURLM_OK && !canceled) {
    code = CURLE_OK;
    bool done = false;
    int left = 0;
    // The multi calls report only their own errors; the transfer's result arrives as a message. It
    // must be read before the easy handle is removed, which invalidates messages.
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        code = msg->data.result;
        done = true;
      }
    }
    if (!done) code = CURLE_FAILED_INIT;
  }
  curl_multi_remove_handle(h.multi, e);

  if (canceled || mc != CURLM_OK) {
    // The connection is mid-exchange; it must not serve another request.
    pool_->release(h, false, options_.maxIdleHandles);
    if (canceled) return ErrCanceled;
    return Error::New(curl_multi_strerror(mc));
  }
  if (code != CURLE_OK) {
    // Must precede release, since failure queries the handle for the errno and elapsed time.
    Error err = failure(e, code, errbuf);
    pool_->release(h, true, options_.maxIdleHandles);
    return err;
  }
  // Any status counts as success here, 404 and 500 included.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  ex.response.statusCode = static_cast<int>(status);
  pool_->release(h, true, options_.maxIdleHandles);
  return std::move(ex.response);
}

std::shared_ptr<Transport> DefaultTransport() {
  // Never destroyed: requests on background threads may outlive static
  // destruction at process exit.
  static auto* transport = new std::shared_ptr<Transport>(std::make_shared<CurlTransport>());
  return *transport;
}

}  // namespace tarvo::http
