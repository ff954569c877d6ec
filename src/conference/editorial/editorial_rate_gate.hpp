// A minimum interval per key (such as "chat:" and the sender's identity),
// one gate per owning service, used on the main loop only.
//
// Callers pass monotonic seconds (editorialGateSeconds): a gate fed
// calendar time would refuse every known sender after the wall clock steps
// back, until it caught up again.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "platform/runtime/clocks.hpp"

namespace qel::conference {

class EditorialRateGate {
 public:
  static constexpr std::size_t kMaximumKeys = 256;
  static constexpr std::size_t kEvictedKeys = 64;

  // True, and the key's time set to `now`, when the key is unknown or at
  // least `interval` seconds passed since it was last allowed. A stored
  // time later than `now` refuses.
  bool allow(const std::string& key, double interval, double now);

  // Forgets every key (on attaching to and detaching from a room).
  void reset() { lastAcceptedAt_.clear(); }

  std::size_t keyCount() const { return lastAcceptedAt_.size(); }

 private:
  void evictOldest();

  std::unordered_map<std::string, double> lastAcceptedAt_;
};

// The monotonic clock in seconds: what every gate, interval and window of the
// conference services reads. The wall clock only stamps times written into
// messages.
double editorialGateSeconds(const platform::Clocks& clocks);

}  // namespace qel::conference
