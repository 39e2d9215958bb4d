#include "libs/syncg/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Counts allocations made by the current thread, to show that a look-up in an empty map
// allocates nothing.
thread_local std::size_t allocations = 0;

}  // namespace

namespace {
// Out of line so that an optimising compiler does not pair an inlined free
// with a new expression and warn about a mismatch this replacement makes right.
[[gnu::noinline]] void releaseBlock(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { releaseBlock(p); }
void operator delete(void* p, std::size_t) noexcept { releaseBlock(p); }

namespace tarvo::syncg {
namespace {

using StringMap = Map<std::string, std::string>;

// Moves every key into the lock-free snapshot.
template <class M>
void Promote(M& m) {
  m.Range([](const auto&, const auto&) { return true; });
}

TEST(MapTest, EmptyMapAnswersAbsentWithoutAllocating) {
  Map<std::string, std::string> m;
  const std::string key = "missing";
  const std::size_t before = allocations;
  auto [v, ok] = m.Load(key);
  EXPECT_EQ(allocations, before);
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, "");

  auto [dv, dok] = m.LoadAndDelete(key);
  EXPECT_FALSE(dok);
  EXPECT_EQ(dv, "");
  int calls = 0;
  m.Range([&](const std::string&, const std::string&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
}

TEST(MapTest, StoreInOneThreadIsSeenByAnother) {
  Map<int, std::string> m;
  std::thread([&] { m.Store(7, "seven"); }).join();
  std::pair<std::string, bool> got;
  std::thread([&] { got = m.Load(7); }).join();
  EXPECT_EQ(got, std::make_pair(std::string("seven"), true));
}

TEST(MapTest, LoadOrStoreKeepsThePresentValue) {
  // Where the key lives before the call changes which path answers.
  enum class Where { Locked, Snapshot };
  for (Where where : {Where::Locked, Where::Snapshot}) {
    SCOPED_TRACE(where == Where::Locked ? "locked map" : "snapshot");
    StringMap m;
    m.Store("k", "first");
    if (where == Where::Snapshot) Promote(m);
    EXPECT_EQ(m.LoadOrStore("k", "second"), std::make_pair(std::string("first"), true));
    EXPECT_EQ(m.Load("k"), std::make_pair(std::string("first"), true));
    EXPECT_EQ(m.LoadOrStore("new", "v"), std::make_pair(std::string("v"), false));
    EXPECT_EQ(m.Load("new"), std::make_pair(std::string("v"), true));
  }
}

TEST(MapTest, DeletedSnapshotKeyComesBack) {
  // A key deleted from the snapshot stays as a deleted entry; once another key is added the
  // locked map is rebuilt and the deleted entry is expunged. Either way it must read as absent
  // and come back through Store or LoadOrStore.
  struct Case {
    const char* name;
    bool rebuildInBetween;
    bool viaLoadOrStore;
  };
  const Case cases[] = {
      {"store, deleted entry", false, false},
      {"store, expunged entry", true, false},
      {"load-or-store, deleted entry", false, true},
      {"load-or-store, expunged entry", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringMap m;
    m.Store("k", "old");
    m.Store("other", "o");
    Promote(m);
    m.Delete("k");
    EXPECT_FALSE(m.Load("k").second);
    if (c.rebuildInBetween) {
      m.Store("fresh", "f");
      EXPECT_FALSE(m.Load("k").second);
    }
    if (c.viaLoadOrStore) {
      EXPECT_EQ(m.LoadOrStore("k", "new"), std::make_pair(std::string("new"), false));
    } else {
      m.Store("k", "new");
    }
    EXPECT_EQ(m.Load("k"), std::make_pair(std::string("new"), true));
    // The revived key must survive the next promotion, which rebuilds from the locked map.
    Promote(m);
    EXPECT_EQ(m.Load("k"), std::make_pair(std::string("new"), true));
    std::map<std::string, std::string> seen;
    m.Range([&](const std::string& k, const std::string& v) { return seen.emplace(k, v), true; });
    std::map<std::string, std::string> want{{"k", "new"}, {"other", "o"}};
    if (c.rebuildInBetween) want.emplace("fresh", "f");
    EXPECT_EQ(seen, want);
  }
}

TEST(MapTest, LoadAndDeleteReturnsWhatWasThere) {
  for (bool promoted : {false, true}) {
    SCOPED_TRACE(promoted ? "snapshot" : "locked map");
    StringMap m;
    m.Store("k", "v");
    if (promoted) Promote(m);
    EXPECT_EQ(m.LoadAndDelete("absent"), std::make_pair(std::string(), false));
    EXPECT_EQ(m.LoadAndDelete("k"), std::make_pair(std::string("v"), true));
    EXPECT_EQ(m.LoadAndDelete("k"), std::make_pair(std::string(), false));
    EXPECT_FALSE(m.Load("k").second);
  }
}

TEST(MapTest, RangeStopsWhenTheCallbackSaysSo) {
  Map<int, int> m;
  for (int i = 0; i < 10; ++i) m.Store(i, i * i);
  int calls = 0;
  m.Range([&](int, int) { return ++calls, false; });
  EXPECT_EQ(calls, 1);

  std::map<int, int> seen;
  m.Range([&](int k, int v) { return seen.emplace(k, v).second; });
  ASSERT_EQ(seen.size(), 10u);
  for (const auto& [k, v] : seen) EXPECT_EQ(v, k * k);
}

TEST(MapTest, RangeCallbackMayChangeTheMap) {
  Map<int, int> m;
  for (int i = 0; i < 8; ++i) m.Store(i, i);
  m.Range([&](int k, int) {
    if (k % 2 == 0) m.Delete(k);
    m.Store(100 + k, k);
    return true;
  });
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(m.Load(i).second, i % 2 != 0) << i;
    EXPECT_EQ(m.Load(100 + i), std::make_pair(i, true));
  }
}

TEST(MapTest, RepeatedMissesPromoteTheLockedMap) {
  Map<int, int> m;
  for (int i = 0; i < 4; ++i) m.Store(i, i);
  Promote(m);
  for (int i = 4; i < 10; ++i) m.Store(i, i);  // now only in the locked map, 10 keys in all

  const std::uint64_t start = m.LockedOps();
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(m.Load(4 + n % 6), std::make_pair(4 + n % 6, true));
    EXPECT_EQ(m.LockedOps(), start + n + 1) << "look-up " << n << " should have missed";
  }
  const std::uint64_t after = m.LockedOps();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m.Load(i), std::make_pair(i, true));
  EXPECT_EQ(m.LockedOps(), after) << "promoted keys must be read without the lock";

  // Replacing or deleting a key the snapshot knows needs no lock either.
  m.Store(5, 50);
  EXPECT_EQ(m.LoadOrStore(6, 60), std::make_pair(6, true));
  EXPECT_EQ(m.LoadAndDelete(7), std::make_pair(7, true));
  EXPECT_EQ(m.Load(5), std::make_pair(50, true));
  EXPECT_EQ(m.LockedOps(), after);
}

TEST(MapTest, KeysThatComeAndGoLeaveTheSnapshotAsItWas) {
  // The handle registry's pattern: a few lasting keys in the snapshot, and keys added, looked up
  // and deleted again. The locked map then ends up holding no more than the snapshot: it is
  // dropped and reused instead of being promoted, so a cycle allocates only the new key's entry.
  Map<int, int> m;
  for (int i = 0; i < 4; ++i) m.Store(i, i);
  Promote(m);
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = allocations;
    for (int k = 100; k < 300; ++k) {
      m.Store(k, k);
      EXPECT_EQ(m.Load(k), std::make_pair(k, true));
      EXPECT_EQ(m.LoadAndDelete(k), std::make_pair(k, true));
      EXPECT_FALSE(m.Load(k).second);
      const std::uint64_t locked = m.LockedOps();
      for (int i = 0; i < 4; ++i) EXPECT_EQ(m.Load(i), std::make_pair(i, true));
      EXPECT_EQ(m.LockedOps(), locked) << "lasting keys must stay readable without the lock";
    }
    // Each cycle makes its entry and the node holding the value; reclaiming deleted values
    // adds a little now and then. Promoting instead would add a table and its storage.
    if (round == 1) {
      EXPECT_LT(allocations - before, 3u * 200);
    }
  }
  // A lasting key deleted meanwhile is left out of the next locked map; the snapshot is then
  // replaced (promoted), and the key can come back.
  m.Delete(2);
  m.Store(500, 5);
  EXPECT_EQ(m.Load(500), std::make_pair(5, true));
  m.Delete(500);
  EXPECT_FALSE(m.Load(2).second);
  m.Store(2, 22);
  std::map<int, int> seen;
  m.Range([&](int k, int v) { return seen.emplace(k, v), true; });
  EXPECT_EQ(seen, (std::map<int, int>{{0, 0}, {1, 1}, {2, 22}, {3, 3}}));
}

TEST(MapTest, AgreesWithAPlainMapOnRandomOperations) {
  // A small key space forces every transition: deleted, expunged, revived, promoted.
  std::mt19937 rng(12345);
  Map<int, int> m;
  std::map<int, int> model;
  for (int step = 0; step < 20000; ++step) {
    const int key = static_cast<int>(rng() % 16);
    const int value = static_cast<int>(rng() % 1000);
    SCOPED_TRACE("step " + std::to_string(step));
    const auto it = model.find(key);
    const std::pair<int, bool> present =
        it == model.end() ? std::make_pair(0, false) : std::make_pair(it->second, true);
    switch (rng() % 6) {
      case 0:
        ASSERT_EQ(m.Load(key), present);
        break;
      case 1:
        m.Store(key, value);
        model[key] = value;
        break;
      case 2:
        ASSERT_EQ(m.LoadOrStore(key, value),
                  present.second ? present : std::make_pair(value, false));
        model.emplace(key, value);
        break;
      case 3:
        ASSERT_EQ(m.LoadAndDelete(key), present);
        model.erase(key);
        break;
      case 4:
        m.Delete(key);
        model.erase(key);
        break;
      case 5: {
        std::map<int, int> seen;
        bool twice = false;
        m.Range([&](int k, int v) { return twice |= !seen.emplace(k, v).second, true; });
        ASSERT_FALSE(twice);
        ASSERT_EQ(seen, model);
        break;
      }
    }
  }
}

// Lives in a thread-local that is constructed before the thread first touches a map, so its
// destructor runs after the map machinery's own per-thread state is gone.
struct UsesMapAtThreadExit {
  Map<int, int>* m = nullptr;
  std::atomic<bool>* ok = nullptr;
  ~UsesMapAtThreadExit() {
    if (m == nullptr) return;
    m->Store(1, 10);
    const bool seen = m->Load(1) == std::make_pair(10, true);
    m->Store(1, 11);
    m->Delete(1);
    ok->store(seen && !m->Load(1).second);
  }
};

TEST(MapTest, UsableFromThreadLocalDestructors) {
  Map<int, int> m;
  m.Store(1, 0);
  Promote(m);
  std::atomic<bool> ok{false};
  std::thread([&] {
    thread_local UsesMapAtThreadExit user;
    user.m = &m;
    user.ok = &ok;
    m.Store(2, 2);
  }).join();
  EXPECT_TRUE(ok.load());
  EXPECT_FALSE(m.Load(1).second);
  EXPECT_EQ(m.Load(2), std::make_pair(2, true));
  Reclaim();  // adopts what the finished thread retired; ASan reports it if lost
}

// Counts live instances, so that tests can see values being destroyed exactly once.
struct Tracked {
  explicit Tracked(int v) : value(v) { ++live; }
  ~Tracked() { --live; }
  Tracked(const Tracked&) = delete;
  int value;
  static inline std::atomic<int> live{0};
};

TEST(MapTest, ReplacedAndDeletedValuesAreDestroyed) {
  {
    Map<int, std::shared_ptr<Tracked>> m;
    std::weak_ptr<Tracked> replaced, deleted;
    {
      auto a = std::make_shared<Tracked>(1);
      auto b = std::make_shared<Tracked>(2);
      replaced = a;
      deleted = b;
      m.Store(1, std::move(a));
      m.Store(2, std::move(b));
    }
    Promote(m);
    m.Store(1, std::make_shared<Tracked>(3));
    m.Delete(2);
    m.Store(4, std::make_shared<Tracked>(4));  // rebuilds the locked map and expunges key 2
    Reclaim();
    EXPECT_TRUE(replaced.expired());
    EXPECT_TRUE(deleted.expired());
    EXPECT_EQ(Tracked::live.load(), 2);
  }
  Reclaim();
  EXPECT_EQ(Tracked::live.load(), 0);
}

}  // namespace
}  // namespace tarvo::syncg
