/*
 * Exercises the handle registry, which maps numbers to shared objects: NewHandle registers an
 * object and gives its number, LookupHandle finds it by number and kind, and ReleaseHandle removes
 * it. The tests share one process-wide registry and counter, so they compare against earlier state
 * instead of assuming an empty registry. The handle drawn during static initialization is never
 * released, and a later test uses it to show that unrelated entries survive.
 */
#include "capi/handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "libs/syncg/reclaim.h"

namespace tarvo::capi {
namespace {

struct Instance : HandleObject {};
struct Request : HandleObject {
  explicit Request(int n) : n(n) {}
  int n;
};

// Taken before any test runs, so nothing else can have drawn a number yet.
const Handle firstHandle = NewHandle(std::make_shared<Instance>());

TEST(HandlesTest, NumbersStartAtOneAndAreDistinctAcrossThreads) {
  EXPECT_EQ(firstHandle, 1u);
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<Handle>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while threads
    // start. Each thread appends only to its own inner vector, so no lock is needed, and the joins
    // below come before any read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(NewHandle(std::make_shared<Request>(i)));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Handle> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number was given twice";
  EXPECT_GT(all.front(), firstHandle);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      auto r = LookupHandle<Request>(got[t][i]);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->n, i);
      ReleaseHandle(got[t][i]);
    }
  }
}

// Final classes are told apart by their exact type, the others by the class hierarchy.
struct Sealed final : HandleObject {};
struct Other final : HandleObject {};
// Not final, so it covers the hierarchy path: its handle must also be found as a Request, here
// with n equal to 6.
struct Derived : Request {
  Derived() : Request(6) {}
};

TEST(HandlesTest, LookupChecksTheKind) {
  const Handle i = NewHandle(std::make_shared<Instance>());
  const Handle r = NewHandle(std::make_shared<Request>(5));
  const Handle d = NewHandle(std::make_shared<Derived>());
  const Handle s = NewHandle(std::make_shared<Sealed>());
  const Handle o = NewHandle(std::make_shared<Other>());
  EXPECT_NE(LookupHandle<Instance>(i), nullptr);
  EXPECT_EQ(LookupHandle<Request>(i), nullptr);
  EXPECT_EQ(LookupHandle<Instance>(r), nullptr);
  ASSERT_NE(LookupHandle<Request>(r), nullptr);
  EXPECT_EQ(LookupHandle<Request>(r)->n, 5);
  ASSERT_NE(LookupHandle<Request>(d), nullptr) << "a derived class is its base";
  EXPECT_EQ(LookupHandle<Request>(d)->n, 6);
  EXPECT_EQ(LookupHandle<Sealed>(s).get(), LookupHandle(s).get());
  for (Handle h : {i, r, d, o, Handle{0}}) EXPECT_EQ(LookupHandle<Sealed>(h), nullptr) << h;
  EXPECT_NE(LookupHandle<Other>(o), nullptr);
  EXPECT_EQ(LookupHandle<Other>(s), nullptr);
  EXPECT_EQ(HandleCast<Sealed>(nullptr), nullptr);
  for (Handle h : {i, r, d, s, o}) ReleaseHandle(h);
}

TEST(HandlesTest, ABurstOfHandlesIsGivenBack) {
  // Many at once and then none: every one is found while registered, and releasing them all
  // leaves the registry as it was.
  const size_t before = RegisteredHandles();
  std::vector<Handle> burst;
  for (int n = 0; n < 20000; ++n) burst.push_back(NewHandle(std::make_shared<Request>(n)));
  EXPECT_EQ(RegisteredHandles(), before + burst.size());
  // Releases the 10000 even positions first, so the odd ones must still be found after their
  // neighbours are gone.
  for (size_t n = 0; n < burst.size(); n += 2) ReleaseHandle(burst[n]);
  for (size_t n = 1; n < burst.size(); n += 2) {
    auto r = LookupHandle<Request>(burst[n]);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->n, static_cast<int>(n));
    ReleaseHandle(burst[n]);
  }
  EXPECT_EQ(RegisteredHandles(), before);
  for (Handle h : burst) ASSERT_EQ(LookupHandle(h), nullptr);
}

TEST(HandlesTest, ReleaseDropsOnlyTheRegistryReference) {
  auto kept = std::make_shared<Request>(1);
  const Handle a = NewHandle(kept);
  std::weak_ptr<Request> dropped;
  Handle b;
  {
    auto obj = std::make_shared<Request>(2);
    dropped = obj;
    // Moving the pointer leaves the registry as the only strong owner once the block ends; a copy
    // would not change that, but kept above does stay owned here.
    b = NewHandle(std::move(obj));
  }
  EXPECT_FALSE(dropped.expired()) << "the registry holds a strong reference";
  ReleaseHandle(a);
  ReleaseHandle(b);
  EXPECT_EQ(LookupHandle(a), nullptr);
  EXPECT_EQ(LookupHandle(b), nullptr);
  EXPECT_EQ(kept->n, 1) << "a reference held elsewhere keeps the object";
  // Lookups fail before this call, but destruction is checked only after it, so that a reference
  // whose release was deferred has been dropped.
  syncg::Reclaim();
  EXPECT_TRUE(dropped.expired()) << "releasing the handle released the object";
}

TEST(HandlesTest, ReleasingUnknownNumbersDoesNothing) {
  const Handle h = NewHandle(std::make_shared<Request>(3));
  for (Handle bogus : {Handle{0}, h + 1000000, ~Handle{0}}) {
    ReleaseHandle(bogus);
    EXPECT_EQ(LookupHandle(bogus), nullptr);
  }
  ReleaseHandle(h);
  ReleaseHandle(h);  // twice is the same as unknown
  EXPECT_EQ(LookupHandle(h), nullptr);
  EXPECT_EQ(LookupHandle(firstHandle) != nullptr, true) << "other handles are untouched";
}

TEST(HandlesDeathTest, RunningOutOfNumbersIsFatal) {
  // In this style the child process runs the test binary afresh, so the changed counter never
  // reaches the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetHandleCounterForTest(~Handle{0});
        NewHandle(std::make_shared<Instance>());
      },
      "handle numbers exhausted");
}

}  // namespace
}  // namespace tarvo::capi
