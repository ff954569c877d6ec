// What a room delivered on the signalling topic, in order: the envelope
// types and the envelopes. The transports in the room take the same
// messages themselves; this only keeps a record for the test to read.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"
#include "transport/p2p/p2p_signaling_envelope.hpp"

namespace qel::transport::hybrid_fakes {

class SignalingLog final : public platform::room::RoomDelegate {
 public:
  void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    if (topic != "p2p-signaling" || !sender) return;
    const std::string text(payload.begin(), payload.end());
    const auto envelope = P2PSignalingEnvelope::parseCanonical(text);
    types.push_back(envelope ? envelope->type : "(not an envelope)");
    if (envelope) envelopes.push_back(*envelope);
  }
  std::vector<std::string> types;
  std::vector<P2PSignalingEnvelope> envelopes;
};

}  // namespace qel::transport::hybrid_fakes
