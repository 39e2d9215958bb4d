#pragma once

// Map: a concurrent hash map for keys that are written once and then read many times by many
// threads (handles, rate-limit windows).
//
// Readers use an immutable snapshot of the key set without taking a lock; keys added since the
// snapshot was published live in a second, locked map that is promoted to be the new snapshot
// once looking keys up there has cost as many locked look-ups as it has keys. Each key's value
// sits behind an entry shared by both maps, so replacing or deleting the value of a key the
// snapshot knows is a single atomic swap, also without the lock.
//
// Results are copies: Load returns the value by copy (typically a shared_ptr or a small value),
// because the stored object may be replaced and reclaimed as soon as the call returns. Replaced
// snapshots and values are reclaimed through ReadGuard/Retire (reclaim.h), never while a reader
// can still see them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/syncg/flat_table.h"
#include "libs/syncg/reclaim.h"

namespace tarvo::syncg {

namespace detail {
// The "deleted, and left out of the locked map" state of an entry. One object for every Map
// instance; only its address matters.
extern char expungedMarker;
inline void* Expunged() { return &expungedMarker; }
}  // namespace detail

template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  Map() = default;
  ~Map() {
    // No reader can be left once the map itself goes away.
    delete snapshotOf(read_.load(std::memory_order_relaxed)).m;
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value stored under key and true, or V{} and false.
  std::pair<V, bool> Load(const K& key) {
    return lookup(
        key, [](Entry& e) { return e.load(); },
        [&]() -> std::pair<V, bool> {
          // Loaded under the lock: a concurrent LoadAndDelete may drop this entry right after.
          if (Entry* d = findDirtyLocked(key); d != nullptr) return d->load();
          return {V{}, false};
        });
  }

  void Store(const K& key, V value) {
    ReadGuard guard;
    auto node = std::make_unique<Node>(std::move(value));
    Snapshot r = loadRead();
    if (Entry* e = find(r.m, key); e != nullptr && e->tryStore(node)) return;

    std::lock_guard lock(mu_);
    lockedOps_.fetch_add(1, std::memory_order_relaxed);
    r = loadRead();
    if (const EntryRef* ref = findRef(r.m, key); ref != nullptr) {
      unexpungeLocked(key, *ref);
      (*ref)->swapLocked(node.release());
    } else if (Entry* d = findDirtyLocked(key); d != nullptr) {
      d->swapLocked(node.release());
    } else {
      amendLocked(r);
      addLocked(key, std::move(node));
    }
  }

  // The existing value and true if key is present (nothing is replaced), else stores value and
  // returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    ReadGuard guard;
    Snapshot r = loadRead();
    if (Entry* e = find(r.m, key); e != nullptr) {
      if (auto result = e->tryLoadOrStore(value)) return *std::move(result);
    }

    std::lock_guard lock(mu_);
    lockedOps_.fetch_add(1, std::memory_order_relaxed);
    r = loadRead();
    if (const EntryRef* ref = findRef(r.m, key); ref != nullptr) {
      unexpungeLocked(key, *ref);
      // Cannot fail: only this lock's holder expunges.
      return *(*ref)->tryLoadOrStore(value);
    }
    if (Entry* d = findDirtyLocked(key); d != nullptr) {
      auto result = *d->tryLoadOrStore(value);
      missLocked();
      return result;
    }
    amendLocked(r);
    addLocked(key, std::make_unique<Node>(value));
    return {std::move(value), false};
  }

  // The removed value and true, or V{} and false if key was absent.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    return lookup(
        key, [](Entry& e) { return e.erase(); },
        [&]() -> std::pair<V, bool> {
          EntryRef* ref = dirty_->find(key);
          if (ref == nullptr) return {V{}, false};
          // The entry is in no snapshot, so once out of the locked map nobody else can reach it.
          std::pair<V, bool> result = (*ref)->erase();
          dirty_->erase(key);
          --dirtyOnly_;
          return result;
        });
  }

  void Delete(const K& key) { (void)LoadAndDelete(key); }

  // Calls f(key, value) for each present key until f returns false. The value reference is valid
  // for the duration of the call. Not a picture of one moment: values stored or deleted during
  // the walk may or may not be seen, but no key is visited twice. f may use this map.
  template <class F>
  void Range(F&& f) {
    ReadGuard guard;
    Snapshot r = loadRead();
    if (r.amended) {
      std::lock_guard lock(mu_);
      lockedOps_.fetch_add(1, std::memory_order_relaxed);
      r = loadRead();
      if (r.amended) {
        promoteLocked(r);
        r = loadRead();
      }
    }
    if (r.m == nullptr) return;
    r.m->forEach([&](const K& key, const EntryRef& entry) -> bool {
      const V* v = entry->peek();
      return v == nullptr || std::invoke(f, key, *v);
    });
  }

  // How many operations so far have taken the internal lock. For tests of the lock-free paths.
  std::uint64_t LockedOps() const { return lockedOps_.load(std::memory_order_relaxed); }

 private:
  struct Node {
    explicit Node(V v) : value(std::move(v)) {}
    V value;
  };

  static Node* asNode(void* p) {
    return p == nullptr || p == detail::Expunged() ? nullptr : static_cast<Node*>(p);
  }
  static void retire(void* p) {
    if (Node* n = asNode(p)) RetireObject(n);
  }

  // p: null (deleted), Expunged() (deleted and absent from the locked map) or a Node.
  struct Entry {
    explicit Entry(Node* n) : p(n) {}
    ~Entry() { delete asNode(p.load(std::memory_order_relaxed)); }

    std::pair<V, bool> load() const {
      if (const V* v = peek()) return {*v, true};
      return {V{}, false};
    }
    const V* peek() const {
      Node* n = asNode(p.load(std::memory_order_seq_cst));
      return n == nullptr ? nullptr : &n->value;
    }
    // Takes the node on success.
    bool tryStore(std::unique_ptr<Node>& node) {
      void* old = p.load(std::memory_order_seq_cst);
      while (old != detail::Expunged()) {
        if (p.compare_exchange_weak(old, node.get(), std::memory_order_seq_cst)) {
          node.release();
          retire(old);
          return true;
        }
      }
      return false;
    }
    // Empty when the entry is expunged.
    std::optional<std::pair<V, bool>> tryLoadOrStore(V& value) {
      void* old = p.load(std::memory_order_seq_cst);
      if (old == detail::Expunged()) return std::nullopt;
      if (Node* n = asNode(old)) return std::pair<V, bool>{n->value, true};
      auto node = std::make_unique<Node>(value);
      for (;;) {
        if (p.compare_exchange_weak(old, node.get(), std::memory_order_seq_cst)) {
          node.release();
          return std::pair<V, bool>{std::move(value), false};
        }
        if (old == detail::Expunged()) return std::nullopt;
        if (Node* n = asNode(old)) return std::pair<V, bool>{n->value, true};
      }
    }
    std::pair<V, bool> erase() {
      void* old = p.load(std::memory_order_seq_cst);
      while (Node* n = asNode(old)) {
        if (p.compare_exchange_weak(old, nullptr, std::memory_order_seq_cst)) {
          // Copied, not moved: readers may still be reading the node.
          std::pair<V, bool> result{n->value, true};
          RetireObject(n);
          return result;
        }
      }
      return {V{}, false};
    }
    bool tryExpungeLocked() {
      void* old = p.load(std::memory_order_seq_cst);
      while (old == nullptr) {
        if (p.compare_exchange_weak(old, detail::Expunged(), std::memory_order_seq_cst))
          return true;
      }
      return old == detail::Expunged();
    }
    bool expungedLocked() const { return p.load(std::memory_order_seq_cst) == detail::Expunged(); }
    void unexpungeLocked() {
      void* expected = detail::Expunged();
      p.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
    }
    void swapLocked(Node* n) { retire(p.exchange(n, std::memory_order_seq_cst)); }

    std::atomic<void*> p;
  };

  using EntryRef = std::shared_ptr<Entry>;
  using EntryMap = detail::FlatTable<K, EntryRef, Hash>;

  // The published snapshot is one word: the key map (immutable once published, may be null for
  // "no keys") with the low bit set when the locked map holds keys it lacks. Marking a snapshot
  // amended therefore needs neither a copy nor an allocation.
  struct Snapshot {
    EntryMap* m;
    bool amended;
  };
  static Snapshot snapshotOf(std::uintptr_t raw) {
    return {reinterpret_cast<EntryMap*>(raw & ~std::uintptr_t{1}), (raw & 1) != 0};
  }
  Snapshot loadRead() const { return snapshotOf(read_.load(std::memory_order_seq_cst)); }

  // The common path of Load and LoadAndDelete: `onEntry` takes key's entry
  // when a snapshot has it, looked up again under the lock when the snapshot
  // is amended; when only the locked map can have it, `onDirty` answers under
  // the lock (and the miss is counted).
  template <class OnEntry, class OnDirty>
  std::pair<V, bool> lookup(const K& key, OnEntry&& onEntry, OnDirty&& onDirty) {
    // A map that never held a key has nothing to protect; stay allocation-free.
    if (read_.load(std::memory_order_acquire) == 0) return {V{}, false};
    ReadGuard guard;
    Snapshot r = loadRead();
    Entry* e = find(r.m, key);
    if (e == nullptr && r.amended) {
      std::lock_guard lock(mu_);
      lockedOps_.fetch_add(1, std::memory_order_relaxed);
      r = loadRead();
      e = find(r.m, key);
      if (e == nullptr && r.amended) {
        std::pair<V, bool> result = onDirty();
        missLocked();
        return result;
      }
    }
    if (e == nullptr) return {V{}, false};
    return onEntry(*e);
  }
  void publishLocked(EntryMap* m, bool amended) {
    read_.store(reinterpret_cast<std::uintptr_t>(m) | (amended ? 1 : 0), std::memory_order_seq_cst);
  }

  static const EntryRef* findRef(const EntryMap* m, const K& key) {
    return m == nullptr ? nullptr : m->find(key);
  }
  static Entry* find(const EntryMap* m, const K& key) {
    const EntryRef* ref = findRef(m, key);
    return ref == nullptr ? nullptr : ref->get();
  }

  Entry* findDirtyLocked(const K& key) const {
    if (!dirty_) return nullptr;
    const EntryRef* ref = dirty_->find(key);
    return ref == nullptr ? nullptr : ref->get();
  }

  // Before adding a key the snapshot lacks: make sure the locked map exists and the snapshot says
  // it is incomplete.
  void amendLocked(Snapshot r) {
    if (r.amended) return;
    if (!dirty_) {
      std::unique_ptr<EntryMap> dirty = spare_ ? std::move(spare_) : std::make_unique<EntryMap>();
      size_t expunged = 0;
      if (r.m != nullptr) {
        try {
          dirty->reserve(r.m->size());
          r.m->forEach([&](const K& key, const EntryRef& entry) {
            if (entry->tryExpungeLocked()) {
              ++expunged;
            } else {
              dirty->insert(key, entry);
            }
            return true;
          });
        } catch (...) {
          // Without a locked map no entry may stay expunged (none was before: promotion leaves
          // none behind), or a later store to it would have nowhere to go.
          r.m->forEach([](const K&, const EntryRef& entry) {
            entry->unexpungeLocked();
            return true;
          });
          throw;
        }
      }
      dirty_ = std::move(dirty);
      dirtyOnly_ = 0;
      expunged_ = expunged;
    }
    publishLocked(r.m, true);
  }

  // A deleted key the locked map left out goes back into it before it can hold a value again;
  // in this order, a failed insertion leaves the entry expunged and the map consistent.
  void unexpungeLocked(const K& key, const EntryRef& ref) {
    if (!ref->expungedLocked()) return;
    dirty_->insert(key, ref);
    ref->unexpungeLocked();
    --expunged_;
  }

  void addLocked(const K& key, std::unique_ptr<Node> node) {
    auto entry = std::make_shared<Entry>(node.get());
    node.release();  // the entry owns it now, also if the insertion throws
    dirty_->insert(key, std::move(entry));
    ++dirtyOnly_;
  }

  void promoteLocked(Snapshot r) {
    publishLocked(dirty_.release(), false);
    if (r.m != nullptr) RetireObject(r.m);
    misses_ = 0;
  }

  void missLocked() {
    if (++misses_ < dirty_->size()) return;
    const Snapshot r = loadRead();
    if (dirtyOnly_ == 0 && expunged_ == 0) {
      // The locked map holds exactly the snapshot's entries (keys added since were deleted
      // again, as a handle is): promoting it would publish a copy of the snapshot. The snapshot
      // stays, marked complete, and the locked map is kept empty for the next amendment.
      publishLocked(r.m, false);
      dirty_->clear();
      spare_ = std::move(dirty_);
      misses_ = 0;
      return;
    }
    promoteLocked(r);
  }

  std::mutex mu_;
  std::atomic<std::uintptr_t> read_{0};
  std::unique_ptr<EntryMap> dirty_;  // complete key set when present; only under mu_
  std::size_t misses_ = 0;
  // Under mu_, while dirty_ is present: its keys that the snapshot lacks, and the snapshot's
  // entries it left out as deleted.
  std::size_t dirtyOnly_ = 0;
  std::size_t expunged_ = 0;
  std::unique_ptr<EntryMap> spare_;  // an emptied locked map, reused by the next amendment
  std::atomic<std::uint64_t> lockedOps_{0};
};

}  // namespace tarvo::syncg
