// The controller's configuration: which room, service and participant the
// review belongs to, and the resets that go with a change of any of them.
#include <chrono>
#include <utility>

#include "conference/base/room_metadata.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/session_review_text_rules.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::conference {

namespace {

// A sid that turns up just after the monitor has looked at the room waits about this long before
// it is noticed.
constexpr auto kSidPollInterval = std::chrono::milliseconds(200);

std::string trimmedScopeText(std::string_view text) { return std::string(core::trimmingWhitespaceAndNewlines(text)); }

}  // namespace

// Works for a null room too: the old room is left, evaluateScope resets to idle, and the monitor
// started at the end finds no room and stops at its first look.
void SessionReviewController::configure(const std::shared_ptr<platform::room::Room>& room, std::string apiBaseURL,
                                        std::optional<std::string> roomID, std::string token) {
  // The same room again keeps its scope and state; another room starts afresh.
  const auto attached = room_.lock();
  // The first test matters when nothing is attached and the new room is null as well: the two
  // pointers are then equal, yet the reset must still run.
  if (!attached || attached != room) {
    if (attached) attached->removeDelegate(this);
    resetState(SessionReviewAvailability::idle, std::nullopt);
    room_ = room;
    if (room) room->addDelegate(weak_from_this());
  }
  configuredAPIBaseURL_ = trimmedScopeText(apiBaseURL);
  configuredToken_ = trimmedScopeText(token);
  // A given id wins over the metadata. Whichever is found is kept as the configured id, so
  // metadataChanged leaves it alone from then on.
  configuredRoomID_ = canonicalSessionReviewRoomID(roomID);
  if (!configuredRoomID_ && room) configuredRoomID_ = roomIDFromRoomMetadata(room->metadata());
  evaluateScope();
  startSidMonitor();
}

// Can be called again at any time: it reads the room as it is now and ends in an active scope, a
// reset, or a wait that keeps the present scope. The missing room id is tested before the
// connection state, so a disconnected room without an id reports unavailable, not idle.
void SessionReviewController::evaluateScope() {
  const auto room = room_.lock();
  if (!room) {
    resetState(SessionReviewAvailability::idle, std::nullopt);
    return;
  }
  if (!configuredRoomID_) {
    if (auto fromMetadata = roomIDFromRoomMetadata(room->metadata())) configuredRoomID_ = std::move(fromMetadata);
  }
  if (!configuredRoomID_) {
    resetState(SessionReviewAvailability::unavailable, std::nullopt);
    return;
  }
  const auto state = room->connectionState();
  if (state == platform::room::ConnectionState::connected) {
    const auto local = room->localParticipant();
    const auto sid = local ? local->sid() : std::nullopt;
    const auto trimmedSid = sid ? std::optional(trimmedScopeText(*sid)) : std::nullopt;
    if (trimmedSid && isValidSessionReviewIdentifier(*trimmedSid) && !configuredAPIBaseURL_.empty() &&
        !configuredToken_.empty()) {
      activateScope(configuredAPIBaseURL_, configuredRoomID_, trimmedSid, configuredToken_, true);
      return;
    }
  }
  // Waiting for the connection or the sid: the review stays as it is.
  if (state == platform::room::ConnectionState::disconnected) {
    resetState(SessionReviewAvailability::idle, std::nullopt);
  } else {
    resetDrawingProgress();
  }
}

// Only one monitor runs at a time; a new start cancels the one before. It ends once a connected
// room has a scope, the review is unavailable, or the controller or room is gone.
void SessionReviewController::startSidMonitor() {
  if (sidMonitorTask_) sidMonitorTask_->cancel();
  sidMonitorTask_ =
      platform::spawn(loop_, [weak = weak_from_this(), loop = &loop_]() -> asio::awaitable<void> {
        for (;;) {
          {
            // Both strong references end with this inner block, before the sleep, so a waiting
            // monitor keeps neither the controller nor the room alive.
            const auto self = weak.lock();
            if (!self) co_return;
            const auto room = self->room_.lock();
            if (!room) co_return;
            if (room->connectionState() == platform::room::ConnectionState::connected) {
              self->evaluateScope();
              if (self->activeScope_) co_return;
              if (self->availability.value() == SessionReviewAvailability::unavailable) co_return;
            }
          }
          co_await platform::sleepFor(*loop, kSidPollInterval);
        }
      });
}

// Blank or unusable values change nothing: a token of spaces keeps the old token, and an id with
// no canonical form keeps the old room.
void SessionReviewController::updateCredentials(const std::optional<std::string>& roomID, const std::string& token) {
  if (auto trimmedToken = trimmedScopeText(token); !trimmedToken.empty()) configuredToken_ = std::move(trimmedToken);
  if (auto canonicalRoom = canonicalSessionReviewRoomID(roomID)) {
    if (!configuredRoomID_) {
      configuredRoomID_ = std::move(canonicalRoom);
    } else if (*configuredRoomID_ != *canonicalRoom) {
      configuredRoomID_ = std::move(canonicalRoom);
      // Everything of the former room goes before evaluateScope can open a scope for the new one.
      resetState(SessionReviewAvailability::loading, std::nullopt);
    }
  }
  // Without a room, evaluateScope would turn the loading state just set into idle.
  if (room_.lock()) evaluateScope();
}

void SessionReviewController::detach() {
  if (sidMonitorTask_) sidMonitorTask_->cancel();
  sidMonitorTask_.reset();
  if (const auto attached = room_.lock()) attached->removeDelegate(this);
  room_.reset();
  // Has to run before the configuration is cleared and resetState empties the session, while there
  // is still a draft and a scope to preserve it with.
  preserveNoteDraft();
  configuredAPIBaseURL_.clear();
  configuredRoomID_.reset();
  configuredToken_.clear();
  resetState(SessionReviewAvailability::idle, std::nullopt);
}

// Cancels all running work first, then clears what that work fed, and publishes only at the end,
// when scope and availability agree.
void SessionReviewController::resetState(SessionReviewAvailability newAvailability,
                                         std::optional<SessionScope> scope) {
  if (reconcileTask_) reconcileTask_->cancel();
  if (debounceTask_) debounceTask_->cancel();
  reconcileTask_.reset();
  debounceTask_.reset();
  for (const auto& [id, task] : activeTasks_) task.cancel();
  activeTasks_.clear();
  refreshRequestSequence_ = 0;
  lastAppliedRefreshSequence_ = 0;
  noteRequestSequence_ = 0;
  // Set only when there is something to clear, so a repeated reset does not set an empty value
  // again.
  if (snapshot.value()) snapshot.set(std::nullopt);
  if (errorMessage.value()) errorMessage.set(std::nullopt);
  resetSessionState();
  activeScope_ = std::move(scope);
  if (availability.value() != newAvailability) availability.set(newAvailability);
  publishPresentationIfChanged();
}

}  // namespace qel::conference
