// What the joined room asks of the call: the call started on its own when
// the room offers one, and a moderator's request that this viewer mute.
//
// A mute request is inert once its join, pipeline or room is superseded:
// a stale request is dropped silently, never reported.
#include <memory>
#include <string>
#include <utility>

#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/call/player_call.hpp"
#include "app/call/player_call_host.hpp"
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

void PlayerCall::enableConferencingIfAvailable() {
  const auto room = host_.sessionRoom();
  auto& state = host_.published();
  if (!room || !state.isConferencingAvailable.value() || state.isConferencingEnabled.value()) return;
  state.isConferencingEnabled.set(true);
  host_.setCallAudioJoined(true);
  conferenceManager_.attach(room);
  participantTracker_.refresh();
}

void PlayerCall::handleRemoteMuteRequest(std::string requesterIdentity, std::string requesterName,
                                         std::weak_ptr<platform::room::Room> room, std::uint64_t generation,
                                         platform::Uuid attempt) {
  const std::weak_ptr<PlayerCall> weakSelf = self_;
  // Whether the request still belongs to this join, its pipeline and its room.
  auto stillCurrent = [weakSelf, room, generation, attempt]() -> std::shared_ptr<PlayerCall> {
    auto self = weakSelf.lock();
    if (!self || !self->host_.isActiveConnectionAttempt(attempt)) return nullptr;
    const auto pipeline = self->host_.pipelineGeneration();
    const auto current = room.lock();
    if (pipeline != generation || !current || current != self->host_.sessionRoom()) return nullptr;
    return self;
  };
  auto operation = [stillCurrent, room, requesterIdentity = std::move(requesterIdentity),
                    requesterName = std::move(requesterName)]() -> asio::awaitable<void> {
    {
      const auto self = stillCurrent();
      if (!self) co_return;
      const auto current = room.lock();
      if (!isTrustedMuteRequester(*current, requesterIdentity)) co_return;
      self->host_.published().lastMuteRequestBy.set(requesterName);
      if (!self->host_.published().isMicOn.value()) co_return;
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
    self->conferenceManager_.isMicrophonePublished.set(false);
    self->host_.published().isMicOn.set(false);
  };
  launchIsolatedTask(*runtime_.mainLoop, std::move(operation));
}

}  // namespace qel::app
