// One-time initialisation, safe against concurrent first calls: the first
// caller runs the work, every other caller waits until it has finished. If
// the work throws, the flag stays unset and the next caller tries again.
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
    std::call_once(flag_, [&] {
      std::forward<F>(work)();
      done_.store(true, std::memory_order_release);
    });
  }

  // True once some callOnce() has completed its work.
  bool isDone() const { return done_.load(std::memory_order_acquire); }

 private:
  std::once_flag flag_;
  std::atomic<bool> done_{false};
};

}  // namespace qel::platform
