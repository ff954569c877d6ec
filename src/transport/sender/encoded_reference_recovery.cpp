/*
 * Tracks, for each stream and leg, whether the chain of delta frames is intact, and decides when a
 * new keyframe should be requested. A loss or drop advances the chain's epoch and marks it
 * awaiting. admit() hands a frame the current epoch, isDeliverable() checks it again before
 * sending, and keyframeDelivered() with that epoch ends the wait. Request times belong to the
 * stream, so its legs share one spacing. State is read and changed under lock_.
 */
#include "transport/sender/encoded_reference_recovery.hpp"

#include <algorithm>
#include <mutex>

namespace qel::transport {

// True tells the caller to request another keyframe. A keyframe admitted at epoch 4 and delivered
// after a loss moved the chain to 5 does not end the wait.
bool EncodedReferenceRecovery::keyframeDelivered(std::uint8_t stream, ColourMediaDestinations leg, std::uint64_t epoch,
                                                 std::uint64_t now) {
  const Chain chain{stream, leg.rawValue};
  const std::lock_guard lock(lock_);
  auto& state = stateLocked(chain);
  if (state.epoch == epoch) state.awaiting = false;
  if (state.awaiting) {
    // A loss after this keyframe's admission broke the chain again.
    const auto& last = streams_[stream].lastRequestNs;
    // Too soon to ask again; the flag lets the next throttled request use the short spacing.
    if (last && within(now, *last, kUrgentSpacingNs)) {
      state.urgentRetry = true;
      return false;
    }
    return recordKeyframeRequestLocked(stream, now);
  }
  state.urgentRetry = false;
  return false;
}

void EncodedReferenceRecovery::invalidateAll(std::uint8_t stream, std::span<const ColourMediaDestinations> legs) {
  const std::lock_guard lock(lock_);
  // Called for its side effect: it marks the listed legs known, so the loop below breaks them too.
  // That loop covers known chains of other streams as well.
  for (const auto leg : legs) epochLocked({stream, leg.rawValue});
  for (auto& state : chains_) {
    if (state.known) {
      ++state.epoch;
      state.awaiting = true;
    }
    state.admittedKeyframeEpoch.reset();
    state.keyframeAdmittedNs.reset();
    state.urgentRetry = false;
  }
  // lastRequestNs stays: the spacing of requests carries over a restart.
  for (auto& streamState : streams_) streamState.unanswered = false;
}

bool EncodedReferenceRecovery::markLost(Chain chain, bool urgent, std::uint64_t now,
                                        std::optional<std::uint64_t> lostAtNs) {
  const std::lock_guard lock(lock_);
  // With a loss at 100, a keyframe admitted at 120 makes the report stale, while one admitted at
  // exactly 100 does not. Without a loss time the report always counts.
  const auto& state = stateLocked(chain);
  // A keyframe admitted after the loss already repairs the chain.
  if (lostAtNs && state.keyframeAdmittedNs && *state.keyframeAdmittedNs > *lostAtNs) return false;
  advanceLocked(chain);
  return breakChainLocked(chain, urgent, now);
}

// Breaks the chain without requesting anything; the next delta refused by admit() asks, subject to
// the spacing.
void EncodedReferenceRecovery::dropFrame(Chain chain) {
  const std::lock_guard lock(lock_);
  advanceLocked(chain);
  stateLocked(chain).awaiting = true;
}

EncodedReferenceRecovery::LegAdmission EncodedReferenceRecovery::admit(Chain chain, bool isKeyFrame,
                                                                       std::uint64_t now) {
  std::unique_lock lock(lock_);
  const auto epoch = epochLocked(chain);
  auto& state = stateLocked(chain);
  // awaiting stays set until delivery is confirmed, but the recorded epoch already lets following
  // deltas through. The stream's request counts as answered for both legs.
  if (isKeyFrame) {
    state.admittedKeyframeEpoch = epoch;
    state.keyframeAdmittedNs = now;
    streams_[chain.stream].unanswered = false;
    return {epoch, false};
  }
  // On a chain awaiting at epoch 5, a keyframe admitted at 5 lets deltas pass; a loss moving it to
  // 6 makes them refused again.
  if (!state.awaiting || state.admittedKeyframeEpoch == epoch) return {epoch, false};
  // A delta frame on a broken chain is wasted on this leg. Another operation
  // may run between the refusal and the new loss.
  lock.unlock();
  lock.lock();
  advanceLocked(chain);
  return {std::nullopt, breakChainLocked(chain, false, now)};
}

bool EncodedReferenceRecovery::isDeliverable(Chain chain, std::uint64_t epoch) {
  const std::lock_guard lock(lock_);
  const auto current = epochLocked(chain);
  const auto& state = stateLocked(chain);
  // The epoch must still match, and a broken chain also needs a keyframe admitted in that same
  // epoch.
  return current == epoch && (!state.awaiting || state.admittedKeyframeEpoch == current);
}

std::uint64_t EncodedReferenceRecovery::epoch(Chain chain) const {
  const std::lock_guard lock(lock_);
  return chains_[indexOf(chain)].epoch;
}

bool EncodedReferenceRecovery::isAwaiting(Chain chain) const {
  const std::lock_guard lock(lock_);
  return chains_[indexOf(chain)].awaiting;
}

bool EncodedReferenceRecovery::isUrgentRetry(Chain chain) const {
  const std::lock_guard lock(lock_);
  return chains_[indexOf(chain)].urgentRetry;
}

std::optional<std::uint64_t> EncodedReferenceRecovery::lastRequestNs(std::uint8_t stream) const {
  const std::lock_guard lock(lock_);
  return streams_[stream].lastRequestNs;
}

bool EncodedReferenceRecovery::hasUnansweredRequest(std::uint8_t stream) const {
  const std::lock_guard lock(lock_);
  return streams_[stream].unanswered;
}

EncodedReferenceRecovery::ChainState& EncodedReferenceRecovery::stateLocked(Chain chain) {
  return chains_[indexOf(chain)];
}

std::uint64_t EncodedReferenceRecovery::epochLocked(Chain chain) {
  auto& state = stateLocked(chain);
  // Even a mere query marks the chain known, which makes invalidateAll() include it.
  state.known = true;
  return state.epoch;
}

void EncodedReferenceRecovery::advanceLocked(Chain chain) {
  auto& state = stateLocked(chain);
  state.known = true;
  ++state.epoch;
}

bool EncodedReferenceRecovery::recordKeyframeRequestLocked(std::uint8_t stream, std::uint64_t now) {
  auto& streamState = streams_[stream];
  // Never back: a request recorded with an older reading keeps the newer time.
  streamState.lastRequestNs = std::max(streamState.lastRequestNs.value_or(0), now);
  // One keyframe request serves the whole stream, so pending urgent retries on both legs are
  // settled.
  for (const std::uint8_t leg : {std::uint8_t{1}, std::uint8_t{2}}) stateLocked({stream, leg}).urgentRetry = false;
  streamState.unanswered = true;
  return true;
}

bool EncodedReferenceRecovery::throttledKeyframeRequestLocked(Chain chain, bool urgent, std::uint64_t now) {
  auto& state = stateLocked(chain);
  // An urgent request refused earlier keeps its claim: a later plain loss on this chain is then
  // measured against the urgent spacing too.
  const bool countsUrgent = urgent || state.urgentRetry;
  const auto spacing = countsUrgent ? kUrgentSpacingNs : kNormalSpacingNs;
  const auto& last = streams_[chain.stream].lastRequestNs;
  if (last && within(now, *last, spacing)) {
    if (countsUrgent) state.urgentRetry = true;
    return false;
  }
  return recordKeyframeRequestLocked(chain.stream, now);
}

bool EncodedReferenceRecovery::breakChainLocked(Chain chain, bool urgent, std::uint64_t now) {
  auto& state = stateLocked(chain);
  const bool newlyAwaiting = !state.awaiting;
  state.awaiting = true;
  const auto& streamState = streams_[chain.stream];
  // A chain already broken, or a request still open from the other leg, must respect the spacing,
  // so a run of losses does not become a run of requests.
  if (!newlyAwaiting || streamState.unanswered) return throttledKeyframeRequestLocked(chain, urgent, now);
  // Newly broken with nothing asked yet: a plain loss asks at once, whatever
  // the spacing; a lost keyframe still keeps the short spacing.
  if (!urgent) return recordKeyframeRequestLocked(chain.stream, now);
  if (streamState.lastRequestNs && within(now, *streamState.lastRequestNs, kUrgentSpacingNs)) {
    state.urgentRetry = true;
    return false;
  }
  return recordKeyframeRequestLocked(chain.stream, now);
}

}  // namespace qel::transport
