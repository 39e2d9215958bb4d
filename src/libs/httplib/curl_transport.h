// The transport that does real HTTP over libcurl.
#pragma once

#include <chrono>
#include <memory>

#include "libs/httplib/transport.h"

namespace tarvo::http {

class CurlTransport : public Transport {
 public:
  struct Options {
    // Longest wait for a connection to open; 0 leaves libcurl's own limit of
    // 300 seconds. Keeps an unreachable server from holding a request that has
    // no deadline for minutes.
    std::chrono::milliseconds connectTimeout{30000};
    // Idle handles kept for reuse; each keeps its open connections.
    size_t maxIdleHandles = 16;
  };

  CurlTransport();
  explicit CurlTransport(Options options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> RoundTrip(const Request& request) override;

 private:
  struct Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tarvo::http
