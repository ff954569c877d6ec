/*
 * Admits or refuses packets by size, by number in flight and by token buckets that refill with
 * time. admit() runs the tests that need no shared state first, then takes the lock, and changes
 * the counts only once every test has passed. The lease it returns leads back to
 * releaseInFlight(), which undoes the in-flight counts but gives no token back. Buckets are kept
 * per sender and topic and pruned whenever one is stored.
 */
#include "conference/editorial/editorial_inbound_admission.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "conference/editorial/editorial_text.hpp"

namespace qel::conference {

namespace {

constexpr std::size_t kMaximumAdmittedIdentityUnits = 160;
constexpr std::string_view kDrawingTopic = "editorial/drawing";

using TokenBucket = EditorialInboundAdmission::TokenBucket;

// The bucket refilled to `now`; a clock earlier than its last refill adds
// nothing and keeps the later time.
TokenBucket refilled(const TokenBucket& bucket, double burst, double refillPerSecond, double now) {
  // With a drawing burst of 24 and 20 tokens a second, a bucket at 10 holds 20 after half a
  // second, and 24 rather than 30 after a whole one.
  const double elapsed = std::max(0.0, now - bucket.lastUpdatedAt);
  return TokenBucket{
      .tokens = std::min(burst, bucket.tokens + elapsed * refillPerSecond),
      .lastUpdatedAt = std::max(now, bucket.lastUpdatedAt),
      .lastUsedAt = bucket.lastUsedAt,
  };
}

TokenBucket full(double burst, double now) { return TokenBucket{.tokens = burst, .lastUpdatedAt = now, .lastUsedAt = now}; }

}  // namespace

std::shared_ptr<EditorialInboundAdmission> EditorialInboundAdmission::create() { return create(Configuration{}); }

std::shared_ptr<EditorialInboundAdmission> EditorialInboundAdmission::create(Configuration configuration) {
  return std::shared_ptr<EditorialInboundAdmission>(new EditorialInboundAdmission(configuration));
}

std::size_t EditorialInboundAdmission::maximumByteCount(std::string_view topic) {
  if (topic == "editorial/chat" || topic == kDrawingTopic) return 15360;
  if (topic == "editorial/reaction" || topic == "editorial/typing" || topic == "editorial/control") return 1200;
  return 0;
}

// The zero byte keeps "ab" with "c" apart from "a" with "bc". No served topic contains one, so the
// last zero byte marks the split.
std::string EditorialInboundAdmission::keyOf(std::string_view identity, std::string_view topic) {
  std::string key;
  key.reserve(identity.size() + 1 + topic.size());
  key.append(identity).push_back('\0');
  key.append(topic);
  return key;
}

std::optional<EditorialAdmissionLease> EditorialInboundAdmission::admit(std::int64_t byteCount,
                                                                        std::string_view identity,
                                                                        std::string_view topic, double now) {
  // A count of 0 would pass the cap below, so it is refused here; this also keeps negative counts
  // out of the unsigned cast.
  if (byteCount < 1) return std::nullopt;
  if (static_cast<std::uint64_t>(byteCount) > maximumByteCount(topic)) return std::nullopt;
  if (identity.empty() || !hasUtf16LengthIn(identity, 1, kMaximumAdmittedIdentityUnits)) return std::nullopt;
  auto key = keyOf(identity, topic);

  std::scoped_lock lock(mutex_);
  // Refusals for packets in flight leave the buckets as they are. No refill is lost, as the next
  // one counts from lastUpdatedAt.
  if (inFlight_ >= configuration_.maximumInFlight) return std::nullopt;
  const auto inFlightOfKey = inFlightByParticipantTopic_.find(key);
  if (inFlightOfKey != inFlightByParticipantTopic_.end() &&
      inFlightOfKey->second >= configuration_.maximumInFlightPerParticipantTopic) {
    return std::nullopt;
  }
  // A key without an entry has nothing in flight, so the test above cannot see it; a limit of 0 or
  // less must refuse it here.
  if (inFlightOfKey == inFlightByParticipantTopic_.end() && configuration_.maximumInFlightPerParticipantTopic <= 0) {
    return std::nullopt;
  }

  const auto global = refilled(globalBucket_.value_or(full(configuration_.globalBurst, now)),
                               configuration_.globalBurst, configuration_.globalRefillPerSecond, now);
  const bool drawing = topic == kDrawingTopic;
  const double burst = drawing ? configuration_.drawingBurst : configuration_.participantTopicBurst;
  const double refill = drawing ? configuration_.drawingRefillPerSecond : configuration_.participantTopicRefillPerSecond;
  const auto existing = participantTopicBuckets_.find(key);
  const auto own = refilled(existing != participantTopicBuckets_.end() ? existing->second : full(burst, now), burst,
                            refill, now);

  // Both buckets need a whole token: a sender with 0.4 left is refused even if the global bucket
  // holds 30, and the global one is not charged.
  if (global.tokens < 1.0 || own.tokens < 1.0) {
    // Refused: the refill is kept, no token is taken.
    globalBucket_ = global;
    // An existing bucket keeps its lastUsedAt, so refused packets do not make it look recently
    // used to pruning.
    participantTopicBuckets_.insert_or_assign(std::move(key), own);
    pruneParticipantTopicBuckets();
    return std::nullopt;
  }

  globalBucket_ = TokenBucket{global.tokens - 1, global.lastUpdatedAt, now};
  ++inFlight_;
  // Counted before pruning, which passes over keys in flight, so the bucket stored next cannot be
  // evicted at once.
  ++inFlightByParticipantTopic_[key];
  participantTopicBuckets_.insert_or_assign(key, TokenBucket{own.tokens - 1, own.lastUpdatedAt, now});
  pruneParticipantTopicBuckets();
  // The weak pointer lets a lease outlive the admission, and its release then does nothing.
  // releaseInFlight() takes the lock itself, so it must not run while mutex_ is held.
  return EditorialAdmissionLease([weak = weak_from_this(), key = std::move(key)] {
    if (const auto admission = weak.lock()) admission->releaseInFlight(key);
  });
}

void EditorialInboundAdmission::releaseInFlight(const std::string& key) {
  std::scoped_lock lock(mutex_);
  if (inFlight_ <= 0) return;
  --inFlight_;
  if (const auto found = inFlightByParticipantTopic_.find(key); found != inFlightByParticipantTopic_.end()) {
    // The last packet removes the entry instead of leaving a 0, because pruning takes a present
    // key as busy.
    if (found->second < 2) {
      inFlightByParticipantTopic_.erase(found);
    } else {
      --found->second;
    }
  }
}

// Evicts the buckets unused for longest; the caller holds mutex_. A sender whose bucket is gone
// starts again with a full one.
void EditorialInboundAdmission::pruneParticipantTopicBuckets() {
  const auto limit = configuration_.maximumTrackedParticipantTopics;
  if (participantTopicBuckets_.size() <= limit) return;
  const auto excess = participantTopicBuckets_.size() - limit;
  std::vector<std::pair<double, const std::string*>> idle;
  for (const auto& [key, bucket] : participantTopicBuckets_) {
    if (!inFlightByParticipantTopic_.contains(key)) idle.emplace_back(bucket.lastUsedAt, &key);
  }
  // Busy keys stay, so the map may remain above its limit: with 514 buckets, a limit of 512 and
  // one idle key, 513 are left.
  const auto evicted = std::min(excess, idle.size());
  std::ranges::partial_sort(idle, idle.begin() + static_cast<std::ptrdiff_t>(evicted), {},
                            &std::pair<double, const std::string*>::first);
  // The pointers lead into the map's own nodes, which erasing destroys, so the keys are copied
  // first.
  std::vector<std::string> keys;
  keys.reserve(evicted);
  for (std::size_t index = 0; index < evicted; ++index) keys.push_back(*idle[index].second);
  for (const auto& key : keys) participantTopicBuckets_.erase(key);
}

std::int64_t EditorialInboundAdmission::inFlight() const {
  std::scoped_lock lock(mutex_);
  return inFlight_;
}

std::int64_t EditorialInboundAdmission::inFlight(std::string_view identity, std::string_view topic) const {
  std::scoped_lock lock(mutex_);
  const auto found = inFlightByParticipantTopic_.find(keyOf(identity, topic));
  return found == inFlightByParticipantTopic_.end() ? 0 : found->second;
}

std::size_t EditorialInboundAdmission::participantTopicBucketCount() const {
  std::scoped_lock lock(mutex_);
  return participantTopicBuckets_.size();
}

std::optional<EditorialInboundAdmission::TokenBucket> EditorialInboundAdmission::globalBucket() const {
  std::scoped_lock lock(mutex_);
  return globalBucket_;
}

// Gives a copy of the stored state: the tokens are those of the last refill, not refilled to the
// time of the call.
std::optional<EditorialInboundAdmission::TokenBucket> EditorialInboundAdmission::participantTopicBucket(
    std::string_view identity, std::string_view topic) const {
  std::scoped_lock lock(mutex_);
  const auto found = participantTopicBuckets_.find(keyOf(identity, topic));
  if (found == participantTopicBuckets_.end()) return std::nullopt;
  return found->second;
}

}  // namespace qel::conference
