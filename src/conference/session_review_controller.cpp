#include "conference/session_review_controller.hpp"

#include <cmath>
#include <utility>

#include "conference/room_metadata.hpp"
#include "core/whitespace_trim.hpp"
#include "services/room_info.hpp"

namespace qel::conference {

namespace {

constexpr double minimumReconcileIntervalSeconds = 0.05;

std::uint64_t reconcileNanoseconds(double seconds) {
  // NaN and anything below the floor take the floor; the largest interval
  // that fits is kept rather than overflowing the conversion.
  const double clamped =
      std::isnan(seconds) ? minimumReconcileIntervalSeconds : std::max(seconds, minimumReconcileIntervalSeconds);
  const double nanoseconds = clamped * 1'000'000'000.0;
  constexpr double limit = 18446744073709549568.0;  // the largest double below 2^64
  return nanoseconds >= limit ? static_cast<std::uint64_t>(limit) : static_cast<std::uint64_t>(nanoseconds);
}

std::string trimmedCopy(std::string_view text) { return std::string(core::trimmingWhitespaceAndNewlines(text)); }

}  // namespace

SessionReviewController::SessionReviewController(std::unique_ptr<SessionReviewTransport> transport,
                                                 double reconcileIntervalSeconds, std::uint64_t debounceNanoseconds)
    : transport_(std::move(transport)),
      reconcileIntervalNanoseconds_(reconcileNanoseconds(reconcileIntervalSeconds)),
      debounceNanoseconds_(debounceNanoseconds),
      willChange_{availability.subscribeWillChange([this] { objectWillChange_.send(); }),
                  errorMessage.subscribeWillChange([this] { objectWillChange_.send(); })} {}

void SessionReviewController::configure(const std::shared_ptr<platform::room::Room>& room, std::string apiBaseURL,
                                        std::optional<std::string> roomID, std::string token) {
  // The same room again keeps its review; another room starts afresh.
  const auto attached = room_.lock();
  if (!attached || attached != room) {
    resetState(SessionReviewAvailability::idle);
    room_ = room;
  }
  configuredAPIBaseURL_ = trimmedCopy(apiBaseURL);
  configuredToken_ = trimmedCopy(token);
  configuredRoomID_ = services::canonicalRoomID(roomID);
  if (!configuredRoomID_ && room) configuredRoomID_ = roomIDFromRoomMetadata(room->metadata());
  evaluateScope();
}

void SessionReviewController::updateCredentials(const std::optional<std::string>& roomID, const std::string& token) {
  const auto trimmedToken = trimmedCopy(token);
  if (!trimmedToken.empty()) configuredToken_ = trimmedToken;
  if (const auto canonicalRoom = services::canonicalRoomID(roomID)) {
    if (!configuredRoomID_) {
      configuredRoomID_ = canonicalRoom;
    } else if (*configuredRoomID_ != *canonicalRoom) {
      configuredRoomID_ = canonicalRoom;
      resetState(SessionReviewAvailability::loading);
    }
  }
  if (room_.lock()) evaluateScope();
}

void SessionReviewController::detach() {
  room_.reset();
  configuredAPIBaseURL_.clear();
  configuredRoomID_.reset();
  configuredToken_.clear();
  resetState(SessionReviewAvailability::idle);
}

std::optional<SessionReviewFrame> SessionReviewController::presentation() const {
  // Nothing is held or selected until the review's snapshots are applied.
  return std::nullopt;
}

void SessionReviewController::evaluateScope() {
  const auto room = room_.lock();
  if (!room) {
    resetState(SessionReviewAvailability::idle);
    return;
  }
  if (!configuredRoomID_) configuredRoomID_ = roomIDFromRoomMetadata(room->metadata());
  if (!configuredRoomID_) {
    resetState(SessionReviewAvailability::unavailable);
    return;
  }
  // Opening a review session for the room arrives with the service
  // exchanges; until then the review stays as it is.
}

void SessionReviewController::resetState(SessionReviewAvailability newAvailability) {
  if (errorMessage.value()) errorMessage.set(std::nullopt);
  if (availability.value() != newAvailability) availability.set(newAvailability);
  publishPresentationIfChanged();
}

void SessionReviewController::publishPresentationIfChanged() {
  const bool presentingStill = isPresentingStill();
  const bool muteProgrammeAudio = presentingStill;
  if (presentingStill == lastPublishedPresentingStill_ && muteProgrammeAudio == lastPublishedMuteProgrammeAudio_) {
    return;
  }
  lastPublishedPresentingStill_ = presentingStill;
  lastPublishedMuteProgrammeAudio_ = muteProgrammeAudio;
  if (onReviewPresentationChanged) onReviewPresentationChanged(presentingStill, muteProgrammeAudio);
}

}  // namespace qel::conference
