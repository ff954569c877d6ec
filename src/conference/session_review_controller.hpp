// Session review as the player holds it: which room, service and token the
// review belongs to, and what the player shows instead of live video (a held
// shared frame, a selected note's saved frame, or nothing).
//
// Here it keeps its configuration (room, trimmed base URL, canonical
// lower-case room identifier, trimmed token), the reconcile interval and the
// debounce, and reports presentation changes through
// onReviewPresentationChanged. Fetching and applying the service's snapshots,
// stills, notes and commands arrives later; until then nothing is ever held
// and `presentation()` is absent (live video).
//
// Threads: main executor only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "conference/review/session_review_frame.hpp"
#include "conference/review/session_review_transport.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/subject.hpp"

namespace qel::conference {

enum class SessionReviewAvailability : std::uint8_t { idle, unavailable, loading, ready };

class SessionReviewController {
 public:
  // `reconcileIntervalSeconds` below 0.05 (or NaN) counts as 0.05.
  SessionReviewController(std::unique_ptr<SessionReviewTransport> transport, double reconcileIntervalSeconds,
                          std::uint64_t debounceNanoseconds);
  SessionReviewController(const SessionReviewController&) = delete;
  SessionReviewController& operator=(const SessionReviewController&) = delete;

  platform::Published<SessionReviewAvailability> availability{SessionReviewAvailability::idle};
  platform::Published<std::optional<std::string>> errorMessage{std::nullopt};

  // Sent before any observable state of the review changes.
  platform::Subject<void>& objectWillChange() { return objectWillChange_; }

  // (presentingStill, muteProgrammeAudio), on the main executor, whenever
  // either flag changes.
  std::function<void(bool presentingStill, bool muteProgrammeAudio)> onReviewPresentationChanged;

  // Binds the review to the joined room and the service: base URL and token
  // trimmed, the room identifier canonical (given, else from the room's
  // metadata). Another room than the attached one starts the review afresh.
  void configure(const std::shared_ptr<platform::room::Room>& room, std::string apiBaseURL,
                 std::optional<std::string> roomID, std::string token);
  // A trimmed non-empty token replaces the configured one; a canonical room
  // identifier replaces the configured one (lower-cased), and a change of
  // room resets the review (loading the new one).
  void updateCredentials(const std::optional<std::string>& roomID, const std::string& token);
  // Stops review work and forgets the room and the configuration.
  void detach();

  // The frame shown instead of live video; absent means live video.
  std::optional<SessionReviewFrame> presentation() const;
  bool isPresentingStill() const { return presentation().has_value(); }

  std::uint64_t reconcileIntervalNanoseconds() const { return reconcileIntervalNanoseconds_; }
  std::uint64_t debounceNanoseconds() const { return debounceNanoseconds_; }
  std::shared_ptr<platform::room::Room> room() const { return room_.lock(); }
  const std::string& configuredAPIBaseURL() const { return configuredAPIBaseURL_; }
  const std::optional<std::string>& configuredRoomID() const { return configuredRoomID_; }
  const std::string& configuredToken() const { return configuredToken_; }
  SessionReviewTransport& transport() const { return *transport_; }

 private:
  // No room: idle; no room identifier (given or in the room's metadata):
  // unavailable.
  void evaluateScope();
  // Ends whatever review was shown and installs `availability`.
  void resetState(SessionReviewAvailability availability);
  void publishPresentationIfChanged();

  std::unique_ptr<SessionReviewTransport> transport_;
  std::uint64_t reconcileIntervalNanoseconds_;
  std::uint64_t debounceNanoseconds_;
  platform::Subject<void> objectWillChange_;
  platform::Subscription willChange_[2];

  std::weak_ptr<platform::room::Room> room_;
  std::string configuredAPIBaseURL_;
  std::optional<std::string> configuredRoomID_;
  std::string configuredToken_;
  bool lastPublishedPresentingStill_ = false;
  bool lastPublishedMuteProgrammeAudio_ = false;
};

}  // namespace qel::conference
