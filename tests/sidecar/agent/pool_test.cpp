// The object pool: reuse on one thread without the lock, and never an object
// of one pool handed out by another. The hand-over queue: idle only once
// every item taken is done. The hand-back: items wait for the thread of
// their slot, and nothing waits past a full slot or a quiet queue.
#include "sidecar/agent/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace tarvo::sidecar {
namespace {

struct Item {
  int pool;  // which pool made it
};

struct Counted {
  explicit Counted(int id)
      : pool([this, id] {
          ++made;
          return std::make_unique<Item>(Item{id});
        }) {}
  int made = 0;
  Pool<Item> pool;
};

TEST(Pool, ReusesObjectsAndBuildsOnlyForConcurrentUse) {
  Counted c(1);
  Item* first = nullptr;
  {
    auto a = c.pool.Get();
    first = a.get();
  }
  {
    auto a = c.pool.Get();
    EXPECT_EQ(a.get(), first);
    auto b = c.pool.Get();
    EXPECT_NE(b.get(), first);
  }
  EXPECT_EQ(c.made, 2);
  // One of the two went back to the thread, the other to the shared list.
  EXPECT_EQ(c.pool.Idle(), 1u);
  {
    auto a = c.pool.Get();
    auto b = c.pool.Get();
    EXPECT_NE(a.get(), b.get());
  }
  EXPECT_EQ(c.made, 2);

  // Another thread finds the shared one.
  std::thread([&] {
    auto a = c.pool.Get();
    EXPECT_EQ(a->pool, 1);
  }).join();
  EXPECT_EQ(c.made, 2);
}

TEST(Pool, NeverHandsOutAnotherPoolsObject) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Pools made one after another, often at the same address.
    auto c = std::make_unique<Counted>(round);
    { auto a = c->pool.Get(); }
    c.reset();
    c = std::make_unique<Counted>(100 + round);
    auto a = c->pool.Get();
    EXPECT_EQ(a->pool, 100 + round);
    EXPECT_EQ(c->made, 1);
  }
}

// An empty queue is not idle while a taker still holds an item: waiting for
// post-processing to finish must wait for the worker, not just the queue.
// The queue's storage wraps around and grows while holding items: order is
// kept across both, and a taken slot lets go of what its item held.
TEST(Ring, KeepsOrderAcrossWrapAndGrowth) {
  Ring<std::shared_ptr<int>> ring;
  std::deque<std::shared_ptr<int>> model;
  int next = 0;
  // Bursts of pushes larger than the pops, then a drain: every size from
  // empty to past several doublings, with the head anywhere in the block.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 1 + round % 7; ++i) {
      auto v = std::make_shared<int>(next++);
      ring.push_back(v);
      model.push_back(v);
    }
    for (int i = 0; i < round % 5 && !model.empty(); ++i) {
      std::weak_ptr<int> held = ring.front();
      ASSERT_EQ(*ring.front(), *model.front());
      ring.pop_front();
      model.pop_front();
      EXPECT_TRUE(held.expired()) << "the slot still holds the item";
    }
    ASSERT_EQ(ring.size(), model.size());
  }
  while (!model.empty()) {
    ASSERT_EQ(*ring.front(), *model.front());
    ring.pop_front();
    model.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

TEST(BoundedQueue, IdleOnlyWhenEveryTakenItemIsDone) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.WaitIdle(std::chrono::milliseconds(0)));
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  EXPECT_FALSE(q.WaitIdle(std::chrono::milliseconds(0)));

  std::stop_source stop;
  int item = 0;
  ASSERT_EQ(q.Pop(stop.get_token(), item), BoundedQueue<int>::PopResult::Item);
  ASSERT_EQ(q.Pop(stop.get_token(), item), BoundedQueue<int>::PopResult::Item);
  EXPECT_EQ(item, 2);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(q.WaitIdle(std::chrono::milliseconds(0))) << "two items in hand";
  q.Done();
  EXPECT_FALSE(q.WaitIdle(std::chrono::milliseconds(0))) << "one item in hand";

  // A waiter on another thread is woken by the last Done.
  std::thread taker([&] { q.Done(); });
  EXPECT_TRUE(q.WaitIdle(std::chrono::seconds(30))) << "the last Done did not wake the waiter";
  taker.join();
}

// Items reach a waiting taker whether it dozes (items came recently) or
// sleeps (none came for a while); Close and a stop request end the wait in
// either state.
TEST(BoundedQueue, WaitingTakerGetsEveryItemDozingOrAsleep) {
  using Result = BoundedQueue<int>::PopResult;
  BoundedQueue<int> q(64);
  std::stop_source stop;
  std::vector<int> got;
  Result last = Result::Item;
  std::thread taker([&] {
    int item = 0;
    while ((last = q.Pop(stop.get_token(), item)) == Result::Item) {
      got.push_back(item);
      q.Done();
    }
  });
  ASSERT_TRUE(q.Push(1));
  EXPECT_TRUE(q.WaitIdle(std::chrono::seconds(30))) << "a dozing taker missed the item";
  // Long enough for the taker to give up dozing and sleep until woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(q.Push(2));
  EXPECT_TRUE(q.WaitIdle(std::chrono::seconds(30))) << "a sleeping taker was not woken";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  q.Close();
  taker.join();
  EXPECT_EQ(last, Result::Closed);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(q.Push(3));

  BoundedQueue<int> open(4);
  for (int pause : {0, 400}) {
    SCOPED_TRACE(pause);
    std::stop_source s;
    std::thread t([&] {
      int item = 0;
      last = open.Pop(s.get_token(), item);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    s.request_stop();
    t.join();
    EXPECT_EQ(last, Result::Stopped);
  }
}

// A taker that waits through every doze without an item runs its quiet
// callback once, then sleeps until an item comes; the next quiet spell runs
// it again.
TEST(BoundedQueue, QuietRunsOnceBeforeTheTakerSleeps) {
  BoundedQueue<int> q(8);
  std::atomic<int> quiets{0};
  std::stop_source stop;
  std::vector<int> got;
  std::thread taker([&] {
    int item = 0;
    const std::function<void()> quiet = [&] { quiets.fetch_add(1); };
    while (q.Pop(stop.get_token(), item, quiet) == BoundedQueue<int>::PopResult::Item) {
      got.push_back(item);
      q.Done();
    }
  });
  auto waitForQuiets = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (quiets.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return quiets.load();
  };
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(waitForQuiets(1), 1) << "the queue went quiet without the callback";
  // Asleep now: a quiet queue does not run it again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(quiets.load(), 1);
  ASSERT_TRUE(q.Push(2));
  ASSERT_TRUE(q.WaitIdle(std::chrono::seconds(30))) << "a sleeping taker was not woken";
  EXPECT_EQ(waitForQuiets(2), 2);
  q.Close();
  taker.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(HandBack, ItemsWaitForTheThreadOfTheirSlot) {
  using Item = std::shared_ptr<int>;
  HandBack<Item> back;
  const uint32_t mine = back.ThisThreadSlot();
  EXPECT_EQ(back.ThisThreadSlot(), mine) << "a thread keeps its slot";
  uint32_t other = mine;
  std::thread([&] { other = back.ThisThreadSlot(); }).join();
  ASSERT_NE(other, mine) << "the second thread shares the first one's slot";

  std::weak_ptr<int> ours, theirs;
  {
    Item a = std::make_shared<int>(1), b = std::make_shared<int>(2);
    ours = a;
    theirs = b;
    ASSERT_TRUE(back.Put(mine, a));
    ASSERT_TRUE(back.Put(other, b));
    EXPECT_FALSE(a) << "a kept item is moved from";
  }
  EXPECT_EQ(back.Size(), 2u);
  back.Collect();
  EXPECT_TRUE(ours.expired()) << "this thread's item was not let go";
  EXPECT_FALSE(theirs.expired()) << "another thread's item was let go";
  EXPECT_EQ(back.Size(), 1u);
  back.Collect();  // nothing of ours left: no change
  EXPECT_EQ(back.Size(), 1u);

  // A full slot refuses, and the refused item stays with its owner.
  std::vector<std::weak_ptr<int>> kept;
  for (size_t i = 0; i < HandBack<Item>::kPerSlot; ++i) {
    Item p = std::make_shared<int>(static_cast<int>(i));
    kept.push_back(p);
    ASSERT_TRUE(back.Put(mine, p)) << i;
  }
  Item extra = std::make_shared<int>(99);
  EXPECT_FALSE(back.Put(mine, extra));
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, 99);
  // One call lets go of a few only.
  back.Collect();
  EXPECT_EQ(back.Size(), 1 + HandBack<Item>::kPerSlot - HandBack<Item>::kPerCall);

  back.CollectAll();
  EXPECT_EQ(back.Size(), 0u);
  EXPECT_TRUE(theirs.expired());
  for (const auto& w : kept) EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace tarvo::sidecar
