#include "conference/session_review_controller.hpp"

#include <cmath>
#include <utility>

#include "core/whitespace_trim.hpp"
#include "services/room_info.hpp"

namespace qel::conference {

namespace {

constexpr double minimumReconcileIntervalSeconds = 0.05;

std::uint64_t reconcileNanoseconds(double seconds) {
  // NaN and anything below the floor take the floor; the largest interval
  // that fits is kept rather than overflowing the conversion.
  const double clamped = std::isnan(seconds) ? minimumReconcileIntervalSeconds
                                             : std::max(seconds, minimumReconcileIntervalSeconds);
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
  const auto canonicalRoom = services::canonicalRoomID(roomID);
  const bool roomChanged = room_.lock() != room || canonicalRoom != configuredRoomID_;
  room_ = room;
  configuredAPIBaseURL_ = trimmedCopy(apiBaseURL);
  configuredRoomID_ = canonicalRoom;
  configuredToken_ = trimmedCopy(token);
  if (roomChanged) resetReview();
}

void SessionReviewController::updateCredentials(const std::optional<std::string>& roomID, const std::string& token) {
  const auto trimmedToken = trimmedCopy(token);
  if (!trimmedToken.empty()) configuredToken_ = trimmedToken;
  const auto canonicalRoom = services::canonicalRoomID(roomID);
  if (!canonicalRoom) return;
  const bool roomChanged = canonicalRoom != configuredRoomID_;
  configuredRoomID_ = canonicalRoom;
  if (roomChanged) resetReview();
}

void SessionReviewController::detach() {
  room_.reset();
  resetReview();
}

std::optional<SessionReviewFrame> SessionReviewController::presentation() const {
  // Nothing is held or selected until the review's snapshots are applied.
  return std::nullopt;
}

void SessionReviewController::resetReview() {
  if (availability.value() != SessionReviewAvailability::idle) availability.set(SessionReviewAvailability::idle);
  if (errorMessage.value()) errorMessage.set(std::nullopt);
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
