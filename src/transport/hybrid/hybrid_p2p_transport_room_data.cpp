// What the room brings the transport: remote input and control from the
// bound peer (on the room's strand, where the owner's callbacks run) and the
// direct-path signalling (on the main loop, through the session gate).
//
// Nothing received is logged here: input, control and signalling payloads
// are the peer's, and signalling carries the direct session's credential.
#include <vector>

#include "platform/room/room.hpp"
#include "platform/runtime/task.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace qel::transport {

namespace {

constexpr const char* kRoomInputTopic = "remote/input";
constexpr const char* kRoomControlTopic = "remote/control";
constexpr const char* kRoleAttribute = "qel.role";

}  // namespace

void HybridP2PTransport::bindTargetIdentity(std::optional<std::string> peer) {
  {
    const std::lock_guard lock(roomPeerLock_);
    roomPeer_ = peer;
  }
  targetIdentity = std::move(peer);
}

// Input and control drive the host's machine: only the peer of this session
// may send them. The service's own messages (no sender) are not the peer's.
bool HybridP2PTransport::isFromBoundPeer(const std::shared_ptr<platform::room::RemoteParticipant>& sender) const {
  if (!sender) return false;
  const auto identity = sender->identity();
  const std::lock_guard lock(roomPeerLock_);
  return identity && roomPeer_ && *identity == *roomPeer_;
}

// A role is the service's word only when the participant cannot have
// written it: with canUpdateMetadata it could claim any role.
std::optional<std::string> HybridP2PTransport::trustedRole(const platform::room::RemoteParticipant& participant) {
  if (participant.permissions().canUpdateMetadata) return std::nullopt;
  return participant.attribute(kRoleAttribute);
}

void HybridP2PTransport::roomDidReceiveData(platform::room::Room&,
                                            const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                                            std::span<const std::uint8_t> payload, const std::string& topic) {
  if (topic == kRoomInputTopic || topic == kRoomControlTopic) {
    if (!isFromBoundPeer(sender)) {
      droppedRoomRemoteMessages_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (topic == kRoomInputTopic) {
      if (onRemoteInputReceived) onRemoteInputReceived(payload);
      return;
    }
    if (onRemoteControlReceived) onRemoteControlReceived(payload);
    if (onRemoteControlFrameReceived) onRemoteControlFrameReceived(payload, HybridRemoteSidebandCarrier::signaling);
    return;
  }
  if (topic != signalingTopic_) return;

  // The sid now: a sender that leaves and joins again before the main loop
  // runs is a new participant with a new sid.
  auto sidAtArrival = sender ? sender->sid() : std::nullopt;
  platform::spawn(
      mainLoop_,
      [weak = weak_from_this(), sender, sidAtArrival = std::move(sidAtArrival),
       bytes = std::vector<std::uint8_t>(payload.begin(), payload.end())]() mutable -> asio::awaitable<void> {
        const auto self = weak.lock();
        if (!self) co_return;
        if (self->shouldAdmitRoomSignaling) {
          if (!sender || !sidAtArrival || !self->room_) co_return;
          const auto identity = sender->identity();
          const auto current = identity ? self->room_->remoteParticipant(*identity) : nullptr;
          const auto sidNow = current ? current->sid() : std::nullopt;
          if (!sidNow || *sidNow != *sidAtArrival) co_return;
          if (!self->shouldAdmitRoomSignaling(*self->room_, sender)) co_return;
        }
        auto identity = sender ? sender->identity() : std::nullopt;
        auto role = sender ? trustedRole(*sender) : std::nullopt;
        try {
          co_await self->handleSignalingMessage(std::move(bytes), std::move(identity), std::move(role));
        } catch (...) {
          // The handler has undone its admission; the peer may send again.
        }
      });
}

}  // namespace qel::transport
