#include "capi/handles.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "libs/syncg/flat_table.h"

namespace tarvo::capi {
namespace {

constinit std::atomic<Handle> handleIdx{0};

struct Identity {
  size_t operator()(Handle h) const noexcept { return static_cast<size_t>(h); }
};

// The registry is split in shards by the handle's low bits, each a small table under its own
// lock: consecutive numbers, which threads draw in turn, land in different shards, so threads
// seldom meet on a lock, and a look-up is a lock, one probe and a reference count. A release
// takes the entry out of its table at once and drops the registry's reference after the lock
// is let go: the object goes as soon as no look-up holds a copy, whatever the releasing thread
// does next.
constexpr size_t kShards = 64;

struct alignas(64) Shard {
  std::mutex mu;
  syncg::detail::FlatTable<Handle, std::shared_ptr<HandleObject>, Identity> table;
};

Shard& shardOf(Handle h) {
  // Never destroyed: hosts may release handles from their own exit handlers.
  static auto* shards = new std::array<Shard, kShards>;
  return (*shards)[h % kShards];
}

}  // namespace

Handle NewHandle(std::shared_ptr<HandleObject> obj) {
  const Handle h = handleIdx.fetch_add(1, std::memory_order_relaxed) + 1;
  if (h == 0) {
    // A reused number could hand one caller's object to another.
    std::fputs("tarvo: handle numbers exhausted\n", stderr);
    std::abort();
  }
  Shard& s = shardOf(h);
  std::lock_guard lock(s.mu);
  s.table.insert(h, std::move(obj));
  return h;
}

std::shared_ptr<HandleObject> LookupHandle(Handle h) {
  if (h == 0) return nullptr;
  Shard& s = shardOf(h);
  std::lock_guard lock(s.mu);
  const std::shared_ptr<HandleObject>* found = s.table.find(h);
  return found != nullptr ? *found : nullptr;
}

void ReleaseHandle(Handle h) {
  if (h == 0) return;
  std::shared_ptr<HandleObject> dropped;  // destroyed after the lock is let go
  Shard& s = shardOf(h);
  std::lock_guard lock(s.mu);
  std::shared_ptr<HandleObject>* found = s.table.find(h);
  if (found == nullptr) return;
  dropped = std::move(*found);
  s.table.erase(h);
  // A burst of requests in flight must not leave its table behind.
  if (s.table.capacity() > 64 && s.table.size() * 8 < s.table.capacity()) {
    try {
      s.table.shrink();
    } catch (const std::bad_alloc&) {  // keeps the larger table
    }
  }
}

size_t RegisteredHandles() {
  size_t n = 0;
  for (Handle i = 0; i < kShards; ++i) {
    Shard& s = shardOf(i);
    std::lock_guard lock(s.mu);
    n += s.table.size();
  }
  return n;
}

void SetHandleCounterForTest(Handle next) { handleIdx.store(next, std::memory_order_relaxed); }

}  // namespace tarvo::capi
