// What a relay queue tells about itself: records queued and dropped (and
// why), its depth, its ages and its high-water marks, and the policy and
// limits it was made with. Shared by the queue and whoever reports on it;
// the transport core's statistics extend it with the session's own numbers.
//
// Threads: every member may be used from any thread. Numbers are updated
// and read with relaxed ordering: each is an independent tally, nothing is
// published through them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qel::native {

class RelayQueueStats {
 public:
  using Counter = std::atomic<std::uint64_t>;

  Counter framesQueued{0};
  Counter queueDrops{0};
  Counter queueDepth{0};
  Counter queueBytes{0};
  Counter queueHighWater{0};
  Counter queueBytesHighWater{0};
  Counter queueDropsFull{0};
  Counter queueDropsBytes{0};
  Counter queueDropsExpired{0};
  Counter queueDropsPurgedDelta{0};
  Counter queueDropsAwaitingKeyframe{0};
  Counter queueDropsContention{0};
  Counter queueLatestReplacements{0};
  Counter queueRecoveryRequests{0};
  Counter queueKeyframeRecoveries{0};
  Counter queueOldestAgeMs{0};
  Counter queueMaxObservedAgeMs{0};
  Counter queueMaxBytes{0};
  Counter queueMaxAgeMs{0};

  RelayQueueStats() = default;
  RelayQueueStats(const RelayQueueStats&) = delete;
  RelayQueueStats& operator=(const RelayQueueStats&) = delete;

  void set_queue_limits(std::uint64_t maxBytes, std::uint64_t maxAgeMs);
  void set_queue_policy(std::string policy);
  // "legacy" until a queue has been made.
  std::string queue_policy() const;

 private:
  // Held only to replace or copy the label.
  mutable std::mutex queuePolicyLock_;
  std::string queuePolicy_ = "legacy";
};

}  // namespace qel::native
