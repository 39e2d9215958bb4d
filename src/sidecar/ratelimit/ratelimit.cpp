#include "sidecar/ratelimit/ratelimit.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "libs/json/json.h"
#include "libs/log/log.h"
#include "libs/syncg/map.h"
#include "libs/syncg/reclaim.h"

namespace tarvo::sidecar::ratelimit {

namespace {

using controlplane::RateLimitProfile;
using timerqueue::TimePoint;

size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

size_t hashKey(const RateLimitKey& k) {
  return mix(std::hash<std::string_view>{}(k.ProfileName), std::hash<std::string_view>{}(k.UserID));
}

// A call window is keyed by caller and path: limits on one path share it whatever their period.
// Keys carry their hash, so that a request hashes the caller's texts once, not once per limit.
struct callKey {
  RateLimitKey key;
  std::string path;
  size_t hash = 0;
  bool operator==(const callKey&) const = default;
  void rehash(size_t keyHash) { hash = mix(keyHash, std::hash<std::string_view>{}(path)); }
};

// A credit window is keyed by caller and period: limits with one period share it.
struct creditKey {
  RateLimitKey key;
  Duration period;
  size_t hash = 0;
  bool operator==(const creditKey&) const = default;
  void rehash(size_t keyHash) { hash = mix(keyHash, std::hash<int64_t>{}(period.Nanoseconds())); }
};

struct cachedHash {
  template <class K>
  size_t operator()(const K& k) const noexcept {
    return k.hash;
  }
};

// One open window. The counter is changed in place by atomic read-modify-write, so no update of
// a window is ever a load followed by a separate store that could lose a concurrent one.
struct window {
  window(int32_t allowance, TimePoint start) : left(allowance), startTime(start) {}
  std::atomic<int32_t> left;
  const TimePoint startTime;
};

// left - amount, held within the 32-bit range. Returns the new value.
int32_t subtractSaturating(std::atomic<int32_t>& left, int64_t amount) {
  int32_t cur = left.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t next =
        std::clamp<int64_t>(int64_t{cur} - amount, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max());
    if (left.compare_exchange_weak(cur, static_cast<int32_t>(next), std::memory_order_acq_rel,
                                   std::memory_order_relaxed)) {
      return static_cast<int32_t>(next);
    }
  }
}

// Windows and profiles are held by raw pointer in the maps and reached only inside a read
// section (syncg::ReadGuard); whoever unlinks one retires it, so a request still looking at a
// window that just expired reads valid memory. The state lives apart from the limiter so that an
// expiry firing after the limiter is gone finds nothing to do.
struct state {
  syncg::Map<std::string, const RateLimitProfile*> profiles;
  syncg::Map<callKey, window*, cachedHash> callsMap;
  syncg::Map<creditKey, window*, cachedHash> creditsMap;

  ~state() {
    // No reader and no expiry can be left: the last owner is going away.
    profiles.Range([](const std::string&, const RateLimitProfile* p) {
      delete p;
      return true;
    });
    callsMap.Range([](const callKey&, window* w) {
      delete w;
      return true;
    });
    creditsMap.Range([](const creditKey&, window* w) {
      delete w;
      return true;
    });
  }
};

template <class K, class H>
void clearMap(syncg::Map<K, window*, H>& m) {
  std::vector<K> keys;
  m.Range([&](const K& k, window*) {
    keys.push_back(k);
    return true;
  });
  for (const auto& k : keys) {
    auto [w, had] = m.LoadAndDelete(k);
    if (had) syncg::RetireObject(w);
  }
}

// Scratch keys, one per thread, so that looking a window up copies the caller's texts into
// storage that already has the capacity instead of allocating a key per limit and request.
thread_local callKey tlsCallKey;
thread_local creditKey tlsCreditKey;

void setKey(RateLimitKey& dst, const RateLimitKey& src) {
  dst.ProfileName.assign(src.ProfileName);
  dst.UserID.assign(src.UserID);
}

std::string keyJSON(const RateLimitKey& k) {
  std::string s;
  json::Writer(s)
      .BeginObject()
      .Key("ProfileName")
      .String(k.ProfileName)
      .Key("UserID")
      .String(k.UserID)
      .EndObject();
  return s;
}

class rateLimiter final : public RateLimiter {
 public:
  explicit rateLimiter(const Options& o)
      : timers_(o.Timers != nullptr ? *o.Timers : timerqueue::TimerQueue::Shared()),
        clock_(timers_.clock()),
        out_(o.ConfigOutput != nullptr ? *o.ConfigOutput : std::cout),
        state_(std::make_shared<state>()) {}

  void Consume(const RateLimitKey& key, const ResponseUsage& response) override {
    syncg::ReadGuard guard;
    const RateLimitProfile* profile = lookup(key, "RateLimit::Consume profile not found");
    if (profile == nullptr) return;
    const int64_t cost = int64_t{response.TypeCountTotal} + response.ErrorCount;
    const size_t keyHash = hashKey(key);
    creditKey& ck = tlsCreditKey;
    setKey(ck.key, key);
    for (const auto& limit : profile->Credits) {
      ck.period = limit.Period;
      ck.rehash(keyHash);
      window* w = openCredit(ck, limit.Allowance, nullptr);
      subtractSaturating(w->left, cost);
    }
  }

  std::optional<ExtensionInfo> Extension(const RateLimitKey& key) override {
    ExtensionInfo info;
    struct gather {
      ExtensionInfo& info;
      void Reserve(size_t calls, size_t credits) {
        info.Calls.reserve(calls);
        info.Credits.reserve(credits);
      }
      void Call(std::string_view path, int32_t left, Duration resets) {
        info.Calls.push_back({std::string(path), left, resets});
      }
      void Credit(int32_t left, Duration resets) { info.Credits.push_back({left, resets}); }
    } sink{info};
    if (!windows(key, sink)) return std::nullopt;
    return info;
  }

  bool AppendExtension(const RateLimitKey& key, std::string& out) override {
    struct write {
      ExtensionWriter w;
      void Reserve(size_t, size_t) {}
      void Call(std::string_view path, int32_t left, Duration resets) {
        w.Call(path, left, resets);
      }
      void Credit(int32_t left, Duration resets) { w.Credit(left, resets); }
    };
    // Nothing is written for an unknown profile: the writer starts on the first window or at
    // Finish.
    write sink{ExtensionWriter(out)};
    if (!windows(key, sink)) return false;
    sink.w.Finish();
    return true;
  }

  bool IsExceed(const RateLimitKey& key, const RequestUsage& request) override {
    syncg::ReadGuard guard;
    const RateLimitProfile* profile = lookup(key, "RateLimit::IsExceed profile not found");
    if (profile == nullptr) return false;
    // Both checks always run: calls are consumed even when credits already refuse.
    const size_t keyHash = hashKey(key);
    const bool calls = isExceededCalls(key, keyHash, *profile, request);
    const bool credits = isExceededCredits(key, keyHash, *profile, request);
    if (auto ev = log::Debug(); ev.Enabled()) {
      ev.RawJson("key", keyJSON(key))
          .Bool("exceeded_calls", calls)
          .Bool("exceeded_credits", credits)
          .Msg("RateLimit::IsExceededCalls");
    }
    return calls || credits;
  }

  void UpdateConfig(const controlplane::ConfigRateLimit* cfg) override {
    std::lock_guard lock(updateMu_);
    const std::string encoded = cfg != nullptr ? controlplane::MarshalJSON(*cfg) : "null";
    json::PrefixPrettyWriter(out_, "RateLimit::UpdateConifg", std::string_view(encoded));
    out_.flush();
    state& s = *state_;
    std::set<std::string, std::less<>> names;
    if (cfg != nullptr) {
      // New profiles go in before stale ones leave, so a request racing with the update never
      // finds its profile missing (which would let it through unlimited).
      for (const auto& p : cfg->Profiles) {
        auto fresh = std::make_unique<const RateLimitProfile>(p);
        auto [old, had] = s.profiles.Load(p.Name);
        s.profiles.Store(p.Name, fresh.get());
        fresh.release();
        if (had) syncg::RetireObject(const_cast<RateLimitProfile*>(old));
        names.insert(p.Name);
      }
    }
    std::vector<std::string> stale;
    s.profiles.Range([&](const std::string& name, const RateLimitProfile*) {
      if (!names.contains(name)) stale.push_back(name);
      return true;
    });
    for (const auto& name : stale) {
      auto [old, had] = s.profiles.LoadAndDelete(name);
      if (had) syncg::RetireObject(const_cast<RateLimitProfile*>(old));
    }
    clearMap(s.callsMap);
    if (cfg != nullptr) {
      log::Info()
          .Int("profile_count", static_cast<int64_t>(cfg->Profiles.size()))
          .Msg("RatelLimit::UpdateConfig");
    } else {
      log::Info().Msg("RatelLimit::UpdateConfig - disabled");
    }
  }

 private:
  // Hands the caller's windows to sink (Reserve, then Call for each call window and Credit for
  // each credit window), opening those not open yet; false when the profile is unknown.
  template <class Sink>
  bool windows(const RateLimitKey& key, Sink& sink) {
    syncg::ReadGuard guard;
    const RateLimitProfile* profile = lookup(key, "RateLimit::Extension profile not found");
    if (profile == nullptr) return false;
    const TimePoint now = clock_.Now();
    const size_t keyHash = hashKey(key);
    sink.Reserve(profile->Calls.size(), profile->Credits.size());
    callKey& k = tlsCallKey;
    setKey(k.key, key);
    for (const auto& limit : profile->Calls) {
      k.path.assign(limit.Path);
      k.rehash(keyHash);
      window* w = openCall(k, limit.Allowance, limit.Period, &now);
      sink.Call(limit.Path, w->left.load(std::memory_order_acquire),
                limit.Period - Duration(now - w->startTime));
    }
    creditKey& ck = tlsCreditKey;
    setKey(ck.key, key);
    for (const auto& limit : profile->Credits) {
      ck.period = limit.Period;
      ck.rehash(keyHash);
      window* w = openCredit(ck, limit.Allowance, &now);
      sink.Credit(w->left.load(std::memory_order_acquire),
                  limit.Period - Duration(now - w->startTime));
    }
    return true;
  }

  const RateLimitProfile* lookup(const RateLimitKey& key, std::string_view notFound) {
    auto [profile, found] = state_->profiles.Load(key.ProfileName);
    if (!found) {
      log::Error().Str("profile", key.ProfileName).Str("user", key.UserID).Msg(notFound);
      return nullptr;
    }
    return profile;
  }

  bool isExceededCalls(const RateLimitKey& key, size_t keyHash, const RateLimitProfile& profile,
                       const RequestUsage& request) {
    bool result = false;
    callKey& k = tlsCallKey;
    setKey(k.key, key);
    for (const auto& limit : profile.Calls) {
      if (request.PathCounts != nullptr) {
        const auto it = request.PathCounts->find(limit.Path);
        if (it != request.PathCounts->end()) {
          k.path.assign(limit.Path);
          k.rehash(keyHash);
          window* w = openCall(k, limit.Allowance, limit.Period, nullptr);
          // Reaching exactly zero is still within the allowance.
          result = subtractSaturating(w->left, it->second) < 0 || result;
        }
      }
      if (auto ev = log::Trace(); ev.Enabled()) {
        ev.RawJson("key", keyJSON(key)).Bool("exceeded", result).Msg("RateLimit::isExceededCalls");
      }
    }
    return result;
  }

  bool isExceededCredits(const RateLimitKey& key, size_t keyHash, const RateLimitProfile& profile,
                         const RequestUsage& request) {
    // Only an estimate: the real cost is known when the response has been analysed.
    const int64_t estimated = int64_t{request.DirectiveCount} + request.Height;
    bool result = false;
    creditKey& k = tlsCreditKey;
    setKey(k.key, key);
    for (const auto& limit : profile.Credits) {
      k.period = limit.Period;
      k.rehash(keyHash);
      window* w = openCredit(k, limit.Allowance, nullptr);
      result = int64_t{w->left.load(std::memory_order_acquire)} - estimated < 0 || result;
    }
    return result;
  }

  // The window under k, opened with the full allowance (and its expiry scheduled) when absent.
  // Must be called inside a read section.
  template <class K, class H>
  window* open(syncg::Map<K, window*, H> state::*map, const K& k, int32_t allowance,
               Duration period, const TimePoint* now) {
    auto& m = (*state_).*map;
    if (auto [w, found] = m.Load(k); found) return w;
    auto fresh = std::make_unique<window>(allowance, now != nullptr ? *now : clock_.Now());
    auto [w, loaded] = m.LoadOrStore(k, fresh.get());
    if (loaded) return w;  // another request opened it first
    fresh.release();
    timers_.Schedule(period, [weak = std::weak_ptr<state>(state_), map, k] {
      // Removes whatever window is stored under the key now; the next use opens a fresh one.
      if (auto s = weak.lock()) {
        auto [expired, had] = ((*s).*map).LoadAndDelete(k);
        if (had) syncg::RetireObject(expired);
      }
    });
    return w;
  }

  window* openCall(const callKey& k, int32_t allowance, Duration period, const TimePoint* now) {
    return open(&state::callsMap, k, allowance, period, now);
  }
  window* openCredit(const creditKey& k, int32_t allowance, const TimePoint* now) {
    return open(&state::creditsMap, k, allowance, k.period, now);
  }

  timerqueue::TimerQueue& timers_;
  const timerqueue::Clock& clock_;
  std::ostream& out_;
  std::shared_ptr<state> state_;
  std::mutex updateMu_;  // UpdateConfig only; never taken by a request
};

}  // namespace

std::unique_ptr<RateLimiter> NewRateLimiter(const Options& options) {
  return std::make_unique<rateLimiter>(options);
}

}  // namespace tarvo::sidecar::ratelimit
