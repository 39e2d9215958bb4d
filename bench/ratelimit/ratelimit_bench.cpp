// The rate-limit check of one request with three configured limits (two call limits on paths
// the request selects, one credit limit) on windows that are already open, from one and two
// threads. The peer in the same run is the obvious design: one mutex around a hash map of
// windows keyed by caller and path.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "libs/log/log.h"
#include "sidecar/ratelimit/ratelimit.h"

namespace {

using namespace tarvo;
using sidecar::ratelimit::RateLimitKey;

constexpr int32_t kAllowance = std::numeric_limits<int32_t>::max();

// Request analysis hands the limiter its flat table of path counts.
const CountMap& requestPaths() {
  static const CountMap paths{
      {"query", 1}, {"query.user", 1}, {"query.user.name", 1}, {"query.products", 2}};
  return paths;
}

controlplane::ConfigRateLimit threeLimits() {
  controlplane::RateLimitProfile p;
  p.Name = "gold";
  p.Calls = {{"query.user", kAllowance, kHour}, {"query.products", kAllowance, kHour}};
  p.Credits = {{kAllowance, kHour}};
  controlplane::ConfigRateLimit cfg;
  cfg.Profiles = {p};
  return cfg;
}

sidecar::ratelimit::RateLimiter& limiter() {
  static auto* rl = [] {
    log::SetLevel(log::Level::Disabled);
    static std::ostringstream dump;
    auto* rl = sidecar::ratelimit::NewRateLimiter({nullptr, &dump}).release();
    const auto cfg = threeLimits();
    rl->UpdateConfig(&cfg);
    return rl;
  }();
  return *rl;
}

// Every thread is the same caller: all threads update the same windows.
void BM_IsExceed(benchmark::State& state) {
  auto& rl = limiter();
  const RateLimitKey key{"gold", "3f2a9c1e-5b7d-4e1a-9c3b-8d2f6a4e7b10"};
  const sidecar::ratelimit::RequestUsage usage{&requestPaths(), 2, 14};
  for (int i = 0; i < 100; ++i) (void)rl.IsExceed(key, usage);  // open and publish the windows
  for (auto _ : state) benchmark::DoNotOptimize(rl.IsExceed(key, usage));
}
BENCHMARK(BM_IsExceed)->Name("BM_IsExceed/3limits")->Threads(1)->Threads(2)->UseRealTime();

// Each thread is its own caller.
void BM_IsExceedPerCaller(benchmark::State& state) {
  auto& rl = limiter();
  const RateLimitKey key{"gold", "user-" + std::to_string(state.thread_index())};
  const sidecar::ratelimit::RequestUsage usage{&requestPaths(), 2, 14};
  for (int i = 0; i < 100; ++i) (void)rl.IsExceed(key, usage);
  for (auto _ : state) benchmark::DoNotOptimize(rl.IsExceed(key, usage));
}
BENCHMARK(BM_IsExceedPerCaller)
    ->Name("BM_IsExceedPerCaller/3limits")
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

void BM_Extension(benchmark::State& state) {
  auto& rl = limiter();
  const RateLimitKey key{"gold", "3f2a9c1e-5b7d-4e1a-9c3b-8d2f6a4e7b10"};
  std::string out;
  for (auto _ : state) {
    out.clear();
    rl.Extension(key)->AppendJSON(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Extension)->Name("BM_Extension/3limits");

// The peer: one mutex, one hash map, string keys built per look-up.
struct LockedLimiter {
  struct Window {
    int64_t left;
  };
  std::mutex mu;
  std::unordered_map<std::string, Window> windows;
  controlplane::RateLimitProfile profile = threeLimits().Profiles[0];

  bool isExceed(const RateLimitKey& key, const sidecar::ratelimit::RequestUsage& r) {
    bool exceeded = false;
    std::lock_guard lock(mu);
    for (const auto& limit : profile.Calls) {
      const auto it = r.PathCounts->find(limit.Path);
      if (it == r.PathCounts->end()) continue;
      auto& w = windows
                    .try_emplace(key.ProfileName + '\x1f' + key.UserID + '\x1f' + limit.Path,
                                 Window{limit.Allowance})
                    .first->second;
      w.left -= it->second;
      exceeded = exceeded || w.left < 0;
    }
    for (const auto& limit : profile.Credits) {
      auto& w = windows
                    .try_emplace(key.ProfileName + '\x1f' + key.UserID + '\x1f' +
                                     std::to_string(limit.Period.Nanoseconds()),
                                 Window{limit.Allowance})
                    .first->second;
      exceeded = exceeded || w.left - (int64_t{r.DirectiveCount} + r.Height) < 0;
    }
    return exceeded;
  }
};

void BM_IsExceedMutexPeer(benchmark::State& state) {
  static LockedLimiter peer;
  const RateLimitKey key{"gold", "3f2a9c1e-5b7d-4e1a-9c3b-8d2f6a4e7b10"};
  const sidecar::ratelimit::RequestUsage usage{&requestPaths(), 2, 14};
  for (auto _ : state) benchmark::DoNotOptimize(peer.isExceed(key, usage));
}
BENCHMARK(BM_IsExceedMutexPeer)
    ->Name("BM_IsExceedMutexPeer/3limits")
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
