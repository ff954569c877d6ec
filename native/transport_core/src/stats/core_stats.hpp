// Per-handle statistics of the transport core: shared by the interface
// functions, the relay queue and the running session, read as a binary record
// or as a JSON status report.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "relay_queue/relay_queue_stats.hpp"

namespace qel::native::transport_core {

// A plain copy of `CoreStats`, taken field by field.
struct CoreStatsSnapshot {
  std::uint64_t framesQueued = 0;
  std::uint64_t videoFramesSent = 0;
  std::uint64_t audioFramesSent = 0;
  std::uint64_t sidebandMessagesSent = 0;
  std::uint64_t controlMessagesSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t queueDrops = 0;
  std::uint64_t queueDepth = 0;
  std::uint64_t queueBytes = 0;
  std::uint64_t queueHighWater = 0;
  std::uint64_t queueBytesHighWater = 0;
  std::uint64_t queueDropsFull = 0;
  std::uint64_t queueDropsBytes = 0;
  std::uint64_t queueDropsExpired = 0;
  std::uint64_t queueDropsPurgedDelta = 0;
  std::uint64_t queueDropsAwaitingKeyframe = 0;
  std::uint64_t queueDropsContention = 0;
  std::uint64_t queueLatestReplacements = 0;
  std::uint64_t queueRecoveryRequests = 0;
  std::uint64_t queueKeyframeRecoveries = 0;
  std::uint64_t queueOldestAgeMs = 0;
  std::uint64_t queueMaxObservedAgeMs = 0;
  std::uint64_t queueMaxBytes = 0;
  std::uint64_t queueMaxAgeMs = 0;
  std::uint64_t connectAttempts = 0;
  std::uint64_t eventsEmitted = 0;
  std::uint64_t inboundSignalingMessages = 0;
  std::uint64_t outboundSignalingMessages = 0;
  // Malformed reverse records the publisher session dropped; only in the
  // JSON report, not in the binary record.
  std::uint64_t reverseFramesDropped = 0;
  std::optional<std::string> fallbackReason;
  std::optional<std::string> currentWinner;
  std::string queuePolicy = "legacy";
  std::uint8_t state = 0;
  std::uint8_t mode = 0;

  // The compact status report; "{}" when it cannot be written (a text that is
  // not valid UTF-8).
  std::string to_json() const;

  friend bool operator==(const CoreStatsSnapshot&, const CoreStatsSnapshot&) = default;
};

// The queue's own numbers (RelayQueueStats) plus the session's: what was
// sent, connect attempts, events, signalling, and the state, mode and
// labels the host sees.
class CoreStats : public RelayQueueStats {
 public:
  // Numbers are updated and read with relaxed ordering: each is an
  // independent tally, nothing is published through them.
  Counter videoFramesSent{0};
  Counter audioFramesSent{0};
  Counter sidebandMessagesSent{0};
  Counter controlMessagesSent{0};
  Counter bytesSent{0};
  Counter connectAttempts{0};
  Counter eventsEmitted{0};
  Counter inboundSignalingMessages{0};
  Counter outboundSignalingMessages{0};
  Counter reverseFramesDropped{0};
  std::atomic<std::uint8_t> state{0};
  std::atomic<std::uint8_t> mode{0};

  CoreStats() = default;

  void set_current_winner(std::string winner);
  void set_fallback_reason(std::string reason);

  // Clears the per-session numbers and labels at each connect; the queue
  // limits and connectAttempts carry over, and so do the policy, state and
  // mode.
  void reset_session_counters();

  CoreStatsSnapshot snapshot() const;

 private:
  // One lock per label, each held only to replace or copy its text.
  mutable std::mutex fallbackReasonLock_;
  std::optional<std::string> fallbackReason_;
  mutable std::mutex currentWinnerLock_;
  std::optional<std::string> currentWinner_;
};

}  // namespace qel::native::transport_core
