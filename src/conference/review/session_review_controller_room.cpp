// The controller as a delegate of the room: connection changes open,
// suspend, resume or close the review scope; metadata may name the review
// room; a departing participant's live strokes go; and the two review
// topics are routed: the service's change notices (only ever from the
// service) ask for a refresh, a participant's live drawing goes to the
// drawing handler.
//
// The callbacks run on the room's strand and touch no controller state:
// they copy what they need and post to the loop, where the work is dropped
// unless the controller still exists and the room is still its room.
#include <chrono>
#include <utility>

#include <spdlog/logger.h>

#include "conference/base/room_metadata.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/session_review_parser.hpp"

namespace qel::conference {

namespace {

constexpr std::string_view kReviewNoticeTopic = "editorial/review";
constexpr std::string_view kReviewDrawingTopic = "editorial/review/drawing";
constexpr std::string_view kPeerReviewPacketWarning = "Ignoring peer packet on authoritative editorial/review topic";
constexpr auto kPeerWarningInterval = std::chrono::minutes(1);
// Senders remembered for the warning limit; beyond it, those quiet for a
// full interval are forgotten (they would be logged afresh anyway).
constexpr std::size_t kPeerWarningSenders = 256;

}  // namespace

template <class F>
void SessionReviewController::onLoopForRoom(platform::room::Room& room, F handler) {
  loop_.post([weak = weak_from_this(), weakRoom = room.weak_from_this(), handler = std::move(handler)]() mutable {
    const auto self = weak.lock();
    if (!self) return;
    const auto attached = self->room_.lock();
    if (!attached || attached != weakRoom.lock()) return;
    handler(*self);
  });
}

// Connection.

void SessionReviewController::roomDidConnect(platform::room::Room& room) {
  onLoopForRoom(room, [](SessionReviewController& self) {
    self.evaluateScope();
    self.startSidMonitor();
  });
}

void SessionReviewController::roomIsReconnecting(platform::room::Room& room) {
  onLoopForRoom(room, [](SessionReviewController& self) {
    if (self.reconcileTask_) self.reconcileTask_->cancel();
    if (self.debounceTask_) self.debounceTask_->cancel();
    self.reconcileTask_.reset();
    self.debounceTask_.reset();
    self.resetDrawingProgress();
  });
}

void SessionReviewController::roomDidReconnect(platform::room::Room& room) {
  onLoopForRoom(room, [](SessionReviewController& self) { self.reconnected(); });
}

void SessionReviewController::reconnected() {
  resetDrawingProgress();
  const auto before = activeScope_;
  evaluateScope();
  // The same scope missed whatever happened while the room was away; a new
  // scope brought its own refresh.
  if (before && activeScope_ == before) {
    restartReconcileLoop(activeScope_);
    requestRefresh();
  }
  startSidMonitor();
}

void SessionReviewController::roomDidDisconnect(platform::room::Room& room,
                                                const std::optional<platform::room::RoomError>&) {
  onLoopForRoom(room, [](SessionReviewController& self) {
    self.resetState(SessionReviewAvailability::idle, std::nullopt);
  });
}

void SessionReviewController::roomDidUpdateConnectionState(platform::room::Room& room,
                                                           platform::room::ConnectionState state,
                                                           platform::room::ConnectionState) {
  using State = platform::room::ConnectionState;
  onLoopForRoom(room, [state](SessionReviewController& self) {
    switch (state) {
      case State::disconnected:
        self.resetState(SessionReviewAvailability::idle, std::nullopt);
        break;
      case State::reconnecting:
        // A debounced refresh already due stays; only the loop pauses.
        if (self.reconcileTask_) self.reconcileTask_->cancel();
        self.reconcileTask_.reset();
        self.resetDrawingProgress();
        break;
      case State::connected:
        self.evaluateScope();
        self.startSidMonitor();
        break;
      case State::connecting:
      case State::disconnecting:
        break;
    }
  });
}

// Metadata and participants.

void SessionReviewController::roomDidUpdateMetadata(platform::room::Room& room,
                                                    const std::optional<std::string>& metadata) {
  onLoopForRoom(room, [metadata](SessionReviewController& self) { self.metadataChanged(metadata); });
}

void SessionReviewController::metadataChanged(const std::optional<std::string>& metadata) {
  // A configured room id is never replaced from metadata.
  if (configuredRoomID_) return;
  auto roomID = roomIDFromRoomMetadata(metadata);
  if (!roomID) return;
  configuredRoomID_ = std::move(roomID);
  evaluateScope();
}

void SessionReviewController::participantDidDisconnect(
    platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& participant) {
  auto identity = participant ? participant->identity() : std::nullopt;
  auto sid = participant ? participant->sid() : std::nullopt;
  onLoopForRoom(room, [identity = std::move(identity), sid = std::move(sid)](SessionReviewController& self) {
    self.participantLeft(identity, sid);
  });
}

void SessionReviewController::participantLeft(const std::optional<std::string>& identity,
                                              const std::optional<std::string>& sid) {
  // Live strokes are keyed by the sender's identity, or by its sid when it
  // had none: both keys go.
  if (identity) removeDrawingProgress(*identity);
  if (sid) removeDrawingProgress(*sid);
}

// Data.

void SessionReviewController::roomDidReceiveData(platform::room::Room& room,
                                                 const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                                                 std::span<const std::uint8_t> payload, const std::string& topic) {
  // Other topics belong to the other conference services: not even copied.
  if (topic != kReviewNoticeTopic && topic != kReviewDrawingTopic) return;
  const bool hasSender = sender != nullptr;
  auto senderIdentity = sender ? sender->identity() : std::nullopt;
  auto senderSid = sender ? sender->sid() : std::nullopt;
  const auto local = room.localParticipant();
  auto localIdentity = local ? local->identity() : std::nullopt;
  onLoopForRoom(room, [bytes = std::vector<std::uint8_t>(payload.begin(), payload.end()), topic, hasSender,
                       senderIdentity = std::move(senderIdentity), senderSid = std::move(senderSid),
                       localIdentity = std::move(localIdentity)](SessionReviewController& self) {
    self.routeData(bytes, topic, hasSender, senderIdentity, senderSid, localIdentity);
  });
}

void SessionReviewController::routeData(const std::vector<std::uint8_t>& payload, const std::string& topic,
                                        bool hasSender, const std::optional<std::string>& senderIdentity,
                                        const std::optional<std::string>& senderSid,
                                        const std::optional<std::string>& localIdentity) {
  if (topic == kReviewNoticeTopic) {
    // Only the service speaks here, and a packet of the service names no
    // participant: anything a participant sends is dropped.
    if (hasSender) {
      warnPeerReviewPacket(senderIdentity.value_or(senderSid.value_or(std::string())));
      return;
    }
    handleInvalidation(payload);
  } else if (topic == kReviewDrawingTopic) {
    // Live drawing comes from participants only.
    if (hasSender) receiveDrawingProgress(payload, senderIdentity, senderSid, localIdentity);
  }
}

void SessionReviewController::warnPeerReviewPacket(const std::string& senderKey) {
  const auto now = loop_.clocks().monotonicNow();
  auto known = peerPacketWarnings_.find(senderKey);
  if (known == peerPacketWarnings_.end() && peerPacketWarnings_.size() >= kPeerWarningSenders) {
    std::erase_if(peerPacketWarnings_,
                  [&](const auto& entry) { return now - entry.second.lastLogged >= kPeerWarningInterval; });
  }
  if (known == peerPacketWarnings_.end() && peerPacketWarnings_.size() < kPeerWarningSenders) {
    peerPacketWarnings_.emplace(senderKey, PeerPacketWarning{now, 0});
    logger_->warn("{}", kPeerReviewPacketWarning);
    return;
  }
  // Every remembered sender is still within its minute: newcomers share one
  // limit, so the table never grows past its bound and neither does the log.
  auto& warning = known != peerPacketWarnings_.end() ? known->second : overflowPeerPacketWarning_;
  if (warning.lastLogged != platform::MonotonicClock::time_point::min() &&
      now - warning.lastLogged < kPeerWarningInterval) {
    ++warning.dropped;
    return;
  }
  if (warning.dropped == 0) {
    logger_->warn("{}", kPeerReviewPacketWarning);
  } else {
    logger_->warn("{} ({} more from this sender not logged)", kPeerReviewPacketWarning, warning.dropped);
  }
  warning = {now, 0};
}

bool SessionReviewController::handleInvalidation(std::span<const std::uint8_t> payload) {
  if (!activeScope_ || availability.value() == SessionReviewAvailability::unavailable) return false;
  // Whatever the notice says, the same refresh follows; the revision rules
  // of the refresh decide what is shown.
  if (!SessionReviewParser::invalidation(payload, std::nullopt)) return false;
  if (debounceNanoseconds_ > 0) {
    restartDebouncedRefresh(activeScope_);
  } else {
    requestRefresh();
  }
  return true;
}

}  // namespace qel::conference
