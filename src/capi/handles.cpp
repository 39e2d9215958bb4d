#include "capi/handles.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "libs/syncg/map.h"

namespace tarvo::capi {
namespace {

constinit std::atomic<Handle> handleIdx{0};

// The registry's reference to an object. The map reclaims its entries in batches, after every
// reader that might still see them is done; a released object must not wait for that (a thread
// that releases a few requests and goes idle would keep them, bodies included). So the entry
// holds only this slot, and release empties the slot at once: the object goes as soon as no
// look-up holds a copy of the reference.
struct Slot {
  explicit Slot(std::shared_ptr<HandleObject> o) : obj(std::move(o)) {}
  std::atomic<std::shared_ptr<HandleObject>> obj;
};

syncg::Map<Handle, std::shared_ptr<Slot>>& handles() {
  // Never destroyed: hosts may release handles from their own exit handlers.
  static auto* registry = new syncg::Map<Handle, std::shared_ptr<Slot>>;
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
  handles().Store(h, std::make_shared<Slot>(std::move(obj)));
  return h;
}

std::shared_ptr<HandleObject> LookupHandle(Handle h) {
  if (h == 0) return nullptr;
  auto [slot, found] = handles().Load(h);
  if (!found) return nullptr;
  return slot->obj.load(std::memory_order_acquire);
}

void ReleaseHandle(Handle h) {
  if (h == 0) return;
  auto [slot, found] = handles().LoadAndDelete(h);
  if (found) slot->obj.store(nullptr, std::memory_order_release);
}

size_t RegisteredHandles() {
  size_t n = 0;
  handles().Range([&](const Handle&, const std::shared_ptr<Slot>&) {
    ++n;
    return true;
  });
  return n;
}

void SetHandleCounterForTest(Handle next) { handleIdx.store(next, std::memory_order_relaxed); }

}  // namespace tarvo::capi
