// The shared drawing on the picture, kept in step over the room's topic
// "editorial/drawing": the committed strokes, the strokes others are drawing
// at this moment, and the text of the last failed send.
//
// Sending: progress goes out lossily, at most one message per 1/15 s;
// strokes, undos, clears and history traffic go through one reliable queue
// (one publication in the room's hands at a time, 64 queued or in flight at
// most) and take local effect only once the room has taken them.
//
// Receiving: the room's strand tests topic and sender and asks the shared
// admission for a lease; everything else runs on the main loop, which drops
// work of a room (or an attach) that is no longer current.
//
// Time: the progress interval, the receive gates and progressReceivedAt run
// on the monotonic clock, so a step of the wall clock neither silences the
// local user nor known authors; the wall clock only stamps strokes.
//
// The drawing history (drawing_sync_service_history.cpp): asking the
// room's moderators in turn, answering the requests of others, and
// recording live changes while history may still arrive; its times are
// monotonic too.
//
// Threads: main loop only, apart from the delegate calls (room strand).
// Ownership: shared; the room and the service's tasks hold it weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "conference/drawing/reliable_drawing_publication.hpp"
#include "conference/drawing/stroke_data.hpp"
#include "conference/editorial/authenticated_editorial_participant.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"
#include "conference/editorial/editorial_moderator_sync_rotation.hpp"
#include "conference/editorial/editorial_rate_gate.hpp"
#include "conference/editorial/editorial_sync_request_admission.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subject.hpp"
#include "platform/runtime/subscription.hpp"
#include "platform/runtime/task.hpp"

namespace qel::conference {

class DrawingSyncService final : public platform::room::RoomDelegate,
                                 public std::enable_shared_from_this<DrawingSyncService> {
 public:
  using ReliableDrawingPublication = conference::ReliableDrawingPublication;
  using ReliableDrawingPayload = conference::ReliableDrawingPayload;
  using ReliableDrawingCommit = conference::ReliableDrawingCommit;
  using PreparedReliableDrawingCommit = conference::PreparedReliableDrawingCommit;
  using StrokeTarget = conference::StrokeTarget;
  using MonotonicTime = platform::MonotonicClock::time_point;

  // Where the drawing history stands, for diagnostics and tests.
  enum class HistorySyncState {
    idle,                     // nothing awaited, no campaign
    awaitingAnswer,           // one moderator asked
    waitingForNextModerator,  // the retry task will ask the next one
    waitingForNextPass,       // the recovery task will start the next pass
    exhausted,                // the last campaign ended unanswered
    suppressed,               // live drawing: no history until the next attach
  };

  static constexpr std::size_t kMaximumStrokes = 500;
  static constexpr std::size_t kMaximumProgressAuthors = 64;
  static constexpr std::size_t kProgressMaximumBytes = 1200;
  static constexpr std::size_t kReliableMaximumBytes = 15360;
  static constexpr double kTransientProgressLifetimeSeconds = 1.25;
  static constexpr double kProgressLifetimeSeconds = 5;

  static std::shared_ptr<DrawingSyncService> create(platform::RunLoop& mainLoop,
                                                    std::shared_ptr<EditorialInboundAdmission> inboundAdmission);
  ~DrawingSyncService() override;
  DrawingSyncService(const DrawingSyncService&) = delete;
  DrawingSyncService& operator=(const DrawingSyncService&) = delete;

  // ---- Published ------------------------------------------------------------

  // Sent before any of the three published values changes.
  platform::Subject<void>& objectWillChange() { return objectWillChange_; }
  // Committed strokes, oldest first; at most 500, no two with the same
  // (authorId, id).
  platform::Published<std::vector<StrokeData>>& strokes() { return strokes_; }
  // The latest in-progress stroke of each remote author; at most 64.
  platform::Published<std::map<std::string, StrokeData>>& inProgressStrokes() { return inProgressStrokes_; }
  platform::Published<std::optional<std::string>>& lastError() { return lastError_; }
  // When each author's in-progress stroke was stored (the canvas fades
  // pointer and laser marks by it).
  const std::map<std::string, MonotonicTime>& progressReceivedAt() const { return progressReceivedAt_; }

  // ---- Lifecycle and local operations ----------------------------------------

  // Leaves any earlier room, empties the drawing and the queue, keeps
  // `room` weakly, becomes its delegate and asks for the history.
  void attach(const std::shared_ptr<platform::room::Room>& room);
  void detach();

  // At every change of the stroke being drawn; lossy, 1/15 s apart at most.
  void sendDrawProgress(const StrokeData& stroke);
  // A finished stroke of a non-transient tool; shown once the room took it.
  void commitStroke(const StrokeData& stroke);
  // Removes the local user's last stroke (chosen when the undo is sent).
  void undoLastStroke();
  // Moderators only; a participant's clear does nothing.
  void clearDrawing();

  std::shared_ptr<platform::room::Room> room() const { return room_.lock(); }
  // +1 at every attach and detach; work started for a room carries it.
  std::uint64_t roomGeneration() const { return roomGeneration_.load(); }
  std::uint64_t syncAttemptGeneration() const { return syncAttemptGeneration_; }
  bool historySyncSuppressed() const { return historySyncSuppressed_; }
  HistorySyncState historySyncState() const;
  // The moderator asked now, and the pass (1 to 4; 0 without campaign).
  const std::optional<std::string>& allowedSyncSenderIdentity() const { return allowedSyncSenderIdentity_; }
  int syncCampaignCount() const { return syncCampaignCount_; }
  std::size_t pendingReliablePublications() const {
    return reliableDrawingQueue_.size() + (activeReliableDrawingToken_ ? 1 : 0);
  }

  // ---- Reliable queue ---------------------------------------------------------

  void enqueueReliablePublication(ReliableDrawingPublication publication);

  // ---- Drawing history hooks --------------------------------------------------

  void requestHistorySync();
  void suppressHistorySync();
  void resetSyncRequest(bool resetRotation);

  // ---- Room delegate (room strand) -------------------------------------------

  void roomDidReceiveData(platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override;
  void participantDidConnect(platform::room::Room& room,
                             const std::shared_ptr<platform::room::RemoteParticipant>& participant) override;
  void participantDidDisconnect(platform::room::Room& room,
                                const std::shared_ptr<platform::room::RemoteParticipant>& participant) override;

 private:
  struct SyncFallbackEvent {
    std::variant<StrokeData, StrokeTarget, ReliableDrawingCommit::Clear> value;
  };

  DrawingSyncService(platform::RunLoop& mainLoop, std::shared_ptr<EditorialInboundAdmission> inboundAdmission);

  // Local side (drawing_sync_service.cpp).
  std::optional<AuthenticatedEditorialParticipant> localAuthor() const;
  StrokeData prepareOutgoingStroke(const StrokeData& stroke, const std::string& localIdentity) const;
  void publishProgress(EditorialPacket payload);
  void dropReliableQueue();
  double monotonicSeconds() const;
  std::int64_t wallMilliseconds() const;

  // Reliable queue (drawing_sync_service_reliable.cpp).
  void pumpReliableDrawingQueue();
  PreparedReliableDrawingCommit prepareCommit(const ReliableDrawingCommit& commit) const;
  std::optional<EditorialPacket> buildReliableMessage(const ReliableDrawingPayload& payload,
                                                      const PreparedReliableDrawingCommit& prepared) const;
  void startReliableSend(ReliableDrawingPublication publication, EditorialPacket message,
                         PreparedReliableDrawingCommit prepared);
  bool sendIsCurrent(const std::shared_ptr<platform::room::Room>& room, std::uint64_t generation,
                     std::uint64_t token) const;
  void finishReliableSend(const ReliableDrawingPublication& publication, const PreparedReliableDrawingCommit& prepared,
                          const std::optional<std::string>& failure);
  void applyCommit(const PreparedReliableDrawingCommit& prepared);

  // Receiving (drawing_sync_service_inbound.cpp).
  void handleDrawingEvent(std::span<const std::uint8_t> payload, const AuthenticatedEditorialParticipant& sender,
                          double nowSeconds, MonotonicTime now, std::int64_t nowMilliseconds);
  void insertStroke(const StrokeData& stroke);
  void removeStroke(const StrokeTarget& target);
  void removeLastStroke(const std::string& authorId);
  void applyProgress(const StrokeData& stroke, MonotonicTime now);
  void removeProgress(const std::string& authorId);
  void resetInProgressStrokes();
  void publishStrokesEmpty();

  // Drawing history (drawing_sync_service_history.cpp).
  void resetSyncCampaign();
  void cancelSyncTasks();
  bool recordSyncFallbackEvent(const SyncFallbackEvent& event);
  std::set<std::string, std::less<>> syncSenderIdentities(const AuthenticatedEditorialParticipant& sender) const;
  void clearAwaitedAnswer();
  bool historyStillNeeded() const;
  std::vector<std::string> remoteModeratorIdentities(platform::room::Room& room) const;
  std::optional<std::string> beginSyncCampaign(const std::vector<std::string>& moderators, double now,
                                               bool keepRecordedChanges);
  void sendSyncRequest(const std::string& moderator, bool allowsLegacyResponse);
  void syncRequestDidBegin(const std::string& moderator, std::uint64_t attempt);
  void syncRequestDidComplete(const std::string& moderator, std::uint64_t attempt, bool delivered);
  void advanceSyncSource(const std::string& moderator);
  void scheduleSyncCampaignRecovery();
  void exhaustSyncCampaign();
  void answerSyncRequest(const AuthenticatedEditorialParticipant& requester,
                         const std::optional<std::string>& requestId);
  void takeSyncAnswer(std::vector<StrokeData> strokes, const std::optional<std::string>& requestId,
                      const AuthenticatedEditorialParticipant& sender, double nowSeconds);
  void replaySyncFallbackEvents(const std::vector<SyncFallbackEvent>& events);
  void undoWithoutTarget(const std::string& senderIdentity);
  void moderatorDidConnect(const std::optional<AuthenticatedEditorialParticipant>& participant);
  void moderatorDidLeave(const std::string& identity);

  platform::RunLoop& mainLoop_;
  platform::Subject<void> objectWillChange_;

  // Fields in the order the drawing keeps them.
  platform::Published<std::vector<StrokeData>> strokes_{{}};
  platform::Published<std::map<std::string, StrokeData>> inProgressStrokes_{{}};
  platform::Published<std::optional<std::string>> lastError_{std::nullopt};
  std::map<std::string, MonotonicTime> progressReceivedAt_;
  std::weak_ptr<platform::room::Room> room_;
  double progressSendInterval_ = 1.0 / 15.0;
  double syncWindowDuration_ = 5;
  double syncCampaignRecoveryDelay_ = 10;
  std::size_t reliableDrawingQueueCapacity_ = 64;
  // Written on the main loop; the strand reads it to date what it admits.
  std::atomic<std::uint64_t> roomGeneration_ = 0;
  std::deque<ReliableDrawingPublication> reliableDrawingQueue_;
  std::optional<std::uint64_t> activeReliableDrawingToken_;
  std::uint64_t reliableDrawingTokenSequence_ = 0;
  std::optional<double> lastProgressSend_;  // monotonic seconds; none: long ago
  // An author's pending expiry; the sequence tells a task that woke just as
  // it was replaced that it is no longer the author's.
  struct ProgressExpiry {
    std::uint64_t sequence;
    platform::Task<void> task;
  };
  std::map<std::string, ProgressExpiry> progressExpiryTasks_;
  std::uint64_t progressExpirySequence_ = 0;
  // Monotonic seconds, like every time of the history sync: a step of the
  // wall clock neither closes an answer window nor blocks a campaign.
  std::optional<double> lastSyncRequest_;
  std::optional<double> syncRequestExpiresAt_;
  std::optional<std::string> allowedSyncSenderIdentity_;
  std::optional<std::string> currentSyncRequestID_;
  bool currentSyncAllowsLegacyResponse_ = false;
  bool acceptedSync_ = false;
  bool historySyncSuppressed_ = false;
  bool syncCampaignExhausted_ = false;
  std::vector<SyncFallbackEvent> syncFallbackEvents_;
  bool syncFallbackOverflowed_ = false;
  EditorialModeratorSyncRotation syncRotation_;
  std::uint64_t syncAttemptGeneration_ = 0;
  std::uint64_t syncCampaignGeneration_ = 0;
  int syncCampaignAttemptCount_ = 0;
  int syncCampaignCount_ = 0;
  std::optional<double> syncCampaignLastBeganAt_;
  std::optional<platform::Task<void>> syncTimeoutTask_;
  std::optional<platform::Task<void>> syncRetryTask_;
  std::optional<platform::Task<void>> syncCampaignRecoveryTask_;
  EditorialRateGate receiveRateGate_;
  EditorialSyncRequestAdmission syncRequestAdmission_;
  std::shared_ptr<EditorialInboundAdmission> inboundAdmission_;

  std::vector<platform::Subscription> willChangeForwarding_;
};

}  // namespace qel::conference
