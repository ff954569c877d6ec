// An observable value: the owner sets it, observers hear of every change.
//
//   Published<ConnectionState> state{ConnectionState::disconnected()};
//   auto subscription = state.subscribe([](const ConnectionState& s) { ... });
//   state.set(ConnectionState::connecting());
//
// set() runs in three steps: will-change observers are told (value() is
// still the old value), the new value is stored, then value observers receive
// it (value() already returns it). Every set() notifies, equal or not.
// subscribe() first calls the observer at once with the current value, then
// with every new one. Construction notifies nobody.
//
// A set() made by an observer during a delivery stores its value at once, but
// its delivery waits until the current one has reached every observer, so
// observers see all values in order.
//
// Threads: value(), set() and subscribe() only on the owner's executor, which
// is where observers run. No internal threads. Subscriptions may be dropped
// anywhere (see subscription.hpp), and may outlive the Published.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/runtime/observer_list.hpp"
#include "platform/runtime/subscription.hpp"

namespace qel::platform {

template <class T>
class Published {
 public:
  explicit Published(T initial) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& value() const { return value_; }

  void set(T newValue) {
    willChange_->notify();
    value_ = std::move(newValue);
    observers_->notify(value_);
  }

  Subscription subscribe(std::function<void(const T&)> observer) {
    auto first = observer;
    auto subscription = observers_->add(std::move(observer));
    first(value_);
    return subscription;
  }

  Subscription subscribeWillChange(std::function<void()> observer) { return willChange_->add(std::move(observer)); }

 private:
  T value_;
  std::shared_ptr<detail::ObserverList<T>> observers_ = std::make_shared<detail::ObserverList<T>>();
  std::shared_ptr<detail::ObserverList<>> willChange_ = std::make_shared<detail::ObserverList<>>();
};

}  // namespace qel::platform
