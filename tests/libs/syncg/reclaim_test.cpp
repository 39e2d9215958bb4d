/*
 * Checks when retired objects are destroyed. Each test retires an object whose destructor bumps a
 * counter, calls Reclaim and reads the counter, with a read section open elsewhere, a finished
 * thread or destructors that retire more objects as the complication.
 */
#include "libs/syncg/reclaim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace tarvo::syncg {
namespace {

struct Flagged {
  explicit Flagged(std::atomic<int>* d) : destroyed(d) {}
  ~Flagged() { destroyed->fetch_add(1); }
  std::atomic<int>* destroyed;
};

TEST(ReclaimTest, WaitsForReadSectionsThatMightSeeTheObject) {
  std::atomic<int> destroyed{0};
  // The latches fix the order: the reader's section is open before the object is retired, and it
  // ends only after the main thread has seen that Reclaim destroyed nothing.
  std::latch reading(1), retired(1);
  std::thread reader([&] {
    ReadGuard guard;
    reading.count_down();
    retired.wait();
    // Still inside the section that began before the object was retired.
    EXPECT_EQ(destroyed.load(), 0);
  });
  reading.wait();
  RetireObject(new Flagged(&destroyed));
  Reclaim();
  EXPECT_EQ(destroyed.load(), 0) << "destroyed under a running read section";
  retired.count_down();
  reader.join();
  Reclaim();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ReclaimTest, ObjectsLeftByAFinishedThreadAreAdopted) {
  std::atomic<int> destroyed{0};
  std::thread([&] {
    ReadGuard guard;
    RetireObject(new Flagged(&destroyed));
  }).join();
  Reclaim();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ReclaimTest, NestedSectionsAndRetiringDestructors) {
  // A destructor run by the collector retires another object; both must be destroyed once.
  std::atomic<int> destroyed{0};
  struct Chain {
    Chain(std::atomic<int>* d, int left) : destroyed(d), left(left) {}
    ~Chain() {
      ReadGuard guard;
      if (left > 0) RetireObject(new Chain(destroyed, left - 1));
      destroyed->fetch_add(1);
    }
    std::atomic<int>* destroyed;
    int left;
  };
  {
    ReadGuard outer;
    ReadGuard inner;
    RetireObject(new Chain(&destroyed, 3));
  }
  // Starting from 3, the chain destroys objects with left 3, 2, 1 and 0, four in all. One pass
  // need not reach what its own destructors retire, hence the loop; its bound turns a lost object
  // into a failed check instead of a hang.
  for (int i = 0; i < 8 && destroyed.load() < 4; ++i) Reclaim();
  EXPECT_EQ(destroyed.load(), 4);
}

}  // namespace
}  // namespace tarvo::syncg
