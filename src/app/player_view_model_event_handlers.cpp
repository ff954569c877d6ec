// The small handlers through which the join connects the receivers, the
// room and the conference services to the view model: attempt checks, the
// admission and service-state mirrors, the timecode display, the room's
// data-publish permission and the start of the statistics task (the call's
// own handlers are in call/player_call_room.cpp).
//
// Every handler is inert once its attempt or pipeline is superseded: stale
// events are dropped silently, never reported.
#include <cstdio>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "app/player_view_model_internal.hpp"
#include "color/timecode_message.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"

namespace qel::app {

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

}  // namespace qel::app
