#pragma once

// Deferred reclamation for lock-free readers (epoch based).
//
// A reader wraps its lock-free accesses in a ReadGuard. A writer that unlinks an object which
// readers may still be looking at hands it to Retire instead of deleting it; the object is
// destroyed only after every read section that could have seen it has ended. Entering a read
// section is a plain store to a slot owned by the calling thread, so readers on different cores
// never write to a shared cache line and never wait for their store buffer: the collector pays
// for the ordering instead, with one process-wide memory barrier (membarrier) per batch of
// retired objects. Where the kernel lacks that barrier, readers fall back to a sequentially
// consistent store.
//
// Retired objects are destroyed by the retiring thread itself, outside any read section, once
// enough of them have piled up; objects left behind by a finished thread are adopted by the next
// thread that collects. Read sections may nest. A destructor run by the collector may itself
// enter read sections and retire objects.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo::syncg {

namespace detail {

struct Retired {
  void* ptr;
  void (*destroy)(void*);
  std::uint64_t epoch;  // the global epoch when the object was unlinked
};

struct ThreadRecord {
  // The global epoch this thread saw when it entered its outermost read section; 0 outside.
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> inUse{false};
  ThreadRecord* next = nullptr;  // fixed once the record is published
  // Owned by the thread that holds the record.
  unsigned depth = 0;
  bool collecting = false;
  bool temporary = false;  // taken by a thread whose thread-local state is already destroyed
  std::size_t collectAt = 0;
  std::vector<Retired> retired;
};

// Starts at 1 so that 0 can mean "not reading".
extern std::atomic<std::uint64_t> globalEpoch;
// Set once, before the first record is handed out: collectors issue the process-wide barrier, so
// readers need not order their announcement themselves.
extern std::atomic<bool> lightReaders;
inline thread_local ThreadRecord* tlsRecord = nullptr;

ThreadRecord* AcquireRecord();
void LeaveSlow(ThreadRecord* rec);

}  // namespace detail

// A read section. Objects reached through atomics published by writers stay valid until the
// guard is destroyed, provided writers give them to Retire.
class ReadGuard {
 public:
  ReadGuard() : rec_(detail::tlsRecord) {
    if (rec_ == nullptr) rec_ = detail::AcquireRecord();
    if (rec_->depth++ == 0) {
      // The announcement must be ordered before the section's pointer loads, so that a collector
      // scanning the slot either sees it or the reader sees the collector's unlinks.
      const std::uint64_t e = detail::globalEpoch.load(std::memory_order_seq_cst);
      if (detail::lightReaders.load(std::memory_order_relaxed)) {
        rec_->epoch.store(e, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
      } else {
        rec_->epoch.store(e, std::memory_order_seq_cst);
      }
    }
  }
  ~ReadGuard() {
    if (--rec_->depth == 0) {
      rec_->epoch.store(0, std::memory_order_release);
      if (rec_->retired.size() >= rec_->collectAt || rec_->temporary) detail::LeaveSlow(rec_);
    }
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  detail::ThreadRecord* rec_;
};

// Destroys ptr with destroy(ptr) once no read section that began before this call is still
// running. Must be called after the object has been unlinked from every shared location.
void Retire(void* ptr, void (*destroy)(void*));

template <class T>
void RetireObject(T* ptr) {
  Retire(ptr, [](void* p) { delete static_cast<T*>(p); });
}

// Destroys every retired object that can be destroyed now, advancing the epoch as far as readers
// allow. Returns the number of objects this thread still holds. Does nothing inside a read
// section. Retiring threads collect on their own, in batches; this is for tests and for an
// orderly shutdown (it is far slower than a read section: several process-wide barriers).
std::size_t Reclaim();

}  // namespace tarvo::syncg
