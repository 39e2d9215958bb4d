// The object pool: reuse on one thread without the lock, and never an object
// of one pool handed out by another. The hand-over queue: idle only once
// every item taken is done.
#include "sidecar/agent/pool.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvo::sidecar
