// The small handlers through which the join connects the receivers and the
// room to the session: attempt checks, the admission and service-state
// mirrors, the timecode display and the room's data-publish permission.
//
// Every handler is inert once its attempt or pipeline is superseded: stale
// events are dropped silently, never reported.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "app/base/player_published_state.hpp"
#include "app/session/player_session.hpp"
#include "app/session/player_session_host.hpp"
#include "color/timecode_message.hpp"
#include "core/connection_state.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"

namespace qel::app {

// The identifier stored here is what the attempt checks compare with. Storing none makes events
// that carry an earlier attempt's identifier stale at once.
void PlayerSession::setActiveConnectionAttempt(std::optional<platform::Uuid> attempt) {
  state().connectionAttemptLifecycle.activeAttemptID = attempt;
}

bool PlayerSession::isCurrentConnectionAttempt(const std::optional<platform::Uuid>& attempt) const {
  return isActiveConnectionAttempt(attempt);
}

// For code running inside a task: a cancelled task gets false even while its attempt is still the
// active one.
asio::awaitable<bool> PlayerSession::isCurrentConnectionAttemptInTask(platform::Uuid attempt) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  co_return isActiveConnectionAttempt(attempt);
}

// Compares two optionals, so an empty argument matches when no attempt is active, and a real
// identifier does not match then.
bool PlayerSession::isActiveConnectionAttempt(const std::optional<platform::Uuid>& attempt) const {
  return state().connectionAttemptLifecycle.activeAttemptID == attempt;
}

// Makes no attempt check of its own, so the caller has to; an empty name clears the display.
void PlayerSession::mirrorWaitingForStreamer(std::optional<std::string> roomName) {
  host_.published().waitingForStreamerRoom.set(std::move(roomName));
}

void PlayerSession::mirrorServiceState(const core::ConnectionState& state, const platform::Uuid& attempt) {
  // Keeps a late state of an earlier attempt's service client from overwriting that of the current
  // one.
  if (!isActiveConnectionAttempt(attempt)) return;
  host_.published().apiConnectionState.set(state);
}

// Hour 1, minute 2, second 3, frame 4 gives "01:02:03:04", or "01:02:03;04" for drop-frame. Two
// digits are a minimum width, and snprintf cuts an overlong text to fit the buffer.
std::string PlayerSession::timecodeDisplayText(const color::TimecodeMessage& message) {
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", static_cast<unsigned>(message.hours),
                static_cast<unsigned>(message.minutes), static_cast<unsigned>(message.seconds),
                message.dropFrame ? ';' : ':', static_cast<unsigned>(message.frames));
  return text;
}

// Checks the pipeline generation as well as the attempt, so a receiver from an earlier pipeline of
// the same attempt is ignored too.
void PlayerSession::handleReceiverTimecode(const color::TimecodeMessage& message, std::uint64_t generation,
                                           const std::optional<platform::Uuid>& attempt) {
  if (!host_.isCurrentPipelineAttempt(generation, attempt)) return;
  host_.publishTimecodeDisplay(timecodeDisplayText(message));
}

// For timecodes that come without a generation: only the attempt is checked, and the message
// supplies its own text.
void PlayerSession::handleAttemptTimecode(const color::TimecodeMessage& message,
                                          const std::optional<platform::Uuid>& attempt) {
  if (!isActiveConnectionAttempt(attempt)) return;
  host_.publishTimecodeDisplay(message.displayText());
}

void PlayerSession::refreshDataPublishPermission(const std::weak_ptr<platform::room::Room>& room,
                                                 const platform::Uuid& attempt) {
  const auto current = room.lock();
  // The room must also be the one the session holds now, since an event of a replaced room could
  // still arrive late.
  if (!current || current != state().room || !isActiveConnectionAttempt(attempt)) return;
  const auto local = current->localParticipant();
  // Without a local participant the last published permission stays as it is.
  if (!local) return;
  const bool canPublish = local->permissions().canPublishData;
  auto& published = host_.published();
  // The observer also fires for attribute changes, so the permission is often unchanged and is
  // then not set again.
  if (canPublish != published.canPublishEditorialData.value()) published.canPublishEditorialData.set(canPublish);
}

}  // namespace qel::app
