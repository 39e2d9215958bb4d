// A transport sends one request and returns the response it received. Any
// status code is a response, not an error; errors mean the exchange itself
// failed (see http_errors.h).
#pragma once

#include <memory>

#include "libs/errors/errors.h"
#include "libs/httplib/message.h"

namespace tarvo::http {

class Transport {
 public:
  virtual ~Transport() = default;
  // Safe to call from any number of threads at once.
  virtual Result<Response> RoundTrip(const Request& request) = 0;
};

// The process-wide transport over libcurl that clients use unless given another.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace tarvo::http
