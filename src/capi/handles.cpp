#include "capi/handles.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "libs/syncg/map.h"
#include "libs/syncg/reclaim.h"

namespace tarvo::capi {
namespace {

constinit std::atomic<Handle> handleIdx{0};

syncg::Map<Handle, std::shared_ptr<HandleObject>>& handles() {
  // Never destroyed: hosts may release handles from their own exit handlers.
  static auto* registry = new syncg::Map<Handle, std::shared_ptr<HandleObject>>;
  return *registry;
}

// How long a released object may wait for its destruction, at most (plus one more period when
// a reader was looking at it).
constexpr std::chrono::milliseconds kCollectPeriod{100};

}  // namespace

Handle NewHandle(std::shared_ptr<HandleObject> obj) {
  const Handle h = handleIdx.fetch_add(1, std::memory_order_relaxed) + 1;
  if (h == 0) {
    // A reused number could hand one caller's object to another.
    std::fputs("tarvo: handle numbers exhausted\n", stderr);
    std::abort();
  }
  static const bool started = (syncg::StartBackgroundCollector(kCollectPeriod), true);
  (void)started;
  handles().Store(h, std::move(obj));
  return h;
}

std::shared_ptr<HandleObject> LookupHandle(Handle h) {
  if (h == 0) return nullptr;
  return handles().Load(h).first;
}

void ReleaseHandle(Handle h) {
  if (h == 0) return;
  handles().Delete(h);
  // The registry's copy is destroyed by a collection; without this, a thread that releases a
  // few handles and goes idle would keep their objects (request bodies included) alive.
  syncg::Donate();
}

size_t RegisteredHandles() {
  size_t n = 0;
  handles().Range([&](const Handle&, const std::shared_ptr<HandleObject>&) {
    ++n;
    return true;
  });
  return n;
}

void SetHandleCounterForTest(Handle next) { handleIdx.store(next, std::memory_order_relaxed); }

}  // namespace tarvo::capi
