// What the owners send through the hybrid transport (packets on the active
// path, remote control frames with a room fallback, reverse-channel records
// and the colour profile), the state of the paths they send on and the
// backpressure statistics.
//
// Every send takes the child it uses under fanoutLock and lets go of the
// lock before the child's own lock is taken or a byte is sent; a child
// replaced meanwhile affects only later sends. statsLock is held only for
// the byte count of an accepted send.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/data/sorted_json_writer.hpp"
#include "transport/hybrid/hybrid_error_text.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace qel::transport {

namespace {

constexpr const char* kRemoteControlTopic = "remote/control";
constexpr const char* kColorProfileTopic = "qel/color";

// Reverse-channel kinds: the tags of the direct path's reverse streams.
constexpr std::uint8_t kCoalescibleInputKind = 5;
constexpr std::uint8_t kControlKind = 6;
constexpr std::uint8_t kInputKind = 7;

std::unexpected<HybridTransportError> notConnected() { return std::unexpected(HybridTransportError::notConnected); }

}  // namespace

bool HybridP2PTransport::sendOnDirectLeg(HybridDirectLeg& direct, std::span<const std::uint8_t> packet) {
  if (const auto info = peekVideoPacketHeader(packet); info && direct.role() == QUICDirectRole::server) {
    return direct.sendRawVideoPacket(packet, *info);
  }
  return direct.sendRawPersistent(packet, true);
}

std::shared_ptr<HybridDirectLeg> HybridP2PTransport::connectedDirectTransport() const {
  auto direct = currentDirectTransport();
  if (!direct || direct->state() != QUICDirectState::connected) return nullptr;
  return direct;
}

// The orchestrator lives on the main loop: a caller there asks it at once
// (its next send already finds the mode moved on), any other hops there
// (the transport held weakly) and refuses meanwhile. A burst of refused
// sends off the loop asks once: the hops after the first find the direct
// mode left.
void HybridP2PTransport::requestFallbackFromQUICP2P(std::string reason) {
  if (mainLoop_.isCurrent()) {
    orchestrator_->fallbackFromQUICP2P(reason);
    return;
  }
  mainLoop_.post([weak = weak_from_this(), reason = std::move(reason)] {
    const auto self = weak.lock();
    if (!self || self->mode() != HybridTransportMode::quicP2P || self->connectedDirectTransport()) return;
    self->orchestrator_->fallbackFromQUICP2P(reason);
  });
}

// --- the paths' state -------------------------------------------------------

bool HybridP2PTransport::isDirectPathActive() const {
  return mode() == HybridTransportMode::quicP2P && connectedDirectTransport() != nullptr;
}

bool HybridP2PTransport::isActivePathConnected() const {
  switch (mode()) {
    case HybridTransportMode::quicP2P: return connectedDirectTransport() != nullptr;
    case HybridTransportMode::quicRelay: {
      const auto relay = currentRelayTransport();
      return relay && relay->state() == QUICRelayState::connected;
    }
    default: return false;
  }
}

bool HybridP2PTransport::isMediaPathConnected() const {
  const auto relay = currentRelayTransport();
  if (relay && relay->state() == QUICRelayState::connected) return true;
  return connectedDirectTransport() != nullptr;
}

CandidateType HybridP2PTransport::activeCandidateType() const {
  const auto sample = stats();
  return sample ? sample->candidateType : CandidateType::unknown;
}

// --- backpressure statistics ----------------------------------------------

std::uint64_t HybridP2PTransport::videoBackpressureThreshold() const {
  const std::lock_guard lock(bpLock_);
  return videoBackpressureThreshold_;
}

void HybridP2PTransport::setVideoBackpressureThreshold(std::uint64_t bytes) {
  const std::lock_guard lock(bpLock_);
  videoBackpressureThreshold_ = bytes;
}

std::uint64_t HybridP2PTransport::videoBackpressureDrops() const {
  const std::lock_guard lock(bpLock_);
  return videoBackpressureDrops_;
}

std::uint64_t HybridP2PTransport::videoSendBackpressureTrips() const {
  const std::lock_guard lock(bpLock_);
  return videoSendBackpressureTrips_;
}

std::uint64_t HybridP2PTransport::peakVideoBufferedAmount() const {
  const std::lock_guard lock(bpLock_);
  return peakVideoBufferedAmount_;
}

void HybridP2PTransport::resetPeakVideoBufferedAmount() {
  const std::lock_guard lock(bpLock_);
  peakVideoBufferedAmount_ = 0;
}

// --- path-selected sends ----------------------------------------------------

std::expected<void, HybridTransportError> HybridP2PTransport::sendPacket(std::span<const std::uint8_t> packet) {
  return sendOnActivePath(packet, "QUIC unavailable during send");
}

std::expected<void, HybridTransportError> HybridP2PTransport::sendAudioPacket(std::span<const std::uint8_t> packet) {
  return sendOnActivePath(packet, "QUIC unavailable during audio send");
}

std::expected<void, HybridTransportError> HybridP2PTransport::sendOnActivePath(std::span<const std::uint8_t> packet,
                                                                               const char* fallbackReason) {
  switch (mode()) {
    case HybridTransportMode::disconnected:
    case HybridTransportMode::connecting: return notConnected();
    case HybridTransportMode::quicP2P: {
      const auto direct = connectedDirectTransport();
      if (!direct) {
        requestFallbackFromQUICP2P(fallbackReason);
        return notConnected();
      }
      if (!sendOnDirectLeg(*direct, packet)) return notConnected();
      addBytesSentP2P(packet.size());
      return {};
    }
    case HybridTransportMode::quicRelay: {
      const auto relay = currentRelayTransport();
      if (!relay || relay->state() != QUICRelayState::connected) return notConnected();
      if (!relay->sendRawPacketIfConnected(packet)) return notConnected();
      addBytesSentRelay(packet.size());
      return {};
    }
  }
  return notConnected();
}

std::expected<void, HybridTransportError> HybridP2PTransport::sendVideoFrame(std::span<const std::uint8_t> data,
                                                                             bool isKeyFrame, std::uint64_t timestamp) {
  switch (mode()) {
    case HybridTransportMode::disconnected:
    case HybridTransportMode::connecting: return notConnected();
    case HybridTransportMode::quicP2P: {
      const auto direct = connectedDirectTransport();
      if (!direct || !sendOnDirectLeg(*direct, data)) return notConnected();
      addBytesSentP2P(data.size());
      return {};
    }
    case HybridTransportMode::quicRelay: {
      const auto relay = currentRelayTransport();
      if (!relay || relay->state() != QUICRelayState::connected) return notConnected();
      // The relay drops and logs what it cannot send; the frame id is used
      // up either way (unsigned: 2^32 - 1 is followed by 0).
      relay->sendVideoFrame(data, isKeyFrame, timestamp, frameIdCounter++);
      addBytesSentRelay(data.size());
      return {};
    }
  }
  return notConnected();
}

// --- remote control -----------------------------------------------------------

void HybridP2PTransport::sendRemoteControlFrame(std::span<const std::uint8_t> frame) {
  const auto current = mode();
  if (current == HybridTransportMode::quicP2P) {
    if (const auto direct = connectedDirectTransport()) {
      sendOnDirectLeg(*direct, frame);
      return;
    }
  } else if (current == HybridTransportMode::quicRelay) {
    const auto relay = currentRelayTransport();
    if (relay && relay->state() == QUICRelayState::connected && relay->sendRawPacketIfConnected(frame)) return;
  }
  publishRemoteControlFallback(frame);
}

// Control frames are meant for the peer of this session alone: the room
// message goes to the bound peer, never to every participant. The peer is
// main-loop state, so the publication starts there.
void HybridP2PTransport::publishRemoteControlFallback(std::span<const std::uint8_t> frame) {
  if (!room_) {
    if (onError) onError(std::make_exception_ptr(HybridTransportFailure(HybridTransportError::notConnected)));
    return;
  }
  platform::spawn(
      mainLoop_,
      [weak = weak_from_this(),
       bytes = std::vector<std::uint8_t>(frame.begin(), frame.end())]() -> asio::awaitable<void> {
        const auto self = weak.lock();
        if (!self) co_return;
        if (!self->targetIdentity) {
          if (self->onError) {
            self->onError(std::make_exception_ptr(HybridTransportFailure(HybridTransportError::notConnected)));
          }
          co_return;
        }
        const auto local = self->room_->localParticipant();
        if (!local) co_return;
        platform::room::DataPublishOptions options{
            .topic = kRemoteControlTopic, .reliable = true, .destinationIdentities = {*self->targetIdentity}};
        try {
          co_await local->publishData(bytes, std::move(options));
        } catch (...) {
          // Best effort: a frame that did not go is not reported.
        }
      });
}

// --- reverse-channel records -------------------------------------------------

bool HybridP2PTransport::sendRemoteControl(std::span<const std::uint8_t> message) {
  if (mode() != HybridTransportMode::quicP2P) return false;
  const auto direct = connectedDirectTransport();
  return direct && direct->sendReverseStream(message, kControlKind, "Control", false, nullptr);
}

bool HybridP2PTransport::sendReverseRecord(std::uint8_t kind, std::span<const std::uint8_t> data,
                                           QUICDirectReverseCompletion completion) {
  if (mode() != HybridTransportMode::quicP2P) return false;
  const auto direct = connectedDirectTransport();
  if (!direct) return false;
  switch (kind) {
    case kCoalescibleInputKind:
      return direct->sendReverseStream(data, kind, "Coalescible input", true, std::move(completion));
    case kControlKind: return direct->sendReverseStream(data, kind, "Control", false, std::move(completion));
    case kInputKind: return direct->sendReverseStream(data, kind, "Input", false, std::move(completion));
    default: break;
  }
  std::vector<std::uint8_t> record;
  record.reserve(data.size() + 1);
  record.push_back(kind);
  record.insert(record.end(), data.begin(), data.end());
  if (!sendOnDirectLeg(*direct, record)) return false;
  if (completion) completion(QUICDirectReverseResult{});
  return true;
}

// --- the colour profile --------------------------------------------------------

asio::awaitable<void> HybridP2PTransport::sendColorProfile(core::ColorProfile profile) {
  const auto self = shared_from_this();  // the publication may outlast the caller's reference
  const auto text =
      platform::writeSortedJson(profile.toJson(), platform::JsonKeyOrder::natural, platform::JsonLayout::indented);
  if (!text) throw ColorProfileEncodingFailure{};
  if (!room_) throwHybridError(HybridTransportError::notConnected);
  const auto local = room_->localParticipant();
  if (!local) throwHybridError(HybridTransportError::notConnected);
  const std::vector<std::uint8_t> bytes(text->begin(), text->end());
  // Made before it is awaited: GCC 12 frees the temporaries of a co_await
  // expression twice.
  platform::room::DataPublishOptions options{
      .topic = kColorProfileTopic, .reliable = true, .destinationIdentities = {}};
  auto publication = local->publishData(bytes, std::move(options));
  co_await std::move(publication);
}

}  // namespace qel::transport
