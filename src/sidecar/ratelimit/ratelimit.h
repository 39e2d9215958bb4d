// The rate limiter: per rate-limit profile and per caller, call limits (how often a caller may
// select one operation path) and credit limits (how much response cost a caller may consume),
// each over fixed windows of time.
//
// A window opens on first use with the limit's full allowance and is removed by one scheduled
// callback on a shared timer queue when its period is over; the next use opens a fresh one.
// Call windows are keyed by caller and path, credit windows by caller and period, so limits that
// share a path (or a period) share one window.
//
// Counters are updated atomically in place, so concurrent requests of one caller never lose a
// subtraction, and they saturate at the ends of the 32-bit range instead of wrapping: a huge
// cost can never turn a spent window into a fresh one.
//
// Inputs from analysis are taken as the few plain values the limiter reads (RequestUsage,
// ResponseUsage), so the analysis records can change without touching the limiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controlplane/model/config.h"
#include "libs/countmap/count_map.h"
#include "libs/duration/duration.h"
#include "libs/json/json.h"
#include "libs/timerqueue/timerqueue.h"

namespace tarvo::sidecar::ratelimit {

// The identity of a caller within a profile.
struct RateLimitKey {
  std::string ProfileName;
  // The request's user id; where the request has none, the caller passes the client address.
  std::string UserID;
  bool operator==(const RateLimitKey&) const = default;
};

// What the limiter reads of request analysis: how often the operation selects each path
// (may be null: the operation selects nothing), its directive count and its height.
struct RequestUsage {
  const CountMap* PathCounts = nullptr;
  int32_t DirectiveCount = 0;
  int32_t Height = 0;
};

// What the limiter reads of response analysis: the response's weighted type count and its
// error count; their sum is the response's credit cost.
struct ResponseUsage {
  int32_t TypeCountTotal = 0;
  int32_t ErrorCount = 0;
};

struct ExtensionCallInfo {
  std::string Path;
  int32_t CallsLeft = 0;
  Duration Resets;
  bool operator==(const ExtensionCallInfo&) const = default;
};

struct ExtensionCreditInfo {
  int32_t CreditsLeft = 0;
  Duration Resets;
  bool operator==(const ExtensionCreditInfo&) const = default;
};

// The "rate_limiter" response extension: the caller's windows as they stand.
struct ExtensionInfo {
  std::vector<ExtensionCallInfo> Calls;
  std::vector<ExtensionCreditInfo> Credits;

  // {"calls":[{"path":…,"CallsLeft":…,"Resets":"40s"}],"credits":[{"CreditsLeft":…,
  // "Resets":…}]}; an empty list is written as null.
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const;
  bool operator==(const ExtensionInfo&) const = default;
};

// Writes the "rate_limiter" extension in the form of ExtensionInfo::AppendJSON
// one window at a time, without gathering them first: Call for each call
// window, then Credit for each credit window, then Finish once.
class ExtensionWriter {
 public:
  explicit ExtensionWriter(std::string& out) : out_(out) {}
  void Call(std::string_view path, int32_t callsLeft, Duration resets);
  void Credit(int32_t creditsLeft, Duration resets);
  void Finish();

 private:
  enum class Part { Start, Calls, Credits, Done };
  std::string& out_;
  Part part_ = Part::Start;
};

// Safe for concurrent use from any number of threads. No operation reports an error: an unknown
// profile is logged and treated as "no limits".
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;

  // Charges the response's credit cost to every credit window of the caller's profile.
  virtual void Consume(const RateLimitKey& key, const ResponseUsage& response) = 0;
  // The caller's windows, or nothing when the profile is unknown. Opens windows that are not
  // open yet, so the report shows full allowances for them.
  virtual std::optional<ExtensionInfo> Extension(const RateLimitKey& key) = 0;
  // The same windows written straight into out as Extension(key)->AppendJSON would write them;
  // false (out untouched) when the profile is unknown.
  virtual bool AppendExtension(const RateLimitKey& key, std::string& out) = 0;
  // True when any call or credit limit of the caller's profile is exceeded. Consumes calls,
  // also for a request that is then rejected; credits are only estimated here.
  virtual bool IsExceed(const RateLimitKey& key, const RequestUsage& request) = 0;
  // Replaces the profile table and resets every call window; credit windows run on. Null turns
  // rate limiting off.
  virtual void UpdateConfig(const controlplane::ConfigRateLimit* cfg) = 0;
};

struct Options {
  // Where window expiries are scheduled, and whose clock measures windows. Null: the shared
  // process-wide queue. Must outlive the limiter.
  timerqueue::TimerQueue* Timers = nullptr;
  // Where UpdateConfig writes each received configuration. Null: standard output.
  std::ostream* ConfigOutput = nullptr;
};

std::unique_ptr<RateLimiter> NewRateLimiter(const Options& options = {});

}  // namespace tarvo::sidecar::ratelimit
