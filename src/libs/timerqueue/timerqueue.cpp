#include "libs/timerqueue/timerqueue.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "libs/log/log.h"

namespace tarvo::timerqueue {

const SteadyClock& SteadyClock::Instance() {
  static const auto* clock = new SteadyClock;  // outlives the timer threads
  return *clock;
}

namespace {

// now + after without overflow: a span too long to represent waits for ever.
TimePoint deadlineAfter(TimePoint now, Duration after) {
  const int64_t base = now.time_since_epoch().count();
  const int64_t span = after.Nanoseconds();
  int64_t sum;
  if (__builtin_add_overflow(base, span, &sum)) {
    sum = span > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return TimePoint(std::chrono::nanoseconds(sum));
}

}  // namespace

TimerQueue::TimerQueue(const Clock& clock, Mode mode) : clock_(clock) {
  if (mode == Mode::Thread) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  }
}

TimerQueue::~TimerQueue() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

TimerId TimerQueue::Schedule(Duration after, std::function<void()> fn) {
  const TimePoint deadline = deadlineAfter(clock_.Now(), after);
  bool earliest;
  TimerId id;
  {
    std::lock_guard lock(mu_);
    id = ++nextId_;
    auto it = byTime_.emplace(Key{deadline, id}, std::move(fn)).first;
    try {
      deadlines_.emplace(id, deadline);
    } catch (...) {
      byTime_.erase(it);
      throw;
    }
    earliest = it == byTime_.begin();
    if (earliest) ++wakeups_;
  }
  // Only a new earliest deadline changes how long the thread has to sleep.
  if (earliest) cv_.notify_one();
  return id;
}

bool TimerQueue::Cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own anything
  std::lock_guard lock(mu_);
  const auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  const auto node = byTime_.find(Key{it->second, id});
  dropped = std::move(node->second);
  byTime_.erase(node);
  deadlines_.erase(it);
  return true;
}

size_t TimerQueue::Pending() const {
  std::lock_guard lock(mu_);
  return byTime_.size();
}

bool TimerQueue::takeDue(std::unique_lock<std::mutex>& lock, std::function<void()>& fn) {
  (void)lock;
  if (byTime_.empty()) return false;
  const auto first = byTime_.begin();
  if (first->first.first > clock_.Now()) return false;
  fn = std::move(first->second);
  deadlines_.erase(first->first.second);
  byTime_.erase(first);
  return true;
}

void TimerQueue::invoke(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Error().Err(e.what()).Msg("timerqueue: callback failed");
  } catch (...) {
    log::Error().Err("unknown exception").Msg("timerqueue: callback failed");
  }
  fn = nullptr;
}

size_t TimerQueue::RunDue() {
  size_t ran = 0;
  std::function<void()> fn;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!takeDue(lock, fn)) return ran;
    }
    invoke(fn);
    ++ran;
  }
}

void TimerQueue::run(std::stop_token stop) {
  std::function<void()> fn;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (takeDue(lock, fn)) {
      lock.unlock();
      invoke(fn);
      lock.lock();
      continue;
    }
    if (byTime_.empty()) {
      cv_.wait(lock, stop, [this] { return !byTime_.empty(); });
    } else {
      // Bounded, so that a far deadline never overflows the wait; a new earliest deadline wakes
      // us before the time is up.
      const auto wait = std::min<std::chrono::nanoseconds>(
          byTime_.begin()->first.first - clock_.Now(), std::chrono::hours(1));
      const uint64_t seen = wakeups_;
      cv_.wait_for(lock, stop, wait, [&] { return wakeups_ != seen; });
    }
  }
}

TimerQueue& TimerQueue::Shared() {
  // Never destroyed: loops of an embedded agent still schedule on it while the
  // host process exits.
  static auto* queue = new TimerQueue;
  return *queue;
}

}  // namespace tarvo::timerqueue
