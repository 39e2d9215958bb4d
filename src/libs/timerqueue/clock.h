// Clocks for code that measures spans and schedules work. Production code uses the steady
// clock; tests pass a ManualClock so that windows, expiries and reports can be checked to the
// nanosecond without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "libs/duration/duration.h"

namespace tarvo::timerqueue {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const noexcept = 0;
};

// The monotonic clock of the machine.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const noexcept override { return std::chrono::steady_clock::now(); }
  // One instance for everybody; it has no state.
  static const SteadyClock& Instance();
};

// A clock that moves only when told to. Safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary, fixed point well away from the clock's epoch.
  ManualClock() = default;
  explicit ManualClock(TimePoint start) : ns_(start.time_since_epoch().count()) {}

  TimePoint Now() const noexcept override {
    return TimePoint(std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)));
  }
  void Advance(Duration d) { ns_.fetch_add(d.Nanoseconds(), std::memory_order_acq_rel); }
  void Set(TimePoint t) { ns_.store(t.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<int64_t> ns_{int64_t{1000} * 1000 * 1000 * 1000 * 1000};  // 1000 s
};

}  // namespace tarvo::timerqueue
