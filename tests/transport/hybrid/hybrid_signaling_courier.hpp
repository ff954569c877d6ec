// Carries what a room delivers on the signalling topic to one hybrid
// transport, as the room wiring will: the envelope bytes, the sender's
// identity and its "qel.role" as the room reports them. Keeps what it
// carried, in order.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/p2p/p2p_signaling_envelope.hpp"

namespace qel::transport::hybrid_fakes {

class SignalingCourier final : public platform::room::RoomDelegate {
 public:
  explicit SignalingCourier(platform::RunLoop& loop) : loop_(loop) {}
  void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    if (topic != "p2p-signaling" || !sender) return;
    const std::string text(payload.begin(), payload.end());
    const auto envelope = P2PSignalingEnvelope::parseCanonical(text);
    types.push_back(envelope ? envelope->type : "(not an envelope)");
    if (envelope) envelopes.push_back(*envelope);
    const auto to = addressee.lock();
    if (!to) return;
    const auto attributes = sender->attributes();
    const auto role = attributes.find("qel.role");
    // Errors are the transport's to log; the room wiring drops them too.
    platform::spawn(
        loop_, to->handleSignalingMessage(std::vector<std::uint8_t>(payload.begin(), payload.end()), sender->identity(),
                                          role == attributes.end() ? std::nullopt : std::optional(role->second)));
  }
  std::weak_ptr<HybridP2PTransport> addressee;
  std::vector<std::string> types;
  std::vector<P2PSignalingEnvelope> envelopes;

 private:
  platform::RunLoop& loop_;
};

}  // namespace qel::transport::hybrid_fakes
