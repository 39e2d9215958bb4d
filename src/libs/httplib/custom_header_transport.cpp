/*
 * Forwards a copy of each request with the configured headers appended, leaving the caller's own
 * request unchanged. Results and errors come back as they are.
 */
#include "libs/httplib/custom_header_transport.h"

namespace tarvo::http {

CustomHeaderTransport::CustomHeaderTransport(std::shared_ptr<Transport> T,
                                             std::map<std::string, std::string> headers)
    : T(T ? std::move(T) : DefaultTransport()), headers(std::move(headers)) {}

Result<Response> CustomHeaderTransport::RoundTrip(const Request& request) {
  Request copy = request;
  for (const auto& [name, value] : headers) copy.header.Add(name, value);
  return T->RoundTrip(copy);
}

}  // namespace tarvo::http
