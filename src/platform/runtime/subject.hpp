// An event stream without a stored value: send() delivers to the observers
// attached at that moment; a new observer hears only later events.
// Subject<void> carries bare events.
//
// Sends made by an observer during a delivery are queued behind it, so every
// observer sees every event, in order.
//
// Threads: send() and subscribe() only on the owner's executor, which is where
// observers run. Subscriptions may be dropped anywhere (see subscription.hpp).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/runtime/observer_list.hpp"
#include "platform/runtime/subscription.hpp"

namespace qel::platform {

template <class T>
class Subject {
 public:
  Subject() = default;
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  void send(T event) { observers_->notify(std::move(event)); }

  Subscription subscribe(std::function<void(const T&)> observer) { return observers_->add(std::move(observer)); }

 private:
  std::shared_ptr<detail::ObserverList<T>> observers_ = std::make_shared<detail::ObserverList<T>>();
};

template <>
class Subject<void> {
 public:
  Subject() = default;
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  void send() { observers_->notify(); }

  Subscription subscribe(std::function<void()> observer) { return observers_->add(std::move(observer)); }

 private:
  std::shared_ptr<detail::ObserverList<>> observers_ = std::make_shared<detail::ObserverList<>>();
};

}  // namespace qel::platform
