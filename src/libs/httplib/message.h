// One HTTP exchange: the request a transport sends and the response it got.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "libs/httplib/header.h"

namespace tarvo::http {

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // When not empty, sent instead of body: bytes the caller keeps alive until
  // the exchange returns, so a large buffer goes out without a copy.
  std::string_view bodyView;

  std::string_view Body() const { return bodyView.empty() ? std::string_view(body) : bodyView; }

  // The exchange gives up at this instant (a time-out error). The client sets
  // it from its time limit; an earlier deadline set by the caller stays.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A stop request ends the exchange promptly with a cancellation error. This
  // is how a request is bound to the lifetime of the task that sends it.
  std::stop_token stop;
  // Close the connection after the response instead of keeping it for reuse.
  bool close = false;
};

struct Response {
  int statusCode = 0;
  Header header;
  std::string body;
};

}  // namespace tarvo::http
