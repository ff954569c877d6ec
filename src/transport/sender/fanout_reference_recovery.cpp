/*
 * Spreads reference-frame recovery over a sender's delivery legs and folds the per-leg answers
 * into one keyframe decision and one set of legs. A frame enters through admitFrame, which
 * compares connections and then asks each leg's chain for an epoch. That epoch travels with the
 * queued frame until deliverableLegs checks it again just before sending. A loss marked in between
 * advances the epoch, so the stale delta frame no longer matches.
 */
#include "transport/sender/fanout_reference_recovery.hpp"

#include <mutex>

namespace qel::transport {

bool FanoutReferenceRecovery::markReferenceLost(std::uint8_t stream, ColourMediaDestinations legs, bool urgent,
                                                std::uint64_t now, std::optional<std::uint64_t> lostAtNs) {
  bool request = false;
  for (const auto leg : kDeliveryLegs) {
    if (!legs.contains(leg)) continue;
    if (chains_.markLost({stream, leg.rawValue}, urgent, now, lostAtNs)) request = true;
  }
  return request;
}

FanoutReferenceRecovery::Admission FanoutReferenceRecovery::admitFrame(bool isKeyFrame, std::uint8_t stream,
                                                                       ColourMediaDestinations legs,
                                                                       const PerLegValues& connections,
                                                                       ColourMediaDestinations droppedLegs,
                                                                       std::uint64_t now) {
  // A replaced connection, or a leg joining the frame's legs, never saw the
  // frames the next delta frames refer to.
  const auto changed = noteConnections(legs, connections);
  Admission admission;
  // The loss is marked before admission, so a keyframe in this same call is admitted under the new
  // epoch, while a delta frame finds its chain waiting for a keyframe.
  if (!changed.isEmpty()) admission.requestKeyframe = markReferenceLost(stream, changed, false, now);

  for (const auto leg : kDeliveryLegs) {
    if (!legs.contains(leg)) continue;
    const EncodedReferenceRecovery::Chain chain{stream, leg.rawValue};
    // Only delta frames honour the drop; a keyframe goes on to admit even on a dropped leg.
    if (!isKeyFrame && droppedLegs.contains(leg)) {
      chains_.dropFrame(chain);
      continue;
    }
    const auto legAdmission = chains_.admit(chain, isKeyFrame, now);
    admission.recoveryEpochs[leg] = legAdmission.epoch;
    if (legAdmission.requestKeyframe) admission.requestKeyframe = true;
  }
  return admission;
}

ColourMediaDestinations FanoutReferenceRecovery::deliverableLegs(bool isKeyFrame, std::uint8_t stream,
                                                                 const PerLegValues& recoveryEpochs) {
  ColourMediaDestinations deliverable;
  for (const auto leg : kDeliveryLegs) {
    const auto& epoch = recoveryEpochs[leg];
    if (!epoch) continue;
    if (isKeyFrame || chains_.isDeliverable({stream, leg.rawValue}, *epoch)) deliverable.insert(leg);
  }
  return deliverable;
}

void FanoutReferenceRecovery::reset(std::uint8_t stream) {
  chains_.invalidateAll(stream, kDeliveryLegs);
  const std::lock_guard lock(lock_);
  seenConnections_.reset();
}

std::optional<PerLegValues> FanoutReferenceRecovery::seenConnections() const {
  const std::lock_guard lock(lock_);
  return seenConnections_;
}

ColourMediaDestinations FanoutReferenceRecovery::noteConnections(ColourMediaDestinations legs,
                                                                 const PerLegValues& connections) {
  PerLegValues seen;
  for (const auto leg : kDeliveryLegs) {
    // A leg of this frame without a connection is stored as 0, a leg the frame skips as null. A
    // leg seen with id 5, skipped for one frame and then back with id 5 compares null with 5 and
    // counts as changed.
    if (legs.contains(leg)) seen[leg] = connections[leg].value_or(0);
  }
  ColourMediaDestinations changed;
  const std::lock_guard lock(lock_);
  if (seenConnections_) {
    for (const auto leg : kDeliveryLegs) {
      if (legs.contains(leg) && (*seenConnections_)[leg] != seen[leg]) changed.insert(leg);
    }
  }
  seenConnections_ = seen;
  return changed;
}

}  // namespace qel::transport
