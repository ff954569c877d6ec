// Reference-frame recovery as the stream sender sees it: one object per
// sender that admits each encoded frame per delivery leg, notices a leg
// whose connection was replaced (a new connection never saw the frames its
// delta frames refer to), and says when the encoder must make a keyframe.
//
//   const auto ids = transport.connectedLegConnectionIDs();
//   const auto admission = recovery.admitFrame(frame.isKeyFrame, stream, legs, {ids.direct, ids.relay}, dropped, now);
//   if (admission.requestKeyframe) encoder.requestKeyframe();
//   ... later, just before the queued frame is sent:
//   for (leg : recovery.deliverableLegs(frame.isKeyFrame, stream, admission.recoveryEpochs)) send(leg);
//
// The chains and their request spacing are EncodedReferenceRecovery's; this
// object walks the legs, direct then relay, one chain lock per leg.
//
// Thread note: every member may be called from any thread (the send queue,
// the transports' callbacks, stream start and stop). lock_ guards
// seenConnections only and is always released before the chains' lock is
// taken: the two are never held together (both are leaves of one rank, so a
// debug build aborts on nesting).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/runtime/ordered_mutex.hpp"
#include "transport/hybrid/colour_media_delivery.hpp"
#include "transport/sender/encoded_reference_recovery.hpp"
#include "transport/sender/per_leg_values.hpp"
#include "transport/transport_lock_ranks.hpp"

namespace qel::transport {

class FanoutReferenceRecovery {
 public:
  struct Admission {
    PerLegValues recoveryEpochs;  // the epoch of each leg the frame is admitted on
    bool requestKeyframe = false;

    friend bool operator==(const Admission&, const Admission&) = default;
  };

  EncodedReferenceRecovery& chains() { return chains_; }
  const EncodedReferenceRecovery& chains() const { return chains_; }

  // A frame was lost on `legs` (a failed send, a relay loss report since
  // `lostAtNs`, an explicit recovery request). True when the encoder must
  // make a keyframe.
  bool markReferenceLost(std::uint8_t stream, ColourMediaDestinations legs, bool urgent, std::uint64_t now,
                         std::optional<std::uint64_t> lostAtNs = std::nullopt);

  // Admits a frame bound for `legs`, given each leg's connection identity
  // now and the legs on which the caller drops it. The frame may be sent
  // only on the legs with an epoch in the result.
  Admission admitFrame(bool isKeyFrame, std::uint8_t stream, ColourMediaDestinations legs,
                       const PerLegValues& connections, ColourMediaDestinations droppedLegs, std::uint64_t now);

  // The legs on which a queued frame admitted with `recoveryEpochs` may
  // still be sent: a delta frame not on a leg that lost a frame since.
  ColourMediaDestinations deliverableLegs(bool isKeyFrame, std::uint8_t stream, const PerLegValues& recoveryEpochs);

  // At stream start and stop: every chain waits for a keyframe under a new
  // epoch, and the connections are forgotten (the next frame is no change).
  void reset(std::uint8_t stream);

  std::optional<PerLegValues> seenConnections() const;

 private:
  // Records the connections of this frame's legs; returns the legs whose
  // connection changed since the last admitted frame.
  ColourMediaDestinations noteConnections(ColourMediaDestinations legs, const PerLegValues& connections);

  EncodedReferenceRecovery chains_;
  mutable platform::OrderedMutex lock_{lock_rank::kReferenceRecoveryLeaf, "reference recovery fan-out"};
  std::optional<PerLegValues> seenConnections_;  // lock_
};

}  // namespace qel::transport
