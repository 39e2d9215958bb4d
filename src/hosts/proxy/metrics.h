// The proxy's counters, in the Prometheus text format for GET /metrics.
// Everything is a relaxed atomic: counting never takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace tarvo::proxy {

enum class Outcome : uint8_t {
  Forward,        // checked, forwarded, answered by the server
  Block,          // answered by the agent with its error document
  Introspection,  // answered by the agent from the schema
  BadRequest,     // not a GraphQL request the proxy could read
  UpstreamError,  // the server could not be reached or did not answer in time
  PassThrough,    // another path, passed to the pass-through server
  NotFound,       // another path, with no pass-through server
  kCount
};

const char* OutcomeName(Outcome o);

class Histogram {
 public:
  // Upper bounds in seconds.
  static constexpr std::array<double, 16> kBounds = {
      0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
      0.025,   0.05,   0.1,     0.25,   0.5,   1,      2.5,   10};
  void Observe(std::chrono::nanoseconds d);
  void Render(std::string& out, const char* name, const char* help) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sumNanos_{0};
};

class Metrics {
 public:
  void Count(Outcome outcome, unsigned status);
  std::string Render() const;

  Histogram Agent;     // the agent's part of a request: process_request and process_response
  Histogram Upstream;  // one exchange with the server
  std::atomic<int64_t> InFlight{0};
  std::atomic<int64_t> Connections{0};

 private:
  static constexpr unsigned kStatuses = 600;
  std::array<std::array<std::atomic<uint64_t>, kStatuses>, static_cast<size_t>(Outcome::kCount)>
      counts_{};
};

}  // namespace tarvo::proxy
