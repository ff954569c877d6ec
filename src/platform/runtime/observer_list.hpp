// The observers of one Published or Subject. Internal.
//
// Threads: notify() on the owner's executor; add() and remove() anywhere
// (remove() is what a Subscription's destructor calls).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "platform/runtime/observer_entries.hpp"
#include "platform/runtime/subscription.hpp"

namespace qel::platform::detail {

template <class... Args>
class ObserverList final : public ObserverListBase, public std::enable_shared_from_this<ObserverList<Args...>> {
 public:
  using Observer = std::function<void(const Args&...)>;

  Subscription add(Observer observer) {
    return Subscription(this->weak_from_this(), entries_.add(std::move(observer)));
  }

  void remove(std::uint64_t id) override { entries_.remove(id); }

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
  using Entries = ObserverEntries<Observer>;

  void deliver(const Args&... args) { Entries::deliver(entries_.snapshot(), args...); }

  Entries entries_;

  // Owner's executor only.
  bool delivering_ = false;
  std::deque<std::tuple<Args...>> pending_;
};

}  // namespace qel::platform::detail
