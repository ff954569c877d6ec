// The call's video tracks as the stage shows them: a participant's camera
// or screen share, and the screen share that takes the stage.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/call/player_call.hpp"
#include "app/call/player_call_host.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/call/tracked_participant.hpp"
#include "platform/room/room.hpp"

namespace qel::app {

using platform::room::Room;
using platform::room::TrackKind;
using platform::room::TrackPublication;
using platform::room::TrackSource;

namespace {

// The participant's video track of `source`: for the local participant its
// first video publication of that source, for a remote one (matched by
// identity, else sid, else the empty text) its first subscribed one.
std::shared_ptr<TrackPublication> callVideoTrack(const std::shared_ptr<Room>& room,
                                                 const conference::TrackedParticipant& participant,
                                                 TrackSource source) {
  if (!room) return nullptr;
  if (participant.isLocal) {
    const auto local = room->localParticipant();
    if (!local) return nullptr;
    for (const auto& publication : local->trackPublications()) {
      if (publication->kind() == TrackKind::video && publication->source() == source) return publication;
    }
    return nullptr;
  }
  for (const auto& remote : room->remoteParticipants()) {
    const auto identity = remote->identity();
    const auto sid = remote->sid();
    const std::string key = identity ? *identity : sid ? *sid : std::string();
    if (key != participant.id) continue;
    for (const auto& publication : remote->remotePublications()) {
      if (publication->kind() == TrackKind::video && publication->source() == source && publication->isSubscribed())
        return publication;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

std::optional<ActiveScreenShare> PlayerCall::activeScreenShare() const {
  for (const auto& participant : participantTracker_.participants.value()) {
    if (!participant.isScreenSharing) continue;
    if (auto track = screenShareTrack(participant)) return ActiveScreenShare{participant, std::move(track)};
  }
  return std::nullopt;
}

std::shared_ptr<TrackPublication> PlayerCall::cameraTrack(const conference::TrackedParticipant& participant) const {
  return callVideoTrack(host_.sessionRoom(), participant, TrackSource::camera);
}

std::shared_ptr<TrackPublication> PlayerCall::screenShareTrack(
    const conference::TrackedParticipant& participant) const {
  return callVideoTrack(host_.sessionRoom(), participant, TrackSource::screenShare);
}

}  // namespace qel::app
