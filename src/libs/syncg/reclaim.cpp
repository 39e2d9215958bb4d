#include "libs/syncg/reclaim.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace tarvo::syncg {
namespace detail {

constinit std::atomic<std::uint64_t> globalEpoch{1};
constinit std::atomic<bool> lightReaders{false};

namespace {

constexpr std::size_t kCollectBatch = 64;

// Records are never freed: a finished thread's record is reused by the next new thread, so the
// list is as long as the largest number of threads that ever used the map at once.
constinit std::atomic<ThreadRecord*> records{nullptr};

// Objects left behind by threads that finished (or were finishing) before they could be
// destroyed. Pushed whole, taken whole, so no ABA.
struct Batch {
  std::vector<Retired> items;
  Batch* next = nullptr;
};
constinit std::atomic<Batch*> orphans{nullptr};

thread_local bool tlsGone = false;

struct Releaser {
  bool armed = false;
  ~Releaser();
};
thread_local Releaser releaser;

void PushOrphans(std::vector<Retired>&& items) {
  if (items.empty()) return;
  auto* b = new Batch{std::move(items), nullptr};
  b->next = orphans.load(std::memory_order_relaxed);
  while (!orphans.compare_exchange_weak(b->next, b, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
}

bool RegisterBarrier() {
  const long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
         syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Acts as a full fence executed by every running thread of the process: afterwards every
// announcement a reader made before its next pointer load is visible here, and every reader that
// announces later sees what was unlinked before.
void HeavyBarrier() {
  if (lightReaders.load(std::memory_order_relaxed)) {
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) std::abort();
  }
}

// Moves the epoch one step forward when every thread inside a read section entered it during the
// current epoch. Returns true when no other thread was inside a read section at all: then every
// object this thread unlinked before the call is unreachable.
bool Advance() {
  std::uint64_t g = globalEpoch.load(std::memory_order_seq_cst);
  HeavyBarrier();
  bool quiet = true;
  bool current = true;
  for (ThreadRecord* r = records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    const std::uint64_t e = r->epoch.load(std::memory_order_seq_cst);
    if (e != 0) {
      quiet = false;
      current = current && e == g;
    }
  }
  if (current) globalEpoch.compare_exchange_strong(g, g + 1, std::memory_order_seq_cst);
  return quiet;
}

// An object unlinked during epoch e may be seen by sections that entered in e - 1 or e; once the
// epoch has moved two steps past e, all of those have ended.
void DestroyExpired(std::vector<Retired>& items, std::vector<Retired>& keep) {
  const std::uint64_t g = globalEpoch.load(std::memory_order_seq_cst);
  for (const Retired& it : items) {
    if (it.epoch + 2 <= g) {
      it.destroy(it.ptr);
    } else {
      keep.push_back(it);
    }
  }
}

void Collect(ThreadRecord* rec) {
  if (rec->collecting) return;  // a destructor we are running came back here
  rec->collecting = true;
  // Destructors may retire more objects onto rec->retired, so work on detached lists.
  std::vector<Retired> mine;
  mine.swap(rec->retired);
  Batch* b = orphans.exchange(nullptr, std::memory_order_acquire);
  std::vector<Retired> keep;
  if (Advance()) {
    for (const Retired& it : mine) it.destroy(it.ptr);
  } else {
    DestroyExpired(mine, keep);
  }
  // Objects of other threads go by their epoch alone.
  while (b != nullptr) {
    DestroyExpired(b->items, keep);
    Batch* next = b->next;
    delete b;
    b = next;
  }
  rec->retired.insert(rec->retired.end(), keep.begin(), keep.end());
  // When readers hold the epoch back, do not rescan on every section exit.
  rec->collectAt = std::max(kCollectBatch, 2 * rec->retired.size());
  rec->collecting = false;
}

void ReleaseRecord(ThreadRecord* rec) {
  std::vector<Retired> rest;
  rest.swap(rec->retired);
  PushOrphans(std::move(rest));
  rec->temporary = false;
  rec->collectAt = kCollectBatch;
  rec->inUse.store(false, std::memory_order_release);
}

Releaser::~Releaser() {
  tlsGone = true;
  ThreadRecord* rec = tlsRecord;
  if (rec == nullptr) return;
  tlsRecord = nullptr;
  if (rec->depth == 0) Collect(rec);
  ReleaseRecord(rec);
}

}  // namespace

ThreadRecord* AcquireRecord() {
  static const bool registered = [] {
    const bool ok = RegisterBarrier();
    lightReaders.store(ok, std::memory_order_relaxed);
    return ok;
  }();
  (void)registered;
  ThreadRecord* rec = nullptr;
  for (ThreadRecord* r = records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->inUse.load(std::memory_order_relaxed) &&
        r->inUse.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      rec = r;
      break;
    }
  }
  if (rec == nullptr) {
    rec = new ThreadRecord;
    rec->inUse.store(true, std::memory_order_relaxed);
    rec->next = records.load(std::memory_order_relaxed);
    while (!records.compare_exchange_weak(rec->next, rec, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
  }
  rec->depth = 0;
  rec->collectAt = kCollectBatch;
  if (tlsGone) {
    // This thread's thread-local objects are being destroyed: lend the record for one section.
    rec->temporary = true;
    return rec;
  }
  releaser.armed = true;
  tlsRecord = rec;
  return rec;
}

void LeaveSlow(ThreadRecord* rec) {
  if (rec->retired.size() >= rec->collectAt) Collect(rec);
  if (rec->temporary) ReleaseRecord(rec);
}

}  // namespace detail

void Retire(void* ptr, void (*destroy)(void*)) {
  using namespace detail;
  Retired item{ptr, destroy, globalEpoch.load(std::memory_order_seq_cst)};
  ThreadRecord* rec = tlsRecord;
  if (rec == nullptr) {
    if (tlsGone) {
      PushOrphans(std::vector<Retired>{item});
      return;
    }
    rec = AcquireRecord();
  }
  rec->retired.push_back(item);
  if (rec->depth == 0 && rec->retired.size() >= rec->collectAt) Collect(rec);
}

std::size_t Reclaim() {
  using namespace detail;
  ThreadRecord* rec = tlsRecord != nullptr ? tlsRecord : AcquireRecord();
  if (rec->depth == 0) {
    Advance();
    Advance();
    Collect(rec);
  }
  std::size_t left = rec->retired.size();
  if (rec->temporary) ReleaseRecord(rec);
  return left;
}

}  // namespace tarvo::syncg
