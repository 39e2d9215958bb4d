/*
 * Applies the client's time limit to a request, sends it through the transport and labels a
 * failure with the method and the redacted URL. Successful results pass through untouched,
 * whatever their status.
 */
#include "libs/httplib/client.h"

namespace tarvo::http {

Client::Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout)
    : transport_(transport ? std::move(transport) : DefaultTransport()), timeout_(timeout) {}

Result<Response> Client::Do(Request request) const {
  if (timeout_ > std::chrono::nanoseconds::zero()) {
    auto limit = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_);
    // The earlier deadline wins: a 30 s limit shortens a caller's 60 s deadline but leaves one of
    // 5 s alone.
    if (!request.deadline || limit < *request.deadline) request.deadline = limit;
  }
  Result<Response> result = transport_->RoundTrip(request);
  if (result.ok()) return result;
  const std::string& method = request.method.empty() ? std::string("GET") : request.method;
  return Error::Wrap(method + " " + RedactURL(request.url), result.error());
}

std::string RedactURL(std::string_view url) {
  size_t end = url.find_first_of("?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  std::string out(url);
  // Drop "user:password@" from the authority.
  size_t scheme = out.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = out.find('/', start);
  size_t at = out.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
  return out;
}

}  // namespace tarvo::http
