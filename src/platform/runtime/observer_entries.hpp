// The registered observers of a notifier: the list under Published and
// Subject, and the building block of any type that keeps its own value
// beside its observers and hands out Subscriptions (subscription.hpp) to
// them. Such a type derives from ObserverListBase, registers with add(),
// takes a snapshot under its own lock together with its value, and
// delivers outside every lock.
//
// Threads: every call is safe from any thread. The mutex is never held while
// an observer runs or is released, so an observer may subscribe, cancel or
// notify again from inside its call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qel::platform {

template <class Observer>
class ObserverEntries {
 public:
  struct Entry {
    Entry(std::uint64_t i, Observer o) : id(i), observer(std::move(o)) {}
    const std::uint64_t id;
    const Observer observer;
    // Cleared on removal, so a removal on the notifying thread takes effect
    // even within the snapshot of a notification under way.
    std::atomic<bool> active{true};
  };
  // The observers registered at one moment, in subscription order.
  using Snapshot = std::vector<std::shared_ptr<Entry>>;

  // Registers `observer`; the id is what remove() takes.
  std::uint64_t add(Observer observer) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    entries_.push_back(std::make_shared<Entry>(id, std::move(observer)));
    return id;
  }

  void remove(std::uint64_t id) {
    std::shared_ptr<Entry> removed;
    {
      const std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->id != id) continue;
        (*it)->active = false;
        removed = std::move(*it);
        entries_.erase(it);
        break;
      }
    }
    // `removed` (and the observer it owns) dies here, outside the lock.
  }

  void removeAll() {
    Snapshot removed;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& entry : entries_) entry->active = false;
      removed.swap(entries_);
    }
  }

  // Taken under the lock alone, so a caller may take it together with a
  // value of its own under its own lock.
  Snapshot snapshot() const {
    const std::lock_guard lock(mutex_);
    return entries_;
  }

  // Calls each observer of `snapshot` still registered with `args`.
  template <class... Args>
  static void deliver(const Snapshot& snapshot, const Args&... args) {
    for (const auto& entry : snapshot) {
      // An observer removed by an earlier one in this round is skipped.
      if (entry->active) entry->observer(args...);
    }
  }

 private:
  mutable std::mutex mutex_;
  Snapshot entries_;          // guarded by mutex_; subscription order
  std::uint64_t nextId_ = 0;  // guarded by mutex_
};

}  // namespace qel::platform
