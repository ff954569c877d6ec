// Decides, before a packet on an editorial topic is decoded at all, whether
// the player spends any work on it: a byte cap per topic, token buckets
// (all senders together, and one per sender and topic) and a bound on the
// packets being handled at once. A packet that passes gets a lease, which
// the caller holds while it handles the packet.
//
// One admission per player: the view model makes it and hands it to each
// service, so they share the global bucket and in-flight bound.
//
// Threads: admit() runs on the room's strand, leases end on the main loop;
// all state sits under one lock, taken once per call and never nested.
// Refusals are silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "conference/base/conference_lock_ranks.hpp"
#include "conference/editorial/editorial_admission_lease.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::conference {

class EditorialInboundAdmission : public std::enable_shared_from_this<EditorialInboundAdmission> {
 public:
  struct Configuration {
    std::int64_t maximumInFlight = 32;
    std::int64_t maximumInFlightPerParticipantTopic = 4;
    double globalBurst = 64.0;
    double globalRefillPerSecond = 64.0;
    double participantTopicBurst = 8.0;
    double participantTopicRefillPerSecond = 8.0;
    double drawingBurst = 24.0;
    double drawingRefillPerSecond = 20.0;
    std::size_t maximumTrackedParticipantTopics = 512;
  };

  struct TokenBucket {
    double tokens = 0;         // as of lastUpdatedAt
    double lastUpdatedAt = 0;  // clock seconds of the last refill
    double lastUsedAt = 0;     // clock seconds of the last admission through it

    friend bool operator==(const TokenBucket&, const TokenBucket&) = default;
  };

  static std::shared_ptr<EditorialInboundAdmission> create();
  static std::shared_ptr<EditorialInboundAdmission> create(Configuration configuration);

  // The largest payload admitted on `topic`; 0 (refuse all) for a topic
  // that is not an editorial one the admission serves.
  static std::size_t maximumByteCount(std::string_view topic);

  // A lease, or none. `now` is monotonic seconds (editorialGateSeconds).
  std::optional<EditorialAdmissionLease> admit(std::int64_t byteCount, std::string_view identity,
                                               std::string_view topic, double now);

  const Configuration& configuration() const { return configuration_; }

  // Read-outs for tests and checks.
  std::int64_t inFlight() const;
  std::int64_t inFlight(std::string_view identity, std::string_view topic) const;
  std::size_t participantTopicBucketCount() const;
  std::optional<TokenBucket> globalBucket() const;
  std::optional<TokenBucket> participantTopicBucket(std::string_view identity, std::string_view topic) const;

 private:
  explicit EditorialInboundAdmission(Configuration configuration) : configuration_(configuration) {}

  static std::string keyOf(std::string_view identity, std::string_view topic);
  void releaseInFlight(const std::string& key);
  void pruneParticipantTopicBuckets();

  const Configuration configuration_;
  mutable platform::OrderedMutex mutex_{kEditorialInboundAdmissionRank, "editorial inbound admission"};
  // Guarded by mutex_.
  std::optional<TokenBucket> globalBucket_;
  std::unordered_map<std::string, TokenBucket> participantTopicBuckets_;
  std::int64_t inFlight_ = 0;
  // A key is present only while its count is at least 1.
  std::unordered_map<std::string, std::int64_t> inFlightByParticipantTopic_;
};

}  // namespace qel::conference
