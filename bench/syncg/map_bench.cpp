// Look-ups of present keys in Map against the usual alternative, a reader-writer lock around a
// hash map, in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "libs/syncg/map.h"

namespace {

// Both sides of each comparison hold the keys 0 to 1023, and the reading loops wrap at this count,
// so every look-up is for a key that was stored. The maps are built on first use, shared by all
// benchmark threads and not written again, so the figures cover reading only. Raising the count
// enlarges the maps and the range walked together.
constexpr std::uint64_t kKeys = 1024;

// The callback returns true so that Range goes on to the last key; stopping early would leave the
// remaining keys unvisited before timing starts.
tarvo::syncg::Map<std::uint64_t, std::uint64_t>& IntMap() {
  static auto* m = [] {
    auto* m = new tarvo::syncg::Map<std::uint64_t, std::uint64_t>;
    for (std::uint64_t k = 0; k < kKeys; ++k) m->Store(k, k * 3);
    m->Range([](std::uint64_t, std::uint64_t) { return true; });  // publish every key
    return m;
  }();
  return *m;
}

struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<std::uint64_t, std::uint64_t> m;
};

// Filling takes no lock because a function-local static is initialised by one thread while any
// others wait for it to finish. The map is never deleted, so no thread can outlive it.
LockedMap& IntLockedMap() {
  static auto* lm = [] {
    auto* lm = new LockedMap;
    for (std::uint64_t k = 0; k < kKeys; ++k) lm->m.emplace(k, k * 3);
    return lm;
  }();
  return *lm;
}

void BM_MapLoad(benchmark::State& state) {
  auto& m = IntMap();
  // Threads start seven keys apart: thread 0 at key 0, thread 1 at key 7. Each then steps by one,
  // and after 1023 comes 0 again.
  std::uint64_t k = static_cast<std::uint64_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto [v, ok] = m.Load(k);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(ok);
    k = (k + 1) % kKeys;
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is used so that, with two threads, time spent waiting counts too, which CPU time
// could miss.
BENCHMARK(BM_MapLoad)->Threads(1)->Threads(2)->UseRealTime();

void BM_SharedMutexMapLoad(benchmark::State& state) {
  auto& lm = IntLockedMap();
  std::uint64_t k = static_cast<std::uint64_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    std::uint64_t v = 0;
    bool ok = false;
    {
      std::shared_lock lock(lm.mu);
      // The value is copied out while the shared lock is held; the inner block then ends and
      // releases the lock before the result is handed to the benchmark.
      if (auto it = lm.m.find(k); it != lm.m.end()) v = it->second, ok = true;
    }
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(ok);
    k = (k + 1) % kKeys;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexMapLoad)->Threads(1)->Threads(2)->UseRealTime();

// The same with shared_ptr values, the registry's case: copying the result touches the
// value's reference count in both variants.
using Obj = std::shared_ptr<const std::uint64_t>;

// Each value is a separate heap object holding its own key. The Range callback takes the pointer
// by reference, so the callback itself adds no reference.
tarvo::syncg::Map<std::uint64_t, Obj>& PtrMap() {
  static auto* m = [] {
    auto* m = new tarvo::syncg::Map<std::uint64_t, Obj>;
    for (std::uint64_t k = 0; k < kKeys; ++k) m->Store(k, std::make_shared<const std::uint64_t>(k));
    m->Range([](std::uint64_t, const Obj&) { return true; });
    return m;
  }();
  return *m;
}

struct LockedPtrMap {
  std::shared_mutex mu;
  std::unordered_map<std::uint64_t, Obj> m;
};

LockedPtrMap& PtrLockedMap() {
  static auto* lm = [] {
    auto* lm = new LockedPtrMap;
    for (std::uint64_t k = 0; k < kKeys; ++k)
      lm->m.emplace(k, std::make_shared<const std::uint64_t>(k));
    return lm;
  }();
  return *lm;
}

void BM_MapLoadSharedPtr(benchmark::State& state) {
  auto& m = PtrMap();
  std::uint64_t k = static_cast<std::uint64_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto [v, ok] = m.Load(k);
    benchmark::DoNotOptimize(v);
    k = (k + 1) % kKeys;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapLoadSharedPtr)->Threads(1)->Threads(2)->UseRealTime();

void BM_SharedMutexMapLoadSharedPtr(benchmark::State& state) {
  auto& lm = PtrLockedMap();
  std::uint64_t k = static_cast<std::uint64_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    Obj v;
    {
      std::shared_lock lock(lm.mu);
      // Copying the pointer under the lock takes a reference while the entry cannot change. The
      // reference is dropped at the end of the iteration, after the lock is released.
      if (auto it = lm.m.find(k); it != lm.m.end()) v = it->second;
    }
    benchmark::DoNotOptimize(v);
    k = (k + 1) % kKeys;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexMapLoadSharedPtr)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
