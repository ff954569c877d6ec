// One-time initialisation, safe against concurrent first calls: the first
// caller runs the work, every other caller waits until it has finished. If
// the work throws, the flag stays unset and the next caller tries again.
// Calling callOnce() on the same flag from inside its work deadlocks.
//
// Not std::call_once: with libstdc++, work that throws can leave a
// std::once_flag stuck (and it hangs outright under ThreadSanitizer).
//
// Threads: any.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace qel::platform {

class OnceFlag {
 public:
  template <class F>
  void callOnce(F&& work) {
    if (done_.load(std::memory_order_acquire)) return;
    const std::lock_guard lock(mutex_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(work)();
    done_.store(true, std::memory_order_release);
  }

  // True once some callOnce() has completed its work.
  bool isDone() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> done_{false};
};

}  // namespace qel::platform
