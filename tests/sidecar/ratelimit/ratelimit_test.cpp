#include "sidecar/ratelimit/ratelimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/log/log.h"
#include "libs/timerqueue/timerqueue.h"

namespace tarvo::sidecar::ratelimit {
namespace {

using controlplane::ConfigRateLimit;
using controlplane::RateLimitProfile;
using timerqueue::ManualClock;
using timerqueue::TimerQueue;
// The table request analysis hands to the limiter.
using Paths = CountMap;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Log lines as decoded JSON objects.
class LogCapture {
 public:
  explicit LogCapture(const char* level = "info") {
    log::Configure({level, "json", false});
    log::SetSink([this](log::Level, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(nlohmann::json::parse(line));
    });
  }
  ~LogCapture() {
    log::SetSink({});
    log::Configure(log::Config{});
  }
  std::vector<nlohmann::json> withMessage(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      if (l.value("_msg", "") == msg) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

RateLimitProfile profile(std::string name, std::vector<controlplane::RateLimitCallConfig> calls,
                         std::vector<controlplane::RateLimitCreditConfig> credits = {}) {
  RateLimitProfile p;
  p.Name = std::move(name);
  p.Calls = std::move(calls);
  p.Credits = std::move(credits);
  return p;
}

// Keeps the test output readable; tests that look at log lines capture them.
struct QuietLog {
  QuietLog() { log::SetLevel(log::Level::Disabled); }
  ~QuietLog() { log::Configure(log::Config{}); }
};

// A limiter on a manual clock whose expiries run only when the test moves time.
class Limiter : public ::testing::Test {
 protected:
  QuietLog quiet;
  ManualClock clock;
  TimerQueue timers{clock, TimerQueue::Mode::Manual};
  std::ostringstream dump;
  std::unique_ptr<RateLimiter> rl = NewRateLimiter({&timers, &dump});
  RateLimitKey alice{"gold", "alice"};

  void configure(std::vector<RateLimitProfile> profiles) {
    ConfigRateLimit cfg;
    cfg.Profiles = std::move(profiles);
    rl->UpdateConfig(&cfg);
  }
  bool request(const Paths& paths, int32_t directives = 0, int32_t height = 0) {
    return rl->IsExceed(alice, {&paths, directives, height});
  }
  void advance(Duration d) {
    clock.Advance(d);
    timers.RunDue();
  }
  // Every case reads the windows both ways: gathered, and written straight
  // into the extension's text, which must be the gathered ones' text.
  ExtensionInfo extension(const RateLimitKey& key) {
    auto info = rl->Extension(key);
    EXPECT_TRUE(info.has_value());
    std::string direct = "unchanged";
    EXPECT_EQ(rl->AppendExtension(key, direct), info.has_value());
    EXPECT_EQ(direct, info ? "unchanged" + info->MarshalJSON() : "unchanged");
    return info.value_or(ExtensionInfo{});
  }
  int32_t callsLeft() { return extension(alice).Calls.at(0).CallsLeft; }
  int32_t creditsLeft() { return extension(alice).Credits.at(0).CreditsLeft; }
};

TEST_F(Limiter, CallWindowRejectsBeyondAllowanceUntilItExpires) {
  configure({profile("gold", {{"query.user", 3, kMinute}})});
  const Paths p{{"query.user", 1}};
  EXPECT_FALSE(request(p));
  advance(10 * kSecond);
  EXPECT_FALSE(request(p));
  EXPECT_FALSE(request(p));
  EXPECT_TRUE(request(p));
  EXPECT_TRUE(request(p));  // every rejected request still lowers the counter
  EXPECT_EQ(callsLeft(), -2);
  advance(50 * kSecond - kNanosecond);
  EXPECT_TRUE(request(p));
  advance(kNanosecond);  // one minute after the first request the window is gone
  EXPECT_FALSE(request(p));
  EXPECT_EQ(callsLeft(), 2);
}

TEST_F(Limiter, PathCountIsSubtractedAtOnceAndZeroLeftPasses) {
  configure({profile("gold", {{"query.user", 3, kMinute}})});
  EXPECT_FALSE(request({{"query.user", 2}}));
  EXPECT_FALSE(request({{"query.user", 1}}));
  EXPECT_EQ(callsLeft(), 0);
  EXPECT_TRUE(request({{"query.user", 1}}));
}

TEST_F(Limiter, RequestNotSelectingThePathOpensNoWindow) {
  configure({profile("gold", {{"query.user", 1, kMinute}})});
  EXPECT_FALSE(request({{"query.other", 5}}));
  EXPECT_FALSE(rl->IsExceed(alice, {nullptr, 0, 0}));
  EXPECT_EQ(timers.Pending(), 0u);  // no window, so no expiry was scheduled
  EXPECT_EQ(callsLeft(), 1);
}

TEST_F(Limiter, CallersAndProfilesHaveSeparateWindows) {
  configure({profile("gold", {{"query.user", 1, kMinute}}),
             profile("silver", {{"query.user", 1, kMinute}})});
  const Paths p{{"query.user", 1}};
  EXPECT_FALSE(rl->IsExceed({"gold", "alice"}, {&p}));
  EXPECT_FALSE(rl->IsExceed({"gold", "bob"}, {&p}));
  EXPECT_FALSE(rl->IsExceed({"silver", "alice"}, {&p}));
  EXPECT_TRUE(rl->IsExceed({"gold", "alice"}, {&p}));
  // One scheduled callback per window, all on the one queue.
  EXPECT_EQ(timers.Pending(), 3u);
}

TEST_F(Limiter, CreditsAreEstimatedOnRequestsAndChargedOnConsume) {
  configure({profile("gold", {}, {{100, kMinute}})});
  EXPECT_TRUE(request({}, 1, 100));  // estimate 101 on a fresh window
  EXPECT_EQ(creditsLeft(), 100);     // the check opened the window and subtracted nothing
  EXPECT_FALSE(request({}, 40, 60));
  rl->Consume(alice, {140, 10});
  EXPECT_EQ(creditsLeft(), -50);
  EXPECT_TRUE(request({}, 0, 0));
  EXPECT_TRUE(request({}, 0, 0));
  advance(kMinute);
  EXPECT_FALSE(request({}, 0, 100));
  EXPECT_EQ(creditsLeft(), 100);
}

TEST_F(Limiter, ConsumeOpensTheCreditWindow) {
  configure({profile("gold", {}, {{100, kMinute}})});
  rl->Consume(alice, {30, 0});
  EXPECT_EQ(timers.Pending(), 1u);
  advance(20 * kSecond);
  const auto info = extension(alice);
  ASSERT_EQ(info.Credits.size(), 1u);
  EXPECT_EQ(info.Credits[0].CreditsLeft, 70);
  EXPECT_EQ(info.Credits[0].Resets, 40 * kSecond);
}

TEST_F(Limiter, LimitsOnOnePathShareAWindowThatExpiresWithItsOpener) {
  configure({profile("gold", {{"query.user", 10, kMinute}, {"query.user", 50, 2 * kMinute}},
                     {{100, kHour}, {500, kHour}})});
  EXPECT_FALSE(request({{"query.user", 1}}));
  advance(20 * kSecond);
  rl->Consume(alice, {5, 0});
  auto info = extension(alice);
  ASSERT_EQ(info.Calls.size(), 2u);
  // Each limit subtracts the count once; the first limit opened the window with its allowance.
  EXPECT_EQ(info.Calls[0].CallsLeft, 8);
  EXPECT_EQ(info.Calls[1].CallsLeft, 8);
  // Resets are computed from each limit's own period.
  EXPECT_EQ(info.Calls[0].Resets, 40 * kSecond);
  EXPECT_EQ(info.Calls[1].Resets, 100 * kSecond);
  ASSERT_EQ(info.Credits.size(), 2u);
  EXPECT_EQ(info.Credits[0].CreditsLeft, 90);
  EXPECT_EQ(info.Credits[1].CreditsLeft, 90);
  advance(40 * kSecond);  // the window expires after the period of the limit that opened it
  EXPECT_EQ(extension(alice).Calls[1].CallsLeft, 10);
}

TEST_F(Limiter, UpdateResetsCallWindowsButNotCreditWindows) {
  const auto gold = profile("gold", {{"query.user", 5, kMinute}}, {{100, kMinute}});
  configure({gold});
  EXPECT_FALSE(request({{"query.user", 3}}));
  rl->Consume(alice, {60, 0});
  advance(30 * kSecond);
  configure({gold});
  auto info = extension(alice);  // reopens the call window at t = 30 s
  EXPECT_EQ(info.Calls[0].CallsLeft, 5);
  EXPECT_EQ(info.Calls[0].Resets, kMinute);
  EXPECT_EQ(info.Credits[0].CreditsLeft, 40);
  EXPECT_FALSE(request({{"query.user", 2}}));
  EXPECT_EQ(callsLeft(), 3);
  // The expiry scheduled before the update removes the window opened after it.
  advance(30 * kSecond);
  EXPECT_EQ(callsLeft(), 5);
}

TEST_F(Limiter, UpdateReplacesProfilesAndDropsStaleOnes) {
  LogCapture logs;
  configure({profile("gold", {{"query.user", 1, kMinute}}),
             profile("gold", {{"query.user", 7, kMinute}}), profile("old", {})});
  EXPECT_EQ(callsLeft(), 7);  // a later profile with the same name wins
  ASSERT_EQ(logs.withMessage("RatelLimit::UpdateConfig").size(), 1u);
  EXPECT_EQ(logs.withMessage("RatelLimit::UpdateConfig")[0]["profile_count"], 3);
  configure({profile("gold", {{"query.user", 2, kMinute}})});
  EXPECT_FALSE(rl->Extension({"old", "alice"}).has_value());
  std::string direct;
  EXPECT_FALSE(rl->AppendExtension({"old", "alice"}, direct));
  EXPECT_EQ(direct, "");
  EXPECT_EQ(callsLeft(), 2);
}

TEST_F(Limiter, UnknownProfileAllowsEverythingAndLogs) {
  LogCapture logs;
  const Paths p{{"query.user", 1}};
  // Before any configuration, and after one that turns rate limiting off.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(rl->IsExceed(alice, {&p, 1000, 1000}));
    rl->Consume(alice, {1000, 0});
    EXPECT_FALSE(rl->Extension(alice).has_value());
    configure({profile("gold", {{"query.user", 0, kMinute}})});
    rl->UpdateConfig(nullptr);
  }
  EXPECT_EQ(timers.Pending(), 0u);
  for (const char* msg :
       {"RateLimit::IsExceed profile not found", "RateLimit::Consume profile not found",
        "RateLimit::Extension profile not found"}) {
    const auto lines = logs.withMessage(msg);
    ASSERT_EQ(lines.size(), 2u) << msg;
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(lines[0]["profile"], "gold");
    EXPECT_EQ(lines[0]["user"], "alice");
  }
  EXPECT_EQ(logs.withMessage("RatelLimit::UpdateConfig - disabled").size(), 2u);
  EXPECT_THAT(dump.str(), ::testing::EndsWith("RateLimit::UpdateConifg : null\n"));
}

TEST_F(Limiter, DebugLogNamesKeyAndBothResults) {
  LogCapture logs("debug");
  configure({profile("gold", {{"query.user", 0, kMinute}}, {{10, kMinute}})});
  EXPECT_TRUE(request({{"query.user", 1}}));
  const auto lines = logs.withMessage("RateLimit::IsExceededCalls");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["key"], (nlohmann::json{{"ProfileName", "gold"}, {"UserID", "alice"}}));
  EXPECT_EQ(lines[0]["exceeded_calls"], true);
  EXPECT_EQ(lines[0]["exceeded_credits"], false);
}

TEST_F(Limiter, UpdateWritesTheConfigurationIndentedInMemberOrder) {
  configure({profile("gold", {{"query.user", 3, 90 * kSecond}})});
  EXPECT_EQ(dump.str(),
            "RateLimit::UpdateConifg : {\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"name\": \"gold\",\n"
            "      \"extensionOutput\": false,\n"
            "      \"calls\": [\n"
            "        {\n"
            "          \"path\": \"query.user\",\n"
            "          \"allowance\": 3,\n"
            "          \"period\": \"1m30s\"\n"
            "        }\n"
            "      ],\n"
            "      \"credits\": null,\n"
            "      \"headerOutput\": false\n"
            "    }\n"
            "  ],\n"
            "  \"errors\": null\n"
            "}\n");
}

TEST_F(Limiter, ExtensionReportsWindowsToTheNanosecond) {
  configure(
      {profile("gold", {{"query.user", 3, kMinute}}, {{100, kHour}}), profile("none", {}, {})});
  EXPECT_EQ(extension({"none", "x"}).MarshalJSON(), R"({"calls":null,"credits":null})");
  EXPECT_FALSE(request({{"query.user", 1}}, 0, 0));
  advance(20 * kSecond);
  EXPECT_EQ(extension(alice).MarshalJSON(),
            R"({"calls":[{"path":"query.user","CallsLeft":2,"Resets":"40s"}],)"
            R"("credits":[{"CreditsLeft":100,"Resets":"59m40s"}]})");
  advance(Duration(1500));
  EXPECT_EQ(extension(alice).MarshalJSON(),
            R"({"calls":[{"path":"query.user","CallsLeft":2,"Resets":"39.9999985s"}],)"
            R"("credits":[{"CreditsLeft":100,"Resets":"59m39.9999985s"}]})");
}

// The written form of every mix of windows, with a path that needs escaping.
TEST(Extension, WritesEachMixOfWindows) {
  const Duration s = kSecond;
  const std::pair<ExtensionInfo, const char*> cases[] = {
      {{}, R"({"calls":null,"credits":null})"},
      {{{{"q.\"a\"", -1, s}}, {}},
       R"({"calls":[{"path":"q.\"a\"","CallsLeft":-1,"Resets":"1s"}],"credits":null})"},
      {{{}, {{5, Duration(0)}, {6, 2 * s}}},
       R"({"calls":null,"credits":[{"CreditsLeft":5,"Resets":"0s"},)"
       R"({"CreditsLeft":6,"Resets":"2s"}]})"},
      {{{{"a", 1, s}, {"b", 2, s}}, {{3, s}}},
       R"({"calls":[{"path":"a","CallsLeft":1,"Resets":"1s"},)"
       R"({"path":"b","CallsLeft":2,"Resets":"1s"}],"credits":[{"CreditsLeft":3,"Resets":"1s"}]})"},
  };
  for (const auto& [info, want] : cases) {
    EXPECT_EQ(info.MarshalJSON(), want);
  }
}

// Counters live in 32 bits; whatever arrives, they clamp at the ends of the range, so a spent
// window can never wrap around into a fresh one (nor a generous one into a spent one).
TEST_F(Limiter, CountersSaturateInsteadOfWrapping) {
  configure({profile("gold", {{"query.a", 5, kMinute}, {"query.b", kMax, kMinute}},
                     {{kMin + 10, kMinute}, {kMax, kHour}})});
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(request({{"query.a", kMax}, {"query.b", kMin}}));
    rl->Consume(alice, {kMax, kMax});
    rl->Consume(alice, {kMin, 0});  // a negative cost pushes the other way
    rl->Consume(alice, {kMax, kMax});
  }
  auto info = extension(alice);
  EXPECT_EQ(info.Calls[0].CallsLeft, kMin);
  EXPECT_EQ(info.Calls[1].CallsLeft, kMax);
  EXPECT_EQ(info.Credits[0].CreditsLeft, kMin);
  EXPECT_EQ(info.Credits[1].CreditsLeft, kMin);
  // The credit estimate is computed in 64 bits: kMax + kMax is not negative.
  configure({profile("gold", {}, {{kMax, 24 * kHour}})});
  EXPECT_TRUE(request({}, kMax, kMax));
}

TEST_F(Limiter, ConcurrentRequestsLoseNoSubtraction) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 2000;
  constexpr int32_t kAllowance = 1000000;
  configure({profile("gold", {{"query.user", kAllowance, kHour}}, {{kAllowance, kHour}})});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const Paths p{{"query.user", 1}};
      for (int i = 0; i < kRequests; ++i) {
        EXPECT_FALSE(rl->IsExceed(alice, {&p, 0, 1}));
        rl->Consume(alice, {1, 0});
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto info = extension(alice);
  EXPECT_EQ(info.Calls[0].CallsLeft, kAllowance - kThreads * kRequests);
  EXPECT_EQ(info.Credits[0].CreditsLeft, kAllowance - kThreads * kRequests);
  EXPECT_EQ(timers.Pending(), 2u);  // each window opened exactly once
}

TEST_F(Limiter, ExpiryAfterTheLimiterIsGoneDoesNothing) {
  configure({profile("gold", {{"query.user", 3, kMinute}}, {{10, kMinute}})});
  EXPECT_FALSE(request({{"query.user", 1}}));
  EXPECT_EQ(timers.Pending(), 2u);
  rl.reset();
  advance(kMinute);  // the expiries fire into a limiter that no longer exists
  EXPECT_EQ(timers.Pending(), 0u);
}

// A configuration update replaces the profile table while requests run. A request must never
// find its profile missing halfway through an update: that would let it through unlimited.
TEST_F(Limiter, UpdatesNeverLetARequestThroughUnlimited) {
  configure({profile("gold", {{"query.user", 0, kHour}})});
  std::atomic<bool> stop{false};
  std::atomic<int> allowed{0};
  std::thread requests([&] {
    const Paths p{{"query.user", 1}};
    while (!stop.load()) {
      if (!rl->IsExceed(alice, {&p})) allowed.fetch_add(1);
    }
  });
  // Many profiles before "gold", so that a table emptied and refilled in order would stay
  // without "gold" for a while.
  std::vector<RateLimitProfile> profiles;
  for (int i = 0; i < 100; ++i)
    profiles.push_back(profile(std::string("p").append(std::to_string(i)), {}));
  profiles.push_back(profile("gold", {{"query.user", 0, kHour}}));
  for (int i = 0; i < 100; ++i) configure(profiles);
  stop = true;
  requests.join();
  EXPECT_EQ(allowed.load(), 0);
}

// Waits, without sleeping, until `done` holds; fails the test with `what` after a minute.
template <class Pred>
void waitFor(Pred done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gave up waiting for " << what;
    std::this_thread::yield();
  }
}

// Requests, reports and charges race with configuration updates and with expiries, which run on
// this thread while four others use the limiter; under the sanitizers this shows the windows'
// memory handling is sound. Time is a manual clock moved between rounds, so every expiry runs,
// the last ones after the limiter is gone.
TEST(LimiterStress, RequestsRaceWithUpdatesAndExpiries) {
  QuietLog quiet;
  ManualClock clock;
  TimerQueue timers{clock, TimerQueue::Mode::Manual};
  std::ostringstream dump;
  auto rl = NewRateLimiter({&timers, &dump});
  ConfigRateLimit cfg;
  cfg.Profiles = {profile("gold", {{"query.user", 50, kMillisecond}, {"query.user", 50, kSecond}},
                          {{100, 2 * kMillisecond}})};
  rl->UpdateConfig(&cfg);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const Paths p{{"query.user", 1}};
      const RateLimitKey key{"gold", "user" + std::to_string(t % 2)};
      while (!stop.load()) {
        (void)rl->IsExceed(key, {&p, 1, 1});
        rl->Consume(key, {1, 0});
        auto info = rl->Extension(key);
        if (info) {
          EXPECT_LE(info->Calls.size(), 2u);
        }
        calls.fetch_add(1);
      }
    });
  }
  size_t expired = 0;
  for (int i = 0; i < 200; ++i) {
    // However the machine schedules the threads, the callers get to work between two steps.
    const uint64_t before = calls.load();
    waitFor([&] { return calls.load() >= before + 8; }, "the callers to use the limiter");
    if (::testing::Test::HasFatalFailure()) break;
    rl->UpdateConfig(i % 10 == 9 ? nullptr : &cfg);
    clock.Advance(200 * kMicrosecond);
    expired += timers.RunDue();
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(expired, 0u);
  rl.reset();
  clock.Advance(kHour);
  timers.RunDue();  // expiries still queued must find nothing to do
  EXPECT_EQ(timers.Pending(), 0u);
}

}  // namespace
}  // namespace tarvo::sidecar::ratelimit
