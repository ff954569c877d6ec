// An RAII subscription to a Published or a Subject: the observer stays
// attached while the Subscription lives and is detached when it is destroyed,
// cancelled or assigned over. Safe when the publisher has already gone.
//
// Threads: a Subscription may be cancelled or destroyed on any thread. On the
// publisher's own executor, once cancel() returns the observer is never
// called again; from another thread, a delivery already under way may still
// call it one last time.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace qel::platform {

// What a Subscription cancels into: whatever registered its observer.
class ObserverListBase {
 public:
  virtual ~ObserverListBase() = default;
  virtual void remove(std::uint64_t id) = 0;
};

class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<ObserverListBase> list, std::uint64_t id) : list_(std::move(list)), id_(id) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  Subscription(Subscription&& other) noexcept : list_(std::move(other.list_)), id_(other.id_) { other.list_.reset(); }
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      list_ = std::move(other.list_);
      id_ = other.id_;
      other.list_.reset();
    }
    return *this;
  }
  ~Subscription() { cancel(); }

  void cancel() {
    if (const auto list = list_.lock()) list->remove(id_);
    list_.reset();
  }

 private:
  std::weak_ptr<ObserverListBase> list_;
  std::uint64_t id_ = 0;
};

}  // namespace qel::platform
