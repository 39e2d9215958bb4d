// TimerQueue: one thread that runs scheduled callbacks at their time.
//
// Many short-lived timers (one per open rate-limit window, tickers of background loops) share
// this one thread instead of each owning a sleeping thread. A callback runs on the queue's thread
// without any lock of the queue held, so it may schedule or cancel timers itself; it should be
// short, because later callbacks wait for it. Callbacks whose time is equal run in the order they
// were scheduled. An exception leaving a callback is logged and dropped.
//
// For tests a queue can be made without a thread (Mode::Manual) over a ManualClock: move the
// clock, then call RunDue to run what has come due on the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "libs/duration/duration.h"
#include "libs/timerqueue/clock.h"

namespace tarvo::timerqueue {

// Identifies one scheduled callback; 0 is never used.
using TimerId = uint64_t;

class TimerQueue {
 public:
  enum class Mode { Thread, Manual };

  // The clock must outlive the queue. With Mode::Thread the queue waits in real time for the
  // span between the clock's Now() and the earliest deadline.
  explicit TimerQueue(const Clock& clock = SteadyClock::Instance(), Mode mode = Mode::Thread);
  // Stops the thread (after a running callback returns) and drops every pending callback.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs fn once, `after` from now (a span <= 0 means as soon as possible).
  TimerId Schedule(Duration after, std::function<void()> fn);
  // Removes a pending callback. False when it already ran, is running or never existed; a
  // running callback is not waited for.
  bool Cancel(TimerId id);

  // Runs, on the calling thread, every callback whose deadline is not after the clock's Now(),
  // including ones that those callbacks schedule as due. Returns how many ran.
  size_t RunDue();

  // Callbacks scheduled and neither run nor cancelled.
  size_t Pending() const;

  const Clock& clock() const { return clock_; }

  // The process-wide queue over the steady clock; its thread starts on first use.
  static TimerQueue& Shared();

 private:
  using Key = std::pair<TimePoint, TimerId>;

  // Takes the earliest callback if it is due; false when none is.
  bool takeDue(std::unique_lock<std::mutex>& lock, std::function<void()>& fn);
  void run(std::stop_token stop);
  static void invoke(std::function<void()>& fn);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::function<void()>> byTime_;
  std::unordered_map<TimerId, TimePoint> deadlines_;
  TimerId nextId_ = 0;
  uint64_t wakeups_ = 0;  // counts new earliest deadlines
  std::jthread thread_;   // last: started once everything above exists
};

}  // namespace tarvo::timerqueue
