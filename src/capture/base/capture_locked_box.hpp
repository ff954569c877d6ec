// One value behind a lock of its own: every read and write takes it. The lock
// is a plain std::mutex because a box never nests in another lock and calls
// nothing while it holds it.
#pragma once

#include <mutex>
#include <utility>

namespace qel::capture {

template <class T>
class CaptureLockedBox {
 public:
  explicit CaptureLockedBox(T initial) : value_(std::move(initial)) {}
  CaptureLockedBox(const CaptureLockedBox&) = delete;
  CaptureLockedBox& operator=(const CaptureLockedBox&) = delete;

  T value() const {
    std::lock_guard guard(lock_);
    return value_;
  }

  void setValue(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

  // Reads and writes the value in one hold of the lock; `change` must not
  // reach this box again.
  template <class F>
  decltype(auto) withValue(F&& change) {
    std::lock_guard guard(lock_);
    return std::forward<F>(change)(value_);
  }

 private:
  mutable std::mutex lock_;
  T value_;
};

}  // namespace qel::capture
