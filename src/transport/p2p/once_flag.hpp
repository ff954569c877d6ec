// A flag that only its first taker gets: of a result and a racing timeout of
// one suspended operation, the first to call trySet() resumes it and every
// later caller backs off. Nobody waits (platform::OnceFlag, a call-once,
// makes racers wait for the first one's work instead).
//
// Threads: any.
#pragma once

#include <atomic>

namespace qel::transport {

class OnceFlag {
 public:
  // True for the first call only.
  bool trySet() { return !set_.exchange(true, std::memory_order_acq_rel); }
  bool isSet() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

}  // namespace qel::transport
