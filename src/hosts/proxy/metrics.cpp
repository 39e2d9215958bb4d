/*
 * Counts answered requests and request times, and turns them into the text a Prometheus scrape
 * reads. Metrics::Count and Histogram::Observe are called while requests are served and only add
 * to atomics. Metrics::Render reads those atomics later and builds the whole page in one string,
 * calling Histogram::Render for both histograms. Each load stands alone, so a page built during
 * traffic is not a snapshot of one instant.
 */
#include "hosts/proxy/metrics.h"

#include <cstdio>

namespace tarvo::proxy {

namespace {
// Nine significant digits keep the bucket bounds short and stable as label text: 0.00005 becomes
// 5e-05 and 0.0025 stays 0.0025.
void appendDouble(std::string& out, double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  out += buf;
}
}  // namespace

// The strings are label values in the rendered page, so changing one starts a new time series. The
// switch has no default, which lets a compiler warning point out an Outcome added without a name.
const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Forward:
      return "forward";
    case Outcome::Block:
      return "block";
    case Outcome::Introspection:
      return "introspection";
    case Outcome::BadRequest:
      return "bad_request";
    case Outcome::UpstreamError:
      return "upstream_error";
    case Outcome::PassThrough:
      return "pass_through";
    case Outcome::NotFound:
      return "not_found";
    case Outcome::kCount:
      break;
  }
  return "unknown";
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  const double seconds = static_cast<double>(d.count()) / 1e9;
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  // Bounds are inclusive, as the le label demands: 2.5 ms stops at index 5 (0.0025) and 3 ms at
  // index 6 (0.005). Anything above 10 s runs off the bounds into the extra last bucket.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0, since the cast to unsigned would otherwise turn it into a huge
  // sum.
  sumNanos_.fetch_add(static_cast<uint64_t>(d.count() < 0 ? 0 : d.count()),
                      std::memory_order_relaxed);
}

void Histogram::Render(std::string& out, const char* name, const char* help) const {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " histogram\n";
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= kBounds.size(); ++i) {
    // Observe raises a single bucket, while the format wants each bucket to include the smaller
    // ones. Counts 2, 1, 0 are therefore written as 2, 3, 3.
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    out += name;
    out += "_bucket{le=\"";
    if (i < kBounds.size()) {
      appendDouble(out, kBounds[i]);
    } else {
      out += "+Inf";
    }
    out += "\"} " + std::to_string(cumulative) + "\n";
  }
  out += name;
  out += "_sum ";
  appendDouble(out, static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9);
  out += "\n";
  out += name;
  out += "_count " + std::to_string(count_.load(std::memory_order_relaxed)) + "\n";
}

void Metrics::Count(Outcome outcome, unsigned status) {
  // Both values index counts_, so kCount itself and a status of 600 or more are dropped without
  // being counted.
  if (outcome >= Outcome::kCount || status >= kStatuses) return;
  counts_[static_cast<size_t>(outcome)][status].fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::Render() const {
  std::string out =
      "# HELP tarvo_proxy_requests_total Requests answered, by outcome and status.\n"
      "# TYPE tarvo_proxy_requests_total counter\n";
  for (size_t o = 0; o < counts_.size(); ++o) {
    for (unsigned s = 0; s < kStatuses; ++s) {
      const uint64_t n = counts_[o][s].load(std::memory_order_relaxed);
      // There are 7 times 600 cells; only combinations that have occurred get a line.
      if (n == 0) continue;
      out += "tarvo_proxy_requests_total{outcome=\"";
      out += OutcomeName(static_cast<Outcome>(o));
      out += "\",status=\"" + std::to_string(s) + "\"} " + std::to_string(n) + "\n";
    }
  }
  Agent.Render(out, "tarvo_proxy_agent_seconds",
               "Time the agent took per GraphQL request (request and response processing).");
  Upstream.Render(out, "tarvo_proxy_upstream_seconds",
                  "Time of one exchange with the upstream server.");
  out +=
      "# HELP tarvo_proxy_in_flight_requests Requests being handled.\n"
      "# TYPE tarvo_proxy_in_flight_requests gauge\n"
      "tarvo_proxy_in_flight_requests " +
      std::to_string(InFlight.load(std::memory_order_relaxed)) +
      "\n# HELP tarvo_proxy_connections Client connections open.\n"
      "# TYPE tarvo_proxy_connections gauge\n"
      "tarvo_proxy_connections " +
      std::to_string(Connections.load(std::memory_order_relaxed)) + "\n";
  return out;
}

}  // namespace tarvo::proxy
