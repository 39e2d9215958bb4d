// The HTTP exchange a host hands to the agent: the client's request as the
// host received it, and the server's response on its way back. These are plain
// records; the agent may replace a request's body (the rewritten operation)
// and a response's body (masked, with the agent's errors and extension).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "libs/httplib/header.h"

namespace tarvo::jwtlib {
struct CustomClaims;
}

namespace tarvo::sidecar::httpmsg {

// What travels with one request besides its bytes: a cancellation signal and
// the instance's service token with its claims. Values are read-only once set.
struct Context {
  std::stop_token stop;
  // Present once ContextWithServiceToken has put them in.
  std::optional<std::string> serviceToken;
  std::shared_ptr<const jwtlib::CustomClaims> serviceClaims;

  bool Done() const { return stop.stop_requested(); }
};

// Query parameters in the order received, names and values percent-decoded
// ("+" is a space). A name may repeat.
class Values {
 public:
  using List = std::vector<std::pair<std::string, std::string>>;

  static Values Parse(std::string_view rawQuery);

  // The first value under name ("" when absent); names compare exactly.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value) {
    list_.emplace_back(std::move(name), std::move(value));
  }
  // The parameters written as a query string (percent-encoded).
  std::string Encode() const;
  const List& list() const { return list_; }

 private:
  List list_;
};

// Percent-decoding as in a URL query ("+" is a space); a malformed escape is
// kept as written.
std::string QueryUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);

struct Request {
  std::string Method = "GET";
  // The request target as received: path and optional "?query".
  std::string RequestURI = "/";
  http::Header Header;
  // The body; readers take it whole, so it can be read any number of times.
  std::string Body;
  int64_t ContentLength = 0;
  // "host:port" of the client; may be empty.
  std::string RemoteAddr;
  std::string Host;
  Context Ctx;

  // The query part of RequestURI (after the first "?"), not decoded.
  std::string_view RawQuery() const;
  Values Query() const { return Values::Parse(RawQuery()); }

  // The value of the first cookie of that name in the "Cookie" headers.
  std::optional<std::string> Cookie(std::string_view name) const;

  void SetBody(std::string body) {
    Body = std::move(body);
    ContentLength = static_cast<int64_t>(Body.size());
  }
};

struct Response {
  int StatusCode = 200;
  std::string Status = "OK";
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  // Absent when the host passes no header map.
  std::optional<http::Header> Header;
  std::string Body;
  int64_t ContentLength = 0;
  // The request this answers, when known.
  const Request* Req = nullptr;

  void SetBody(std::string body) {
    Body = std::move(body);
    ContentLength = static_cast<int64_t>(Body.size());
  }
};

}  // namespace tarvo::sidecar::httpmsg
