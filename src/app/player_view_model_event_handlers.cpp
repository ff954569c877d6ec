// The small handlers through which the join connects the receivers, the
// room and the conference services to the view model: attempt checks, the
// admission and service-state mirrors, the timecode display, the room's
// data-publish permission, remote mute requests, the automatic start of the
// call and the start of the statistics task.
//
// Every handler is inert once its attempt or pipeline is superseded: stale
// events are dropped silently, never reported.
#include <cstdio>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "app/player_view_model_internal.hpp"
#include "app/base/task_launch.hpp"
#include "color/timecode_message.hpp"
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

bool PlayerViewModel::isCurrentConnectionAttempt(const platform::Uuid& attempt) const {
  return isActiveConnectionAttempt(attempt);
}

asio::awaitable<bool> PlayerViewModel::isCurrentConnectionAttemptInTask(platform::Uuid attempt) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  co_return isActiveConnectionAttempt(attempt);
}

bool PlayerViewModel::isActiveConnectionAttempt(const std::optional<platform::Uuid>& attempt) const {
  return session().state().connectionAttemptLifecycle.activeAttemptID == attempt;
}

void PlayerViewModel::mirrorWaitingForStreamer(std::optional<std::string> roomName) {
  published().waitingForStreamerRoom.set(std::move(roomName));
}

void PlayerViewModel::mirrorServiceState(const core::ConnectionState& state, const platform::Uuid& attempt) {
  if (!isActiveConnectionAttempt(attempt)) return;
  published().apiConnectionState.set(state);
}

std::string PlayerViewModel::timecodeDisplayText(const color::TimecodeMessage& message) {
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", static_cast<unsigned>(message.hours),
                static_cast<unsigned>(message.minutes), static_cast<unsigned>(message.seconds),
                message.dropFrame ? ';' : ':', static_cast<unsigned>(message.frames));
  return text;
}

void PlayerViewModel::handleReceiverTimecode(const color::TimecodeMessage& message, std::uint64_t generation,
                                             const std::optional<platform::Uuid>& attempt) {
  if (!isCurrentPipelineAttempt(generation, attempt)) return;
  publishTimecodeDisplay(timecodeDisplayText(message));
}

void PlayerViewModel::handleAttemptTimecode(const color::TimecodeMessage& message,
                                            const std::optional<platform::Uuid>& attempt) {
  if (!isActiveConnectionAttempt(attempt)) return;
  publishTimecodeDisplay(message.displayText());
}

void PlayerViewModel::publishTimecodeDisplay(std::string text) { handleTimecode(std::move(text)); }

void PlayerViewModel::refreshDataPublishPermission(const std::weak_ptr<platform::room::Room>& room,
                                                   const platform::Uuid& attempt) {
  const auto current = room.lock();
  if (!current || current != session().state().room || !isActiveConnectionAttempt(attempt)) return;
  const auto local = current->localParticipant();
  if (!local) return;
  const bool canPublish = local->permissions().canPublishData;
  if (canPublish != published().canPublishEditorialData.value()) published().canPublishEditorialData.set(canPublish);
}

void PlayerViewModel::handleRemoteMuteRequest(std::string requesterIdentity, std::string requesterName,
                                              std::weak_ptr<platform::room::Room> room, std::uint64_t generation,
                                              platform::Uuid attempt) {
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  // Whether the request still belongs to this join, its pipeline and its room.
  auto stillCurrent = [weakSelf, room, generation, attempt]() -> std::shared_ptr<PlayerViewModel> {
    auto self = weakSelf.lock();
    if (!self || !self->isActiveConnectionAttempt(attempt)) return nullptr;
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
