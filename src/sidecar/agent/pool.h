// Small concurrency helpers of the agent: an object pool, the bounded
// hand-over queue of post-processing and the hand-back of finished requests.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace tarvo::sidecar {

// Reusable objects that are costly to build (parsers, walkers, checkers). Get
// hands one out for the lease's lifetime; the lease puts it back. An empty
// pool builds a new object, so the pool grows to the number of concurrent
// users and no further. Each thread keeps the last object it put back, so a
// thread that takes one object of a pool at a time never takes the lock.
template <class T>
class Pool {
 public:
  explicit Pool(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<T> obj) : pool_(pool), obj_(std::move(obj)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
      if (obj_) pool_->put(std::move(obj_));
    }
    T* operator->() const { return obj_.get(); }
    T& operator*() const { return *obj_; }
    T* get() const { return obj_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<T> obj_;
  };

  Lease Get() {
    if (Cached& c = cached(); c.obj && c.pool == serial_) return Lease(this, std::move(c.obj));
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> obj = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(obj));
      }
    }
    return Lease(this, make_());
  }

  // The objects put back and not held by a thread (see above).
  size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  // The object a thread put back last, and the pool it belongs to: pools are
  // told apart by a serial, never by address, as a pool may be made where an
  // earlier one was.
  struct Cached {
    uint64_t pool = 0;
    std::unique_ptr<T> obj;
  };
  static Cached& cached() {
    thread_local Cached c;
    return c;
  }
  static uint64_t nextSerial() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
  }

  void put(std::unique_ptr<T> obj) noexcept {
    if (Cached& c = cached(); !c.obj) {
      c.pool = serial_;
      c.obj = std::move(obj);
      return;
    }
    try {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(obj));
    } catch (...) {
      // Out of memory while growing the idle list: the object is dropped,
      // which a pool may always do.
    }
  }

  std::function<std::unique_ptr<T>()> make_;
  const uint64_t serial_ = nextSerial();
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

// First-in first-out storage in one block that grows by doubling and is then
// reused: a queue that items pass through all the time allocates only while
// it grows. T must be default-constructible; a taken slot is reset to T{}.
template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return slots_[head_]; }
  void push_back(T item) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()] = std::move(item);
    ++size_;
  }
  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }

 private:
  void grow() {
    std::vector<T> bigger(slots_.empty() ? 8 : 2 * slots_.size());
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// A bounded first-in first-out queue. Push waits while the queue is full; Pop
// waits for an item, the queue's closing or a stop request. An item taken by
// Pop counts as in hand until its taker calls Done, so that WaitIdle can tell
// when every item pushed has been dealt with.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        wakeAt_(std::clamp<size_t>(capacity_ / 2, 1, kBatch)) {}

  // False when the queue is closed (the item is not taken).
  bool Push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    // A dozing taker looks again by itself within a doze; waking it costs
    // the pushing thread a system call and a switch to the taker, so it is
    // woken early only for a batch. A taker in a deep sleep is always woken.
    if (sleeping_ > 0 || (dozing_ > 0 && items_.size() >= wakeAt_)) notEmpty_.notify_one();
    return true;
  }

  enum class PopResult { Item, Closed, Stopped };

  // quiet, when given, runs (without the queue's lock) once the queue has
  // stayed empty through every doze, just before the taker goes to sleep.
  PopResult Pop(std::stop_token stop, T& out, const std::function<void()>& quiet = {}) {
    std::unique_lock lock(mu_);
    // While items keep coming, an empty queue is waited on in short dozes
    // that pushes do not interrupt (items then wait at most one doze); after
    // kDozes of them without an item the taker sleeps until woken.
    for (int dozes = 0; !closed_ && items_.empty();) {
      if (stop.stop_requested()) return PopResult::Stopped;
      if (dozes < kDozes) {
        ++dozes;
        ++dozing_;
        notEmpty_.wait_for(lock, stop, kDoze, [&] { return closed_ || items_.size() >= wakeAt_; });
        --dozing_;
      } else if (quiet && dozes == kDozes) {
        ++dozes;
        lock.unlock();
        quiet();
        lock.lock();
      } else {
        ++sleeping_;
        notEmpty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
        --sleeping_;
      }
    }
    if (items_.empty()) return PopResult::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    ++inHand_;
    notFull_.notify_one();
    return PopResult::Item;
  }

  // The taker of an item (one Pop that returned Item) has finished with it.
  void Done() {
    std::lock_guard lock(mu_);
    if (inHand_ > 0) --inHand_;
    if (inHand_ == 0 && items_.empty()) idle_.notify_all();
  }

  // Waits until the queue is empty and no item is in hand, at most `timeout`.
  // False when the time ran out first. Items pushed meanwhile are waited for
  // too.
  bool WaitIdle(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [&] { return items_.empty() && inHand_ == 0; });
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  static constexpr std::chrono::microseconds kDoze{1000};
  static constexpr int kDozes = 100;
  static constexpr size_t kBatch = 32;

  const size_t capacity_;
  const size_t wakeAt_;  // queued items that wake a dozing taker at once
  int dozing_ = 0;
  int sleeping_ = 0;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  mutable std::condition_variable idle_;
  Ring<T> items_;
  size_t inHand_ = 0;
  bool closed_ = false;
};

// Finished requests handed back to the threads that made them.
//
// A request's memory mostly comes from the host thread that ran it. With
// glibc's allocator a background thread that frees it takes that thread's
// arena lock, and while the host allocates for its next request the two
// contend: each time the background thread had to wait, the host pays a futex
// wake-up on its way out of malloc. Measured through the C interface, that
// took more than half of a request's time on the host thread. So a worker puts
// a finished request here, in the slot of the thread that made it, and that
// thread lets it go on its next call, into its own arena and cache.
//
// Threads get slots in turn; past kSlots threads share them. A call lets go
// of at most kPerCall items, so that no request pays for a whole burst that a
// worker finished at once. A slot holds at most kPerSlot items, past which the
// worker lets go itself, as it does with everything here once its queue has
// gone quiet: a thread that stopped calling leaves nothing behind for long.
template <class T>
class HandBack {
 public:
  static constexpr uint32_t kSlots = 16;
  static constexpr size_t kPerSlot = 64;
  static constexpr size_t kPerCall = 8;

  HandBack() = default;
  HandBack(const HandBack&) = delete;
  HandBack& operator=(const HandBack&) = delete;

  // The calling thread's slot.
  static uint32_t ThisThreadSlot() {
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  // Keeps item (moved from) for the thread of `slot`; false, with item left
  // as it was, when that slot is full.
  bool Put(uint32_t slot, T& item) {
    Slot& s = slots_[slot % kSlots];
    std::lock_guard lock(s.mu);
    if (s.items.size() >= kPerSlot) return false;
    if (s.items.capacity() == 0) s.items.reserve(kPerSlot);
    s.items.push_back(std::move(item));
    s.count.store(s.items.size(), std::memory_order_release);
    return true;
  }

  // Lets go of at most kPerCall of what waits in the calling thread's slot.
  // Costs one load when nothing does.
  void Collect() { collect(slots_[ThisThreadSlot()], kPerCall); }

  // Lets go of everything kept.
  void CollectAll() {
    for (Slot& s : slots_) {
      while (s.count.load(std::memory_order_acquire) != 0) collect(s, kPerCall);
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (const Slot& s : slots_) n += s.count.load(std::memory_order_acquire);
    return n;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<size_t> count{0};
    std::mutex mu;
    std::vector<T> items;  // its storage stays with the slot
  };

  static void collect(Slot& s, size_t most) {
    if (s.count.load(std::memory_order_acquire) == 0) return;
    std::array<T, kPerCall> taken;
    {
      std::lock_guard lock(s.mu);
      for (size_t n = 0; n < most && !s.items.empty(); ++n) {
        taken[n] = std::move(s.items.back());
        s.items.pop_back();
      }
      s.count.store(s.items.size(), std::memory_order_release);
    }
    // The items go out of scope here, after the lock is let go.
  }

  std::array<Slot, kSlots> slots_;
};

}  // namespace tarvo::sidecar
