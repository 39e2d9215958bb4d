// An HTTP client: a transport plus an overall time limit per request.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "libs/httplib/transport.h"

namespace tarvo::http {

class Client {
 public:
  // A null transport selects DefaultTransport(). A zero time limit sets none.
  explicit Client(std::shared_ptr<Transport> transport = nullptr,
                  std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());

  // Sends the request and returns the response whatever its status. A failed
  // exchange is an error whose text starts with the method and the URL (query
  // and credentials left out, since signed URLs carry secrets there) and which
  // wraps the transport's error, so Error::Is finds its sentinel.
  Result<Response> Do(Request request) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_;
};

// The URL as it may appear in logs and error texts: without user information,
// query and fragment.
std::string RedactURL(std::string_view url);

}  // namespace tarvo::http
