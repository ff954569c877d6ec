#include "conference/participant_tracker.hpp"

#include <utility>

#include "platform/data/uuid.hpp"

namespace qel::conference {

using platform::room::Participant;
using platform::room::TrackSource;

namespace {

bool publishesUnmuted(const Participant& participant, TrackSource source) {
  const auto publication = participant.trackPublication(source);
  return publication && !publication->isMuted();
}

// The fields every row reads from the room the same way; the caller fills
// in id, identity and name, whose fallbacks differ between the local row and
// the remote ones. A text the room gives counts as present even when empty.
TrackedParticipant trackedRowState(const Participant& participant) {
  TrackedParticipant row;
  row.isSpeaking = participant.isSpeaking();
  row.isCameraEnabled = publishesUnmuted(participant, TrackSource::camera);
  row.isMicrophoneEnabled = publishesUnmuted(participant, TrackSource::microphone);
  row.isScreenSharing = publishesUnmuted(participant, TrackSource::screenShare);
  row.isLocal = participant.isLocal();
  row.audioLevel = participant.audioLevel();
  row.connectionQuality = participantConnectionQualityFrom(participant.connectionQuality());
  return row;
}

TrackedParticipant localRow(const Participant& participant) {
  auto row = trackedRowState(participant);
  const auto identity = participant.identity();
  row.id = identity.value_or(participant.sid().value_or("local"));
  row.identity = identity.value_or("You");
  row.name = participant.name().value_or("You");
  return row;
}

TrackedParticipant remoteRow(const Participant& participant) {
  auto row = trackedRowState(participant);
  const auto identity = participant.identity();
  const auto sid = participant.sid();
  row.id = identity ? *identity : sid ? *sid : platform::Uuid::generate().uuidString();
  row.identity = identity.value_or("Unknown");
  row.name = participant.name().value_or(identity.value_or("Unknown"));
  return row;
}

}  // namespace

ParticipantTracker::ParticipantTracker()
    : willChange_(participants.subscribeWillChange([this] { objectWillChange_.send(); })) {}

void ParticipantTracker::attach(const std::shared_ptr<platform::room::Room>& room) {
  room_ = room;
  refresh();
}

void ParticipantTracker::refresh() {
  const auto room = room_.lock();
  if (!room) return;
  std::vector<TrackedParticipant> rows;
  if (const auto local = room->localParticipant()) rows.push_back(localRow(*local));
  for (const auto& remote : room->remoteParticipants()) rows.push_back(remoteRow(*remote));
  participants.set(std::move(rows));
}

void ParticipantTracker::detach() {
  room_.reset();
  participants.set({});
}

}  // namespace qel::conference
