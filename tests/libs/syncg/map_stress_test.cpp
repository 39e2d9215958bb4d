#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "libs/syncg/map.h"

namespace tarvo::syncg {
namespace {

// A value that knows which key it was stored under and counts its live instances, so that a
// torn or misplaced read, a lost destruction or a double one shows up.
struct Item {
  Item(int k, int w) : key(k), writer(w) { ++live; }
  ~Item() {
    key = -1;
    --live;
  }
  Item(const Item&) = delete;
  int key;
  int writer;
  static inline std::atomic<int> live{0};
};
using ItemPtr = std::shared_ptr<const Item>;

constexpr int kThreads = 8;
constexpr int kSharedKeys = 32;
constexpr int kOwnKeys = 8;

int OwnKey(int thread, int i) { return 1000 + thread * kOwnKeys + i; }

TEST(MapStressTest, ConcurrentOperationsKeepTheirPromises) {
  {
    Map<int, ItemPtr> m;
    std::atomic<bool> failed{false};
    auto check = [&](bool ok) {
      if (!ok) failed.store(true);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t + 1);
        // This thread's private keys: nobody else writes them, so their state is exact.
        std::vector<bool> ownPresent(kOwnKeys, false);
        for (int step = 0; step < 4000 && !failed.load(std::memory_order_relaxed); ++step) {
          const int shared = static_cast<int>(rng() % kSharedKeys);
          const int own = static_cast<int>(rng() % kOwnKeys);
          const int ownKey = OwnKey(t, own);
          switch (rng() % 9) {
            case 0: {
              auto [v, ok] = m.Load(shared);
              check(!ok || (v && v->key == shared));
              break;
            }
            case 1:
              m.Store(shared, std::make_shared<const Item>(shared, t));
              break;
            case 2: {
              auto mine = std::make_shared<const Item>(shared, t);
              auto [v, loaded] = m.LoadOrStore(shared, mine);
              check(v && v->key == shared && (loaded || v == mine));
              break;
            }
            case 3: {
              auto [v, ok] = m.LoadAndDelete(shared);
              check(!ok || (v && v->key == shared));
              break;
            }
            case 4: {
              std::set<int> seen;
              m.Range([&](int k, const ItemPtr& v) {
                check(seen.insert(k).second && v && v->key == k);
                return rng() % 64 != 0;
              });
              break;
            }
            case 5:
              m.Store(ownKey, std::make_shared<const Item>(ownKey, t));
              ownPresent[own] = true;
              break;
            case 6: {
              auto [v, ok] = m.Load(ownKey);
              check(ok == ownPresent[own] && (!ok || (v->key == ownKey && v->writer == t)));
              break;
            }
            case 7: {
              auto [v, ok] = m.LoadAndDelete(ownKey);
              check(ok == ownPresent[own]);
              ownPresent[own] = false;
              break;
            }
            case 8: {
              auto [v, loaded] = m.LoadOrStore(ownKey, std::make_shared<const Item>(ownKey, t));
              check(loaded == ownPresent[own] && v->key == ownKey && v->writer == t);
              ownPresent[own] = true;
              break;
            }
          }
        }
        // What this thread believes about its keys must match the map at the end.
        for (int i = 0; i < kOwnKeys; ++i) check(m.Load(OwnKey(t, i)).second == ownPresent[i]);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed.load());
  }
  Reclaim();
  EXPECT_EQ(Item::live.load(), 0) << "every value destroyed exactly once";
}

TEST(MapStressTest, ReadersNeverSeeAReclaimedValue) {
  // Readers hammer a few hot keys while a writer keeps replacing their values and adding keys,
  // so old snapshots and values are retired while readers are in the middle of using them.
  Map<int, ItemPtr> m;
  for (int k = 0; k < 4; ++k) m.Store(k, std::make_shared<const Item>(k, 0));
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 4; ++k) {
          auto [v, ok] = m.Load(k);
          if (!ok || v->key != k) failed.store(true);
        }
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    m.Store(i % 4, std::make_shared<const Item>(i % 4, i));
    if (i % 50 == 0) m.Store(100 + i, std::make_shared<const Item>(100 + i, i));
  }
  stop.store(true);
  for (auto& th : readers) th.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace tarvo::syncg
