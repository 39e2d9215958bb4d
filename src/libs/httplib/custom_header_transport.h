// A transport that adds fixed headers to every request before handing it on.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "libs/httplib/transport.h"

namespace tarvo::http {

class CustomHeaderTransport : public Transport {
 public:
  // A null T selects DefaultTransport().
  CustomHeaderTransport(std::shared_ptr<Transport> T, std::map<std::string, std::string> headers);

  // Appends each configured header under its canonical name to a copy of the
  // request (a value already there stays beside it), then returns whatever T
  // returns.
  Result<Response> RoundTrip(const Request& request) override;

  // Immutable after construction, so any number of requests may share it.
  const std::shared_ptr<Transport> T;
  const std::map<std::string, std::string> headers;
};

}  // namespace tarvo::http
