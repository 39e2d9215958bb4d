#include "capi/handles.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "libs/syncg/map.h"

namespace tarvo::capi {
namespace {

constinit std::atomic<Handle> handleIdx{0};

syncg::Map<Handle, std::shared_ptr<HandleObject>>& handles() {
  // Never destroyed: hosts may release handles from their own exit handlers.
  static auto* registry = new syncg::Map<Handle, std::shared_ptr<HandleObject>>;
  return *registry;
}

}  // namespace

Handle NewHandle(std::shared_ptr<HandleObject> obj) {
  const Handle h = handleIdx.fetch_add(1, std::memory_order_relaxed) + 1;
  if (h == 0) {
    // A reused number could hand one caller's object to another.
    std::fputs("tarvo: handle numbers exhausted\n", stderr);
    std::abort();
  }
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
}

void SetHandleCounterForTest(Handle next) { handleIdx.store(next, std::memory_order_relaxed); }

}  // namespace tarvo::capi
