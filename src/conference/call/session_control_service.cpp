#include "conference/call/session_control_service.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "conference/editorial/authenticated_editorial_participant.hpp"
#include "conference/editorial/editorial_admission_lease.hpp"
#include "conference/editorial/editorial_characters.hpp"
#include "conference/editorial/editorial_control_wire_event.hpp"
#include "platform/room/participant.hpp"

namespace qel::conference {

namespace {

constexpr std::string_view kKeyframeRequestType = "keyframe-request";
constexpr std::string_view kStreamerRole = "streamer";

// Identities of the remote participants whose trusted role is "streamer", in
// ascending order. The role is lower-cased but not trimmed: " streamer" is
// someone else.
std::vector<std::string> streamerIdentities(const platform::room::Room& room) {
  std::vector<std::string> identities;
  for (const auto& remote : room.remoteParticipants()) {
    const auto participant = AuthenticatedEditorialParticipant::from(*remote);
    if (participant && participant->role() == kStreamerRole) identities.push_back(participant->identity);
  }
  std::ranges::sort(
      identities, [](const std::string& left, const std::string& right) { return precedesInStringOrder(left, right); });
  return identities;
}

}  // namespace

std::optional<EditorialPacket> encodeSessionControlEvent(std::string_view type) {
  const platform::Json object{{"version", 1}, {"type", std::string(type)}};
  return encodeEditorialJSON(object, kEditorialMaximumPacketBytes);
}

// What the room's strand hands to the main loop for one admitted packet.
struct SessionControlService::Received {
  EditorialAdmissionLease lease;
  std::weak_ptr<platform::room::Room> room;
  EditorialPacket payload;
  AuthenticatedEditorialParticipant sender;
  std::optional<std::string> localIdentity;
  std::string topic;
};

std::shared_ptr<SessionControlService> SessionControlService::create(
    platform::RunLoop& main, std::shared_ptr<EditorialInboundAdmission> admission) {
  return std::shared_ptr<SessionControlService>(new SessionControlService(main, std::move(admission)));
}

SessionControlService::SessionControlService(platform::RunLoop& main,
                                             std::shared_ptr<EditorialInboundAdmission> admission)
    : main_(main),
      inboundAdmission_(std::move(admission)),
      willChange_(lastError.subscribeWillChange([this] { objectWillChange_.send(); })) {}

void SessionControlService::attach(const std::shared_ptr<platform::room::Room>& room) {
  if (const auto previous = room_.lock()) previous->removeDelegate(this);
  room_ = room;
  lastError.set(std::nullopt);
  receiveRateGate_.reset();
  if (room) room->addDelegate(weak_from_this());
}

void SessionControlService::detach() {
  if (const auto previous = room_.lock()) previous->removeDelegate(this);
  room_.reset();
  lastError.set(std::nullopt);
  receiveRateGate_.reset();
}

void SessionControlService::requestKeyframe() {
  const auto room = room_.lock();
  if (!room) return;
  const auto streamers = streamerIdentities(*room);
  if (streamers.empty()) return;
  auto payload = encodeSessionControlEvent(kKeyframeRequestType);
  if (!payload) return;
  publishControl(std::move(*payload), std::string(kEditorialControlTopic), streamers.front());
}

void SessionControlService::requestMute(const std::string& targetIdentity) {
  const auto room = room_.lock();
  if (!room) return;
  const auto local = room->localParticipant();
  if (!local) return;
  const auto self = AuthenticatedEditorialParticipant::from(*local);
  if (!self || !editorialRoleIsModerator(self->attributes)) return;
  auto payload = encodeEditorialMuteRequest(targetIdentity);
  if (!payload) return;
  publishControl(std::move(*payload), std::string(kEditorialControlTopic), targetIdentity);
}

void SessionControlService::publishControl(EditorialPacket payload, std::string topic,
                                           std::string destinationIdentity) {
  const std::weak_ptr<platform::room::Room> startedFor = room_;
  if (!startedFor.lock()) return;
  lastError.set(std::nullopt);
  main_.post([weakSelf = weak_from_this(), startedFor, payload = std::move(payload), topic = std::move(topic),
              destination = std::move(destinationIdentity), loop = &main_, loopLifetime = main_.lifetime()] {
    const auto room = startedFor.lock();
    if (!room) return;
    const auto local = room->localParticipant();
    if (!local) return;
    platform::room::DataPublishOptions options{
        .topic = topic, .reliable = true, .destinationIdentities = {destination}};
    local->publishData(payload, std::move(options),
                       [weakSelf, startedFor, loop, loopLifetime](platform::room::RoomResult<void> result) {
                         if (result) return;
                         // The main loop may be gone when the room answers late.
                         const auto loopAlive = loopLifetime.lock();
                         if (!loopAlive) return;
                         loop->post([weakSelf, startedFor, description = std::string(result.error().what())] {
                           if (const auto self = weakSelf.lock()) self->publicationFailed(startedFor, description);
                         });
                       });
  });
}

void SessionControlService::publicationFailed(const std::weak_ptr<platform::room::Room>& startedFor,
                                              const std::string& description) {
  // A failure that belongs to a room the service has since left is not its
  // news any more.
  if (room_.lock() != startedFor.lock()) return;
  lastError.set(std::string(kFailurePrefix) + description);
}

void SessionControlService::roomDidReceiveData(platform::room::Room& room,
                                               const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                                               std::span<const std::uint8_t> payload, const std::string& topic) {
  if (topic != kEditorialControlTopic || !sender) return;
  auto authenticated = AuthenticatedEditorialParticipant::from(*sender);
  if (!authenticated) return;
  auto lease = inboundAdmission_->admit(static_cast<std::int64_t>(payload.size()), authenticated->identity, topic,
                                        editorialGateSeconds(main_.clocks()));
  if (!lease) return;
  const auto local = room.localParticipant();
  Received received{
      .lease = std::move(*lease),
      .room = room.weak_from_this(),
      .payload = EditorialPacket(payload.begin(), payload.end()),
      .sender = std::move(*authenticated),
      .localIdentity = local ? local->identity() : std::nullopt,
      .topic = topic,
  };
  main_.post([weakSelf = weak_from_this(), received = std::move(received)]() mutable {
    if (const auto self = weakSelf.lock()) self->handleReceived(std::move(received));
  });
}

void SessionControlService::handleReceived(Received received) {
  if (room_.lock() != received.room.lock()) return;
  const double now = editorialGateSeconds(main_.clocks());
  if (received.topic != kEditorialControlTopic) return;
  const auto event = EditorialControlWireEvent::read(received.payload, received.sender, received.localIdentity);
  if (!event) return;
  if (const auto* keyframe = std::get_if<EditorialControlWireEvent::KeyframeRequest>(&event->value)) {
    if (!receiveRateGate_.allow("keyframe:" + keyframe->requesterIdentity, kReceiveInterval, now)) return;
    if (const auto callback = onKeyframeRequest) callback();
  } else if (const auto* mute = std::get_if<EditorialControlWireEvent::MuteRequest>(&event->value)) {
    if (!receiveRateGate_.allow("mute:" + mute->moderatorIdentity, kReceiveInterval, now)) return;
    if (const auto callback = onMuteRequest) callback(mute->moderatorIdentity, mute->moderatorName);
  }
  received.lease.release();
}

}  // namespace qel::conference
