/*
 * Exercises the timer queue in two ways. The ManualQueue tests move a clock by hand and call
 * RunDue themselves, so order, counts and exact deadlines can be checked without waiting. The
 * ThreadQueue tests let the queue run callbacks on its own thread in real time and use promises to
 * learn when they ran; their ten-second waits only keep a failure from hanging.
 */
#include "libs/timerqueue/timerqueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::timerqueue {
namespace {

// The clock is declared before the queue that is built on it, so it is constructed first and
// destroyed last.
struct ManualQueue : ::testing::Test {
  ManualClock clock;
  TimerQueue queue{clock, TimerQueue::Mode::Manual};
  std::vector<std::string> ran;

  TimerId at(Duration d, std::string name) {
    // The name is captured by value because the callback runs long after this call has returned.
    return queue.Schedule(d, [this, name] { ran.push_back(name); });
  }
};

TEST_F(ManualQueue, RunsInDeadlineOrderThenScheduleOrder) {
  at(10 * kSecond, "c");
  at(5 * kSecond, "a");
  at(5 * kSecond, "b");
  EXPECT_EQ(queue.RunDue(), 0u);
  clock.Advance(5 * kSecond - kNanosecond);
  EXPECT_EQ(queue.RunDue(), 0u);
  clock.Advance(kNanosecond);  // a deadline is due at exactly its time
  EXPECT_EQ(queue.RunDue(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  clock.Advance(5 * kSecond);
  EXPECT_EQ(queue.RunDue(), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(queue.Pending(), 0u);
}

TEST_F(ManualQueue, CancelRemovesOnlyPendingCallbacks) {
  const TimerId a = at(kSecond, "a");
  const TimerId b = at(kSecond, "b");
  EXPECT_TRUE(queue.Cancel(a));
  EXPECT_FALSE(queue.Cancel(a));  // already gone
  EXPECT_FALSE(queue.Cancel(0));
  EXPECT_FALSE(queue.Cancel(b + 100));
  EXPECT_EQ(queue.Pending(), 1u);
  clock.Advance(kSecond);
  queue.RunDue();
  EXPECT_EQ(ran, (std::vector<std::string>{"b"}));
  EXPECT_FALSE(queue.Cancel(b));  // already ran
}

TEST_F(ManualQueue, CallbacksMayScheduleAndCancel) {
  TimerId victim = at(2 * kSecond, "victim");
  queue.Schedule(kSecond, [&] {
    ran.push_back("first");
    queue.Schedule(Duration(0), [&] { ran.push_back("now"); });
    queue.Schedule(kSecond, [&] { ran.push_back("later"); });
    EXPECT_TRUE(queue.Cancel(victim));
  });
  clock.Advance(kSecond);
  // "first" and "now" make two: a zero delay set from inside a callback is already due, so the
  // same RunDue call picks it up. "later" is counted from the current time, one second in, and so
  // waits for the next advance.
  EXPECT_EQ(queue.RunDue(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "now"}));
  clock.Advance(kSecond);
  EXPECT_EQ(queue.RunDue(), 1u);
  EXPECT_EQ(ran.back(), "later");
}

TEST_F(ManualQueue, ThrowingCallbackDoesNotStopTheQueue) {
  queue.Schedule(kSecond, [] { throw std::runtime_error("boom"); });
  at(kSecond, "after");
  clock.Advance(kSecond);
  EXPECT_EQ(queue.RunDue(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"after"}));
}

TEST_F(ManualQueue, ExtremeSpansNeitherOverflowNorFireEarly) {
  // Adding the largest span to a positive current time would wrap to a negative deadline and fire
  // at once. The queue must keep such a timer pending, while negative spans, even the smallest,
  // count as due without any advance.
  at(Duration(std::numeric_limits<int64_t>::max()), "never");
  at(Duration(std::numeric_limits<int64_t>::min()), "at once");
  at(-kHour, "also at once");
  EXPECT_EQ(queue.RunDue(), 2u);
  clock.Advance(100000 * kHour);
  EXPECT_EQ(queue.RunDue(), 0u);
  EXPECT_EQ(queue.Pending(), 1u);
}

TEST(ThreadQueue, RunsCallbacksOnItsThreadAtTheirTime) {
  TimerQueue queue;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  // Taken before anything is scheduled, so the 30 ms callback cannot properly finish less than 30
  // ms after it.
  const auto start = std::chrono::steady_clock::now();
  auto add = [&](int ms) {
    queue.Schedule(ms * kMillisecond, [&, ms] {
      std::lock_guard lock(mu);
      order.push_back(ms);
      // Fulfilled only by the third callback, as setting a promise twice throws.
      if (order.size() == 3) done.set_value();
    });
  };
  add(30);
  add(10);
  add(20);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

TEST(ThreadQueue, EarlierDeadlineWakesASleepingThread) {
  TimerQueue queue;
  queue.Schedule(kHour, [] {});
  std::promise<void> done;
  queue.Schedule(5 * kMillisecond, [&] { done.set_value(); });
  // Without the wake-up the thread would sleep towards the one-hour deadline.
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The promise is set from inside the callback, so this count is reliable only if a callback
  // stops being pending before it starts to run. The one left is the one-hour timer.
  EXPECT_EQ(queue.Pending(), 1u);
}

TEST(ThreadQueue, DestructionDropsPendingCallbacksPromptly) {
  bool ran = false;
  const auto start = std::chrono::steady_clock::now();
  {
    TimerQueue queue;
    queue.Schedule(kHour, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
  // The timed span includes the queue's destructor, which must not wait out the hour.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ThreadQueue, SharedQueueIsOneInstance) {
  EXPECT_EQ(&TimerQueue::Shared(), &TimerQueue::Shared());
  std::promise<void> done;
  TimerQueue::Shared().Schedule(Duration(0), [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tarvo::timerqueue
