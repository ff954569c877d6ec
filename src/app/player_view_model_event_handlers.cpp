// The view model's handlers of the joined room, which the session reaches
// through its host: remote mute requests and the automatic start of the call
// (the timecode display is PlayerTimecodeDisplay's).
//
// Every handler is inert once its attempt or pipeline is superseded: stale
// events are dropped silently, never reported.
#include <memory>
#include <string>
#include <utility>

#include "app/player_view_model_internal.hpp"
#include "app/base/task_launch.hpp"
#include "conference/call/conference_manager.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/editorial/authenticated_editorial_participant.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"

namespace qel::app {

namespace {

// The roles whose mute requests the viewer honours: owners and admins, as
// the room reports them. The role counts only when the service set it: a
// participant allowed to change its own attributes could have written it
// itself, and then reads as "participant".
bool isTrustedMuteRequester(const platform::room::Room& room, const std::string& identity) {
  if (identity.empty()) return false;
  const auto participant = room.remoteParticipant(identity);
  if (!participant) return false;
  const auto requester = conference::AuthenticatedEditorialParticipant::from(*participant);
  return requester && conference::editorialRoleIsModerator(requester->attributes);
}

}  // namespace

void PlayerViewModel::handleRemoteMuteRequest(std::string requesterIdentity, std::string requesterName,
                                              std::weak_ptr<platform::room::Room> room, std::uint64_t generation,
                                              platform::Uuid attempt) {
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  // Whether the request still belongs to this join, its pipeline and its room.
  auto stillCurrent = [weakSelf, room, generation, attempt]() -> std::shared_ptr<PlayerViewModel> {
    auto self = weakSelf.lock();
    if (!self || !self->session().isActiveConnectionAttempt(attempt)) return nullptr;
    const auto pipeline = self->videoState().with([](const PlayerVideoState& video) { return video.pipelineGeneration; });
    const auto current = room.lock();
    if (pipeline != generation || !current || current != self->session().state().room) return nullptr;
    return self;
  };
  auto operation = [stillCurrent, room, requesterIdentity = std::move(requesterIdentity),
                    requesterName = std::move(requesterName)]() -> asio::awaitable<void> {
    {
      const auto self = stillCurrent();
      if (!self) co_return;
      const auto current = room.lock();
      if (!isTrustedMuteRequester(*current, requesterIdentity)) co_return;
      self->published().lastMuteRequestBy.set(requesterName);
      if (!self->published().isMicOn.value()) co_return;
    }
    if (const auto current = room.lock()) {
      if (const auto local = current->localParticipant()) {
        try {
          auto disable = local->setSourceEnabled(platform::room::TrackSource::microphone, false);
          co_await std::move(disable);
        } catch (const platform::room::RoomError&) {
          // The microphone state is cleared below whatever the room answered.
        }
      }
    }
    const auto self = stillCurrent();
    if (!self) co_return;
    self->conferenceManager().isMicrophonePublished.set(false);
    self->published().isMicOn.set(false);
  };
  launchIsolatedTask(*runtime_.mainLoop, std::move(operation));
}

void PlayerViewModel::enableConferencingIfAvailable() {
  const auto& room = session().state().room;
  auto& state = published();
  if (!room || !state.isConferencingAvailable.value() || state.isConferencingEnabled.value()) return;
  state.isConferencingEnabled.set(true);
  callAudioGate().setJoined(true);
  conferenceManager().attach(room);
  participantTracker().refresh();
}

}  // namespace qel::app
