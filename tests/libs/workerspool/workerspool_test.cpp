/*
 * Checks the channel and the dispatcher that reads from it, using real threads: buffered and
 * unbuffered hand-over, stopping, closing, waking and the limit on parallel batches. Where a test
 * must know that another thread got somewhere, it polls with eventually or waits on a condition
 * variable instead of sleeping for a fixed time. Dispatcher tests share an unbuffered Chan with
 * the Dispatcher and feed it through Send. Resetting the Dispatcher joins its threads, so what the
 * batches wrote can be read afterwards.
 */
#include "libs/workerspool/workerspool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/workerspool/chan.h"

namespace tarvo::workerspool {
namespace {

constexpr auto kWait = std::chrono::seconds(20);

// Waits (bounded) until pred holds; false when the time ran out.
template <class P>
bool eventually(P pred) {
  // The steady clock keeps the bound unaffected by changes to the wall clock. pred is called again
  // and again while other threads run, so it may read only atomics or state with its own locking.
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ChanTest, BufferedSendWaitsForRoomAndResumes) {
  Chan<int> ch(2);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 1; i <= 3; ++i) {
      // An empty stop token can never be stopped, so only room in the buffer or a close ends this
      // wait.
      ASSERT_TRUE(ch.Send({}, i));
      sent++;
    }
  });
  // sent goes up after Send returns, so 2 means both slots are filled and the third call cannot
  // finish yet.
  ASSERT_TRUE(eventually([&] { return sent.load() == 2; }));
  // The third item has no room until one is taken.
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(sent.load(), 2);
  int v = 0;
  ASSERT_TRUE(ch.Recv({}, v));
  EXPECT_EQ(v, 1);
  // Taking 1 left [2]; once the sender has ended, its third item is in and the buffer is [2, 3].
  sender.join();
  EXPECT_EQ(ch.Size(), 2u);
  ASSERT_TRUE(ch.Recv({}, v));
  EXPECT_EQ(v, 2);
  ASSERT_TRUE(ch.Recv({}, v));
  EXPECT_EQ(v, 3);
}

TEST(ChanTest, StopEndsEveryWait) {
  struct Case {
    const char* name;
    size_t capacity;
    int prefill;
    bool send;
  };
  const Case cases[] = {
      {"send on a full buffer", 1, 1, true},
      {"send without buffer and no receiver", 0, 0, true},
      {"receive on an empty buffer", 1, 0, false},
      {"receive without buffer and no sender", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(c.capacity);
    for (int i = 0; i < c.prefill; ++i) ASSERT_TRUE(ch.Send({}, i));
    std::stop_source stop;
    // -1 means the call has not returned; false and true are stored as 0 and 1.
    std::atomic<int> result{-1};
    std::thread t([&] {
      int v = 0;
      result = c.send ? ch.Send(stop.get_token(), 99) : ch.Recv(stop.get_token(), v);
    });
    // May run before or after the thread starts waiting. Either way the call must return false, so
    // the test needs no synchronisation here.
    stop.request_stop();
    t.join();
    EXPECT_EQ(result.load(), 0);
    // A withdrawn offer leaves nothing behind.
    EXPECT_EQ(ch.Size(), static_cast<size_t>(c.prefill));
  }
}

TEST(ChanTest, CloseRefusesNewItemsAndLetsReceiversDrain) {
  Chan<int> full(1);
  ASSERT_TRUE(full.Send({}, 1));
  Chan<int> unbuffered(0);
  std::atomic<int> blockedSend{-1}, offer{-1};
  std::thread a([&] { blockedSend = full.Send({}, 2); });
  std::thread b([&] { offer = unbuffered.Send({}, 3); });
  // An unbuffered channel counts a waiting offer in Size, so 1 shows that thread b is inside Send.
  // Thread a gives no such sign and needs none: the buffer is full, so its Send fails whether it
  // starts before or after Close.
  ASSERT_TRUE(eventually([&] { return unbuffered.Size() == 1; }));
  full.Close();
  unbuffered.Close();
  a.join();
  b.join();
  EXPECT_EQ(blockedSend.load(), 0);
  EXPECT_EQ(offer.load(), 0);
  EXPECT_EQ(unbuffered.Size(), 0u) << "a refused offer is withdrawn";
  EXPECT_FALSE(full.Send({}, 4));
  int v = 0;
  ASSERT_TRUE(full.Recv({}, v));
  EXPECT_EQ(v, 1);
  // Closed and drained, so Recv returns false instead of waiting; RecvOrWake reports the same
  // state as Stopped.
  EXPECT_FALSE(full.Recv({}, v));
  EXPECT_EQ(full.RecvOrWake({}, v, [] { return false; }), Chan<int>::RecvStatus::Stopped);
}

TEST(ChanTest, UnbufferedSendReturnsOnlyOnceTaken) {
  Chan<std::string> ch(0);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send({}, "batch"));
    returned = true;
  });
  // The offer is visible but not taken, which is exactly when Send must not have returned.
  ASSERT_TRUE(eventually([&] { return ch.Size() == 1; }));
  EXPECT_FALSE(returned.load());
  std::string got;
  ASSERT_TRUE(ch.Recv({}, got));
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(got, "batch");
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChanTest, RecvOrWakePrefersTheWakeCondition) {
  Chan<int> ch(4);
  std::atomic<bool> set{false};
  auto wake = [&] { return set.load(); };
  int v = 0;
  ASSERT_TRUE(ch.Send({}, 1));
  EXPECT_EQ(ch.RecvOrWake({}, v, wake), Chan<int>::RecvStatus::Item);
  EXPECT_EQ(v, 1);
  std::thread t([&] {
    // The flag is set before Wake, so a receiver that wakes and checks its condition again finds
    // it true. The other order could wake it too early and leave it waiting.
    set = true;
    ch.Wake();
  });
  EXPECT_EQ(ch.RecvOrWake({}, v, wake), Chan<int>::RecvStatus::Woken);
  t.join();
  ASSERT_TRUE(ch.Send({}, 2));
  // An item and the wake condition are both present: the condition wins and the item stays queued,
  // which is why the next call still receives 2.
  EXPECT_EQ(ch.RecvOrWake({}, v, wake), Chan<int>::RecvStatus::Woken);
  set = false;
  EXPECT_EQ(ch.RecvOrWake({}, v, wake), Chan<int>::RecvStatus::Item);
  EXPECT_EQ(v, 2);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(ch.RecvOrWake(stop.get_token(), v, wake), Chan<int>::RecvStatus::Stopped);
}

// A batch function that holds every batch until released, recording how many
// run at once and which worker ran what.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int maxRunning = 0;
  int done = 0;
  bool open = false;
  std::vector<int> seen;

  // cv.wait gives up the mutex, so several batches can be held here together and running counts
  // them all. The stop token is ignored: a test has to call release before joining the workers, or
  // the join would hang.
  void run(std::stop_token, int& batch) {
    std::unique_lock lk(mu);
    running++;
    maxRunning = std::max(maxRunning, running);
    seen.push_back(batch);
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    running--;
    done++;
    cv.notify_all();
  }
  // pred runs with mu held, so it may read the fields directly but must not lock mu itself.
  bool waitFor(auto pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, pred);
  }
  // open is never reset, so batches that start later pass straight through.
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(DispatcherTest, RunsAtMostNBatchesAtOnceAndHoldsBackTheRest) {
  auto work = std::make_shared<Chan<int>>(0);
  Gate gate;
  std::stop_source ctx;
  auto d = Dispatcher<int>::NewDispatcher(work, 3);
  d->Start(ctx.get_token(), [&](std::stop_token st, int& b) { gate.run(st, b); });

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(work->Send({}, i));
  ASSERT_TRUE(gate.waitFor([&] { return gate.running == 3; }));
  // All workers busy: the dispatcher takes one more and holds it; the one
  // after that waits on the hand-over.
  ASSERT_TRUE(work->Send({}, 3));
  std::atomic<bool> fifthHandedOver{false};
  std::thread sender([&] {
    EXPECT_TRUE(work->Send({}, 4));
    fifthHandedOver = true;
  });
  // The fifth item is now on offer and nobody takes it: three batches are running and the fourth
  // item is held by the dispatcher.
  ASSERT_TRUE(eventually([&] { return work->Size() == 1; }));
  EXPECT_FALSE(fifthHandedOver.load());

  gate.release();
  sender.join();
  ASSERT_TRUE(gate.waitFor([&] { return gate.done == 5; }));
  // Exactly 3: the earlier wait saw three running at once, and no moment had more.
  EXPECT_EQ(gate.maxRunning, 3);
  // Compared as a set because the order in which workers start their batches is not fixed.
  std::set<int> seen(gate.seen.begin(), gate.seen.end());
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4}));
  ctx.request_stop();
  d.reset();  // joins every thread; a hang here fails by the test's time-out
}

TEST(DispatcherTest, ZeroWorkersIsTakenAsOne) {
  auto work = std::make_shared<Chan<int>>(0);
  auto d = Dispatcher<int>::NewDispatcher(work, 0);
  EXPECT_EQ(d->workersNum, 1);
  std::mutex mu;
  std::condition_variable cv;
  int sum = 0;
  std::stop_source ctx;
  d->Start(ctx.get_token(), [&](std::stop_token, int& b) {
    std::lock_guard lk(mu);
    sum += b;
    cv.notify_all();
  });
  ASSERT_TRUE(work->Send({}, 5));
  ASSERT_TRUE(work->Send({}, 7));
  std::unique_lock lk(mu);
  // 5 + 7 = 12, so the single worker went on to a second batch after finishing its first.
  EXPECT_TRUE(cv.wait_for(lk, kWait, [&] { return sum == 12; }));
}

TEST(DispatcherTest, StoppingTheContextEndsWorkersAndDispatcher) {
  auto work = std::make_shared<Chan<int>>(0);
  std::stop_source ctx;
  auto d = Dispatcher<int>::NewDispatcher(work, 4);
  std::atomic<bool> sawStop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  d->Start(ctx.get_token(), [&](std::stop_token st, int&) {
    {
      std::lock_guard lk(mu);
      started = true;
      cv.notify_all();
    }
    // A long batch learns of the stop through its token.
    std::mutex m;
    std::condition_variable_any c;
    std::unique_lock lk(m);
    // The predicate is always false, so only the token can end this wait. It takes
    // condition_variable_any, as std::condition_variable has no wait that accepts a stop token.
    c.wait(lk, st, [] { return false; });
    sawStop = st.stop_requested();
  });
  ASSERT_TRUE(work->Send({}, 1));
  {
    std::unique_lock lk(mu);
    // Stopping before the batch has begun could leave it never run, and sawStop would stay false.
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return started; }));
  }
  ctx.request_stop();
  d.reset();
  EXPECT_TRUE(sawStop.load());
  // Nobody reads the hand-over any more.
  std::stop_source giveUp;
  giveUp.request_stop();
  // The token is already stopped, so Send returns at once instead of blocking, and false shows
  // that no receiver took the item.
  EXPECT_FALSE(work->Send(giveUp.get_token(), 2));
}

TEST(DispatcherTest, DestroyingWithoutStopJoinsTheThreads) {
  auto work = std::make_shared<Chan<int>>(0);
  auto d = Dispatcher<int>::NewDispatcher(work, 2);
  // This token can never be stopped, so the destructor has to end the threads by itself.
  d->Start({}, [](std::stop_token, int&) {});
  d.reset();
}

TEST(WorkerTest, UUIDsAreVersion4AndDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the version digit. Index 19 holds the variant, whose
    // top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace tarvo::workerspool
