#include "transport/receivers/colour_stream/streamer_binder.hpp"

#include <algorithm>
#include <cctype>

namespace qel::transport {

namespace {

std::string lowercased(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool carriesStreamerRole(const platform::room::Participant& participant) {
  if (participant.permissions().canUpdateMetadata) return false;
  const auto role = participant.attribute(kStreamerRoleAttribute);
  return role && lowercased(*role) == "streamer";
}

std::vector<StreamerCandidate> streamerCandidates(const platform::room::Room& room) {
  std::vector<StreamerCandidate> candidates;
  for (const auto& participant : room.remoteParticipants()) {
    if (!participant || !carriesStreamerRole(*participant)) continue;
    auto identity = participant->identity();
    auto sid = participant->sid();
    if (!identity || identity->empty() || !sid || sid->empty()) continue;
    candidates.push_back({std::move(*identity), std::move(*sid)});
  }
  std::ranges::stable_sort(candidates, {}, &StreamerCandidate::identity);
  return candidates;
}

void StreamerBinder::participantDidConnect(platform::room::Room& room,
                                           const std::shared_ptr<platform::room::RemoteParticipant>&) {
  rebindOnMainLoop(room);
}

void StreamerBinder::participantDidDisconnect(platform::room::Room& room,
                                              const std::shared_ptr<platform::room::RemoteParticipant>&) {
  rebindOnMainLoop(room);
}

void StreamerBinder::participantDidUpdateAttributes(platform::room::Room& room,
                                                    const std::shared_ptr<platform::room::Participant>&,
                                                    const platform::room::ParticipantAttributes&) {
  rebindOnMainLoop(room);
}

void StreamerBinder::participantDidUpdatePermissions(platform::room::Room& room,
                                                     const std::shared_ptr<platform::room::Participant>&) {
  rebindOnMainLoop(room);
}

void StreamerBinder::roomDidReconnect(platform::room::Room& room) { rebindOnMainLoop(room); }

// The room is held strongly until the task has run, so the owner binds
// against the room that reported the change even if it is going away.
void StreamerBinder::rebindOnMainLoop(platform::room::Room& room) {
  mainLoop_.post([weak = weak_from_this(), room = room.shared_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    if (const auto owner = self->owner_.lock()) owner->bindStreamer(room);
  });
}

}  // namespace qel::transport
