// The observers of one Published or Subject. Internal.
//
// Threads: notify() on the owner's executor; add() and remove() anywhere
// (remove() is what a Subscription's destructor calls).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/subscription.hpp"

namespace qel::platform::detail {

template <class... Args>
class ObserverList final : public ObserverListBase, public std::enable_shared_from_this<ObserverList<Args...>> {
 public:
  using Observer = std::function<void(const Args&...)>;

  Subscription add(Observer observer) {
    const std::lock_guard lock(mutex_);
    const auto id = nextId_++;
    entries_.push_back(std::make_shared<Entry>(id, std::move(observer)));
    return Subscription(this->weak_from_this(), id);
  }

  void remove(std::uint64_t id) override {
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

  // Delivers `args` to every observer. A notify() made by an observer while a
  // delivery is under way is queued and delivered after it, so that every
  // observer sees every value, in order.
  void notify(Args... args) {
    if (delivering_) {
      pending_.emplace_back(std::move(args)...);
      return;
    }
    delivering_ = true;
    struct Reset {
      ObserverList* list;
      ~Reset() {
        list->delivering_ = false;
        list->pending_.clear();
      }
    } reset{this};
    deliver(args...);
    while (!pending_.empty()) {
      auto next = std::move(pending_.front());
      pending_.pop_front();
      std::apply([this](const Args&... values) { deliver(values...); }, next);
    }
  }

 private:
  struct Entry {
    Entry(std::uint64_t i, Observer o) : id(i), observer(std::move(o)) {}
    const std::uint64_t id;
    const Observer observer;
    std::atomic<bool> active{true};
  };

  void deliver(const Args&... args) {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
      const std::lock_guard lock(mutex_);
      snapshot = entries_;
    }
    for (const auto& entry : snapshot) {
      // An observer removed by an earlier one in this round is skipped.
      if (entry->active) entry->observer(args...);
    }
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;  // guarded by mutex_
  std::uint64_t nextId_ = 0;                     // guarded by mutex_

  // Owner's executor only.
  bool delivering_ = false;
  std::deque<std::tuple<Args...>> pending_;
};

}  // namespace qel::platform::detail
