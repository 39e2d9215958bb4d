// Chan: a first-in first-out hand-over between threads, with or without a
// buffer.
//
// With a capacity N > 0, Send waits while N items are queued. With capacity 0
// there is no buffer: Send returns only once a receiver has taken the item
// (a rendezvous), so the sender knows somebody is working on it. Every wait
// also ends on a stop request; a send that is stopped before its item was
// taken withdraws the item and reports false. Once closed, a channel takes
// no more items: sends fail at once, and receivers get what is left, then fail.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>

namespace tarvo::workerspool {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues item. False when stop was requested before the item could be
  // queued or, without a buffer, before a receiver took it.
  bool Send(std::stop_token stop, T item) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (!notFull_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) {
        return false;
      }
      if (closed_) return false;
      items_.push_back(Entry{std::move(item), nullptr});
      notEmpty_.notify_one();
      return true;
    }
    bool taken = false;
    items_.push_back(Entry{std::move(item), &taken});
    notEmpty_.notify_one();
    if (taken_.wait(lock, stop, [&] { return taken || closed_; }) && taken) return true;
    // Stopped or closed: withdraw the offer unless a receiver got it meanwhile.
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const Entry& e) { return e.taken == &taken; });
    if (it != items_.end()) items_.erase(it);
    return taken;
  }

  // Takes the oldest item into out. False when stop was requested first.
  bool Recv(std::stop_token stop, T& out) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return false;
    if (items_.empty()) return false;
    takeFront(out);
    return true;
  }

  enum class RecvStatus { Item, Woken, Stopped };

  // Like Recv, but also ends (without taking an item) once wake() is true.
  // Whoever makes wake() true calls Wake() afterwards, so the change is never
  // missed. wake() is checked first and runs under the channel's lock.
  template <class Pred>
  RecvStatus RecvOrWake(std::stop_token stop, T& out, Pred wake) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return closed_ || wake() || !items_.empty(); })) {
      return RecvStatus::Stopped;
    }
    if (wake()) return RecvStatus::Woken;
    if (items_.empty()) return RecvStatus::Stopped;
    takeFront(out);
    return RecvStatus::Item;
  }

  // Makes every waiting receiver check its wake condition again.
  void Wake() {
    std::lock_guard lock(mu_);
    notEmpty_.notify_all();
  }

  // Refuses further items and wakes every waiting sender and receiver.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  // Items queued (without a buffer: offers not yet taken).
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  struct Entry {
    T item;
    bool* taken;  // the waiting sender's flag when there is no buffer
  };

  void takeFront(T& out) {
    Entry& e = items_.front();
    out = std::move(e.item);
    if (e.taken) {
      *e.taken = true;
      taken_.notify_all();
    }
    items_.pop_front();
    notFull_.notify_one();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::condition_variable_any taken_;
  std::deque<Entry> items_;
  bool closed_ = false;
};

}  // namespace tarvo::workerspool
