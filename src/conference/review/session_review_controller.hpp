// Session review as the player holds it: the service's snapshot of the
// review, the verified still of the held frame, the selected saved note,
// live drawing progress, the note draft, the command state, and the session
// scope that ties all of it to one room, service address and participant.
//
//   auto review = SessionReviewController::create({.loop = mainLoop,
//                                                  .transport = std::make_shared<HttpSessionReviewTransport>(http),
//                                                  .reconcileIntervalSeconds = 10,
//                                                  .debounceNanoseconds = 100'000'000,
//                                                  .hiddenSenders = hiddenSenders,
//                                                  .preservedDrafts = drafts});
//   review->configure(room, apiBaseURL, roomID, token);   // after the join
//   review->updateCredentials(roomID, token);            // after a refresh
//   review->detach();                                    // at teardown
//
// Every asynchronous result is checked against the scope (with its
// generation), the session epoch and the request numbers it started under;
// a stale one is dropped without a word.
//
// Ownership: shared. Every task the controller starts runs on its loop and
// holds it weakly, re-locking after each suspension, so a task never keeps
// it alive; once it is released, its tasks end at their next check.
//
// Threads: the loop only (all state, all tasks); only the transport's HTTP
// exchange runs elsewhere, and the room delegate calls, which arrive on the
// room's strand and only post to the loop.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "conference/base/session_review_transport.hpp"
#include "conference/review/session_review_frame.hpp"
#include "conference/review/session_review_note.hpp"
#include "conference/review/session_review_snapshot.hpp"
#include "conference/review/session_review_stroke.hpp"
#include "conference/review/verified_session_review_image.hpp"
#include "core/captured_session_review_frame.hpp"
#include "platform/data/json.hpp"
#include "platform/data/uuid.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subject.hpp"
#include "platform/runtime/task.hpp"

namespace spdlog {
class logger;
}

namespace qel::conference {

class EditorialHiddenSenders;

// Why a still or a note could not be loaded: a cancellation (the task, the
// transfer, or a scope or session that moved on meanwhile), which is never
// shown, or the user text of the failure.
struct SessionReviewLoadFailure {
  bool cancelled = false;
  std::string message;

  bool operator==(const SessionReviewLoadFailure&) const = default;
};

using SessionReviewImageLoad = std::expected<VerifiedSessionReviewImage, SessionReviewLoadFailure>;

enum class SessionReviewAvailability : std::uint8_t {
  idle,         // no scope: not configured, room disconnected, new room, detached
  unavailable,  // the room has no session review (no room id, or the service said so)
  loading,      // a scope is open or opening and no snapshot is applied yet
  ready,        // a snapshot, or an error in place of the first one, is shown
};

// A delegate of the attached room (registered weakly): its callbacks copy
// what they need on the room's strand and hand it to the loop, where a
// callback for another room, or one arriving after the controller is gone,
// changes nothing.
class SessionReviewController final : public platform::room::RoomDelegate,
                                      public std::enable_shared_from_this<SessionReviewController> {
 public:
  // The pending save of the note draft.
  struct NoteAttempt {
    std::string id;
    std::string sessionID;
    std::string frameID;
    std::string revision;
    std::string content;

    bool operator==(const NoteAttempt&) const = default;
  };

  // One open review session. The generation makes a scope closed and
  // reopened with the same texts a different scope.
  struct SessionScope {
    std::uint64_t generation = 0;
    std::string apiBaseURL;
    std::string roomID;
    std::string participantSid;

    bool operator==(const SessionScope&) const = default;
  };

  // A note draft kept across the end of its session.
  struct PreservedDraft {
    std::string text;
    std::optional<std::string> frameID;
    std::optional<NoteAttempt> attempt;

    bool operator==(const PreservedDraft&) const = default;
  };

  // Drafts by room id, "|" and review session id, at most 16. When full, a
  // new key evicts the entry written longest ago, never a recent one. One
  // table serves every controller of a view model; memory only.
  // Threads: the controllers' loop only.
  class PreservedDrafts {
   public:
    static constexpr std::size_t kCapacity = 16;

    void store(const std::string& key, PreservedDraft draft);
    std::optional<PreservedDraft> take(const std::string& key);
    const PreservedDraft* find(const std::string& key) const;
    std::size_t size() const { return entries_.size(); }

   private:
    // Oldest write first.
    std::deque<std::pair<std::string, PreservedDraft>> entries_;
  };

  // The frame on screen for a hold, taken by the caller (the player's
  // renderer); the error's message is the user text shown for it.
  using FrameCapture =
      std::function<asio::awaitable<std::expected<core::CapturedSessionReviewFrame, std::error_code>>()>;
  // A command's own fields, built for the snapshot the command started on,
  // or the user text of why it cannot be sent.
  using CommandBody = std::expected<platform::Json, std::string>;
  using CommandBodyBuilder = std::function<asio::awaitable<CommandBody>(SessionReviewSnapshot)>;

  struct Dependencies {
    platform::RunLoop& loop;
    std::shared_ptr<SessionReviewTransport> transport;
    // Below 0.05 s (or NaN) counts as 0.05 s; beyond what 64 bits of
    // nanoseconds hold, the largest interval that fits.
    double reconcileIntervalSeconds = 10;
    std::uint64_t debounceNanoseconds = 100'000'000;        // 0: every invalidation refreshes at once
    std::shared_ptr<EditorialHiddenSenders> hiddenSenders;  // none: nobody is hidden
    std::shared_ptr<PreservedDrafts> preservedDrafts;       // none: a table of its own
  };

  // Starts no task and leaves the controller idle with no room.
  static std::shared_ptr<SessionReviewController> create(Dependencies dependencies);
  SessionReviewController(const SessionReviewController&) = delete;
  SessionReviewController& operator=(const SessionReviewController&) = delete;

  // Observable state: objectWillChange() is sent before any of these changes.
  platform::Published<SessionReviewAvailability> availability{SessionReviewAvailability::idle};
  platform::Published<std::optional<SessionReviewSnapshot>> snapshot{std::nullopt};
  platform::Published<std::optional<VerifiedSessionReviewImage>> currentFrameImage{std::nullopt};
  platform::Published<std::optional<SessionReviewNoteSummary>> selectedNote{std::nullopt};
  platform::Published<std::vector<SessionReviewStroke>> selectedNoteDrawings{{}};
  platform::Published<std::optional<VerifiedSessionReviewImage>> selectedNoteImage{std::nullopt};
  platform::Published<bool> isLoadingSelectedNote{false};
  platform::Published<std::vector<SessionReviewStroke>> transientStrokes{{}};
  platform::Published<std::optional<std::string>> errorMessage{std::nullopt};
  platform::Published<bool> isCommandPending{false};
  // The note editor's text. Every write, from anywhere, binds the draft to
  // the frame and session on screen when it starts, unbinds it when it is
  // emptied and drops a pending save when the text changes.
  platform::Published<std::string> noteDraft{std::string()};
  platform::Published<bool> isDrawingEnabled{false};

  platform::Subject<void>& objectWillChange() { return objectWillChange_; }

  // (presentingStill, muteProgrammeAudio) whenever either changes.
  std::function<void(bool presentingStill, bool muteProgrammeAudio)> onReviewPresentationChanged;

  // Binds the review to the joined room and the service: base URL and token
  // trimmed, the room id canonical (given, else from the room's metadata).
  // Another room than the attached one starts afresh (idle).
  void configure(const std::shared_ptr<platform::room::Room>& room, std::string apiBaseURL,
                 std::optional<std::string> roomID, std::string token);
  // A non-empty token replaces the configured one; a canonical room id
  // replaces it too, and a different one resets the review (loading).
  void updateCredentials(const std::optional<std::string>& roomID, const std::string& token);
  // The orderly shutdown: keeps the draft, forgets room and configuration.
  void detach();

  // Presentation: what the player shows instead of live video.
  bool isHoldingSharedFrame() const;
  bool hasSelectedNote() const { return selectedNote.value().has_value(); }
  // The selected note's frame, else the held frame; absent: live video.
  std::optional<SessionReviewFrame> presentation() const;
  // The still to draw over the video; null: none.
  const VerifiedSessionReviewImage* presentedStill() const;
  // A frame is presented and its still is shown, or still loading and not
  // failed: the still replaces live video from the start of its fetch.
  bool isPresentingStill() const;
  std::vector<SessionReviewStroke> visibleCompletedStrokes() const;
  std::vector<SessionReviewStroke> visibleTransientStrokes() const;
  std::vector<SessionReviewNoteSummary> visibleNotes() const;

  // Leaves a selected note for the shared view.
  void clearSelectedNote();

  // The hidden-sender tests, against the attached room's key.
  bool isStrokeAuthorVisible(const SessionReviewStroke& stroke) const;
  bool isNoteCreatorHidden(const SessionReviewNoteSummary& note) const;

  // Keeps a non-blank draft (or a pending save) of the ending session.
  void preserveNoteDraft();
  // Brings back the draft kept for the snapshot's session, into an empty
  // editor only.
  void restorePreservedDraft(const SessionReviewSnapshot& snapshot);

  // Stops everything of the old scope and installs `scope`.
  void resetState(SessionReviewAvailability availability, std::optional<SessionScope> scope);
  // Re-derives the scope from room, configuration and the local participant.
  void evaluateScope();
  // (Re)starts the 200 ms wait for the local participant's sid.
  void startSidMonitor();

  // Stores the configuration and opens, confirms or closes the scope.
  void activateScope(std::string apiBaseURL, std::optional<std::string> roomID,
                     std::optional<std::string> participantSid, std::string token, bool restartReconcile);
  // One exchange: the fetched snapshot when accepted, the shown one when the
  // fetched one was stale, none when nothing was sent or it failed.
  asio::awaitable<std::optional<SessionReviewSnapshot>> refreshSnapshot();
  // Runs `operation` as a tracked task, cancelled by a state reset.
  void trackTask(std::function<asio::awaitable<void>()> operation);
  void requestRefresh();
  void restartReconcileLoop(const std::optional<SessionScope>& scope);
  void restartDebouncedRefresh(const std::optional<SessionScope>& scope);
  // The service offers no session review for the scope's room.
  void markUnavailable(const std::optional<SessionScope>& scope);
  // Forgets everything of one review session; keeps snapshot, availability
  // and error.
  void resetSessionState();
  void publishPresentationIfChanged();
  // The user's retry.
  void retry();

  // Shows an accepted snapshot: live strokes it committed (or all of them,
  // on another frame) go, the selected note follows its summary, and a held
  // frame's still is taken from the cache or loaded, the snapshot being shown
  // while it loads. A completion overtaken meanwhile (scope, session, another
  // snapshot applied, a newer revision shown) changes nothing.
  asio::awaitable<void> applySnapshot(SessionReviewSnapshot snapshot, SessionScope scope, std::string token);

  // The verified still of `frame`: from the cache when it is valid for the
  // frame, else fetched, verified and cached. The caller decides whether a
  // failure marks the frame failed.
  asio::awaitable<SessionReviewImageLoad> loadVerifiedImage(SessionReviewFrame frame, SessionScope scope,
                                                            std::string token);
  // Marks a cached still as just used and evicts the least recently used
  // beyond six, never the held frame's, the selected note's or this one.
  void touchImageCache(const std::string& frameId);
  // Drops the stills that neither the snapshot nor the selected note names.
  void pruneImageCache(const SessionReviewSnapshot& snapshot);
  // The load of `frameId` ended, if the scope is still the one it ran for.
  void finishImageLoad(const std::optional<SessionScope>& scope, const std::string& frameId);
  // Opens a saved note privately: its detail and its still load together
  // and are shown together; a newer selection, a clearing or a scope change
  // meanwhile makes the completion silent.
  asio::awaitable<void> selectNote(std::string noteID);
  // Why a parsed note detail does not answer the request: another note, or
  // a note of another room (both noteMismatch), or of another session.
  static std::optional<SessionReviewServiceError> noteDetailMismatch(const SessionReviewNoteDetail& detail,
                                                                     std::string_view noteID, std::string_view roomID,
                                                                     std::string_view sessionID);

  // What the views may offer. Each is false while a saved note is shown.
  // A presenter of a ready review may hold, resume and clear.
  bool canControlPresentation() const;
  // The held frame's verified still is on screen and the room lets this
  // participant send data.
  bool canDrawOnSharedFrame() const;
  // A draft written for another frame than the one held now.
  bool isNoteDraftStale() const;
  // The trimmed draft fits 16,000 bytes and is a retry of the pending save,
  // or has text (or the frame has drawings) on the frame on screen.
  bool canSaveNote() const;

  // The commands. Each is awaited by its caller and answers whether the
  // service took it; one runs at a time, and a failure leaves its text in
  // errorMessage unless the scope or session has moved on meanwhile.
  // Holding again while a frame is held is allowed.
  asio::awaitable<bool> holdSharedFrame(FrameCapture capture);
  asio::awaitable<bool> resumeLiveVideo();
  // Saves the draft as a note on its frame; a retry of a failed save sends
  // the same note id, frame and revision. Success empties an unchanged draft.
  asio::awaitable<bool> saveNote();
  // Posts `command` with the fields `body` builds under the scope and
  // snapshot it starts on, and shows the snapshot the service answers with.
  asio::awaitable<bool> sendCommand(std::string command, CommandBodyBuilder body);
  // Rebinds a stale draft to the frame on screen; the text stays.
  void moveNoteDraftToCurrentFrame();

  // Live drawing of other participants.
  void resetDrawingProgress();
  // Drops the live stroke of one sender (identity, or sid without one).
  void removeDrawingProgress(const std::string& senderKey);
  // A participant's packet on the live drawing topic; whether it was taken.
  bool receiveDrawingProgress(std::span<const std::uint8_t> payload, const std::optional<std::string>& senderIdentity,
                              const std::optional<std::string>& senderSid,
                              const std::optional<std::string>& localIdentity);
  // The local participant's stroke in the making, to everyone in the room:
  // at most every 50 ms, within 1200 bytes, lossy. Nothing is sent when the
  // stroke cannot be (too few points, off the held frame, out of range).
  void publishDrawingProgress(const SessionReviewStroke& stroke);
  // The finished stroke, as a drawing of the held frame; never a pointer or
  // laser stroke, never past 128 drawings, never without a local identity.
  asio::awaitable<bool> commitDrawing(SessionReviewStroke stroke);
  // Takes back the local participant's last committed stroke.
  asio::awaitable<void> undoLastDrawing();
  // Removes every drawing of the held frame; the presenter's only.
  asio::awaitable<void> clearDrawings();

  // A server notice on the review topic: a refresh, debounced unless the
  // delay is 0. Whether it acted.
  bool handleInvalidation(std::span<const std::uint8_t> payload);

  // Room delegate (room strand): each copies what it needs and posts.
  void roomDidConnect(platform::room::Room& room) override;
  void roomIsReconnecting(platform::room::Room& room) override;
  void roomDidReconnect(platform::room::Room& room) override;
  void roomDidDisconnect(platform::room::Room& room, const std::optional<platform::room::RoomError>& error) override;
  void roomDidUpdateConnectionState(platform::room::Room& room, platform::room::ConnectionState state,
                                    platform::room::ConnectionState previous) override;
  void roomDidUpdateMetadata(platform::room::Room& room, const std::optional<std::string>& metadata) override;
  void participantDidDisconnect(platform::room::Room& room,
                                const std::shared_ptr<platform::room::RemoteParticipant>& participant) override;
  void roomDidReceiveData(platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override;

  // Views of the internal state, for the rest of the review and for tests.
  std::uint64_t reconcileIntervalNanoseconds() const { return reconcileIntervalNanoseconds_; }
  std::uint64_t debounceNanoseconds() const { return debounceNanoseconds_; }
  std::shared_ptr<platform::room::Room> room() const { return room_.lock(); }
  const std::string& configuredAPIBaseURL() const { return configuredAPIBaseURL_; }
  const std::optional<std::string>& configuredRoomID() const { return configuredRoomID_; }
  const std::string& configuredToken() const { return configuredToken_; }
  const std::optional<SessionScope>& activeScope() const { return activeScope_; }
  std::uint64_t scopeGenerationCounter() const { return scopeGenerationCounter_; }
  std::uint64_t refreshRequestSequence() const { return refreshRequestSequence_; }
  std::uint64_t lastAppliedRefreshSequence() const { return lastAppliedRefreshSequence_; }
  std::uint64_t noteRequestSequence() const { return noteRequestSequence_; }
  std::uint64_t sessionEpoch() const { return sessionEpoch_; }
  const std::optional<std::string>& noteDraftFrameID() const { return noteDraftFrameID_; }
  const std::optional<std::string>& noteDraftSessionID() const { return noteDraftSessionID_; }
  const std::optional<NoteAttempt>& noteAttempt() const { return noteAttempt_; }
  const std::optional<platform::Uuid>& mutationID() const { return mutationID_; }
  platform::MonotonicClock::time_point lastDrawingProgressSend() const { return lastDrawingProgressSend_; }
  bool hasReconcileTask() const { return reconcileTask_.has_value(); }
  bool hasDebounceTask() const { return debounceTask_.has_value(); }
  bool hasSidMonitor() const { return sidMonitorTask_.has_value(); }
  std::size_t activeTaskCount() const { return activeTasks_.size(); }
  SessionReviewTransport& transport() const { return *transport_; }
  PreservedDrafts& preservedDrafts() const { return *preservedDrafts_; }

  // The image-loading and command parts write these; tests stage them.
  std::map<std::string, VerifiedSessionReviewImage, std::less<>>& verifiedImagesByFrameId() {
    return verifiedImagesByFrameId_;
  }
  std::set<std::string, std::less<>>& inFlightImageFrameIds() { return inFlightImageFrameIds_; }
  std::set<std::string, std::less<>>& failedImageFrameIds() { return failedImageFrameIds_; }
  const std::vector<std::string>& imageCacheOrder() const { return imageCacheOrder_; }
  // The drawing-progress part writes these; tests stage them.
  std::map<std::string, platform::Task<void>, std::less<>>& drawingProgressExpiryTasks() {
    return drawingProgressExpiryTasks_;
  }
  void setNoteAttempt(std::optional<NoteAttempt> attempt) { noteAttempt_ = std::move(attempt); }

 private:
  explicit SessionReviewController(Dependencies& dependencies);
  void observeOwnChanges();
  void noteDraftChanged(const std::string& oldText, const std::string& newText);
  // The attached room's name, else its sid, else "".
  std::string hiddenSendersRoomKey() const;
  bool isHidden(const std::string& identity) const;
  bool isHeld() const;
  platform::Task<void> startTask(std::function<asio::awaitable<void>()> body);

  struct PreparedRefresh {
    SessionScope scope;
    std::string token;
    std::uint64_t request = 0;
    std::shared_ptr<SessionReviewTransport> transport;
  };
  struct JudgedRefresh {
    std::optional<SessionReviewSnapshot> snapshot;  // what refreshSnapshot() answers
    bool accepted = false;                          // to be applied
  };
  static asio::awaitable<std::optional<SessionReviewSnapshot>> refreshing(std::weak_ptr<SessionReviewController> weak);
  // Numbers the request and captures scope and token; none when no request
  // is to be sent.
  std::optional<PreparedRefresh> beginRefresh();
  JudgedRefresh judgeRefreshReply(const SessionScope& scope, std::uint64_t request,
                                  const SessionReviewTransportResult& reply);
  void refreshFailed(std::string message);

  static asio::awaitable<void> applying(std::weak_ptr<SessionReviewController> weak, SessionReviewSnapshot applied,
                                        SessionScope scope, std::string token);
  // The checks a completion of applySnapshot passes before it publishes.
  bool applicationIsCurrent(const SessionReviewSnapshot& applied, const SessionScope& scope, std::uint64_t epoch,
                            std::uint64_t sequence) const;
  void publishApplied(const SessionReviewSnapshot& applied, const std::optional<SessionReviewImageLoad>& still);
  static asio::awaitable<SessionReviewImageLoad> loadingImage(std::weak_ptr<SessionReviewController> weak,
                                                              SessionReviewFrame frame, SessionScope scope,
                                                              std::string token);
  // The still's checks after the request, then the cache; none when the
  // scope or session moved on.
  SessionReviewImageLoad acceptStill(const SessionReviewFrame& frame, const SessionScope& scope, std::uint64_t epoch,
                                     const SessionReviewTransportResult& reply);
  bool cachedStillIsValid(const SessionReviewFrame& frame) const;
  static asio::awaitable<void> selecting(std::weak_ptr<SessionReviewController> weak, std::string noteID);
  bool selectionIsCurrent(const SessionScope& scope, std::uint64_t request, const std::string& noteID) const;
  void selectionFailed(const SessionScope& scope, std::uint64_t request, const std::string& noteID,
                       const std::string& listedFrameId, const SessionReviewLoadFailure& failure);

  // Commands.
  static asio::awaitable<bool> commanding(std::weak_ptr<SessionReviewController> weak, std::string command,
                                          CommandBodyBuilder body);
  // The controller is still on the scope, session and snapshot's session
  // the command started on.
  bool commandIsCurrent(const SessionScope& scope, std::uint64_t epoch, const std::string& sessionId) const;
  void reportCommandError(const SessionScope& scope, std::uint64_t epoch, std::string message);
  void finishCommand(const platform::Uuid& mutation);
  // The note's fields for the command snapshot; the draft's attempt is
  // reused or made here.
  CommandBody noteBody(const SessionReviewSnapshot& commandSnapshot, const std::string& content);
  std::optional<std::string> localIdentity() const;
  static asio::awaitable<void> publishingProgress(std::weak_ptr<SessionReviewController> weak,
                                                  std::weak_ptr<platform::room::Room> weakRoom, SessionScope scope,
                                                  std::string sessionId, std::string frameId,
                                                  std::vector<std::uint8_t> bytes);

  // Room events, on the loop after the room check.
  template <class F>
  void onLoopForRoom(platform::room::Room& room, F handler);
  void reconnected();
  void metadataChanged(const std::optional<std::string>& metadata);
  void participantLeft(const std::optional<std::string>& identity, const std::optional<std::string>& sid);
  void routeData(const std::vector<std::uint8_t>& payload, const std::string& topic, bool hasSender,
                 const std::optional<std::string>& senderIdentity, const std::optional<std::string>& senderSid,
                 const std::optional<std::string>& localIdentity);
  void warnPeerReviewPacket(const std::string& senderKey);

  // 1-4
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<SessionReviewTransport> transport_;  // shared with a request in flight
  std::uint64_t reconcileIntervalNanoseconds_;
  std::uint64_t debounceNanoseconds_;
  // 5-15 and 18 are the public observable members above.
  std::optional<std::string> noteDraftFrameID_;
  std::optional<std::string> noteDraftSessionID_;
  std::optional<platform::Uuid> mutationID_;
  std::optional<NoteAttempt> noteAttempt_;
  // 21 is onReviewPresentationChanged above.
  std::weak_ptr<platform::room::Room> room_;
  std::string configuredAPIBaseURL_;
  std::optional<std::string> configuredRoomID_;  // canonical, lower case
  std::string configuredToken_;
  std::optional<SessionScope> activeScope_;
  std::uint64_t scopeGenerationCounter_ = 0;
  std::uint64_t refreshRequestSequence_ = 0;
  std::uint64_t lastAppliedRefreshSequence_ = 0;
  std::uint64_t noteRequestSequence_ = 0;
  std::uint64_t sessionEpoch_ = 0;
  std::map<std::string, VerifiedSessionReviewImage, std::less<>> verifiedImagesByFrameId_;
  std::map<std::string, platform::Task<void>, std::less<>> drawingProgressExpiryTasks_;
  platform::MonotonicClock::time_point lastDrawingProgressSend_ = platform::MonotonicClock::time_point::min();
  std::vector<std::string> imageCacheOrder_;
  std::set<std::string, std::less<>> inFlightImageFrameIds_;
  std::set<std::string, std::less<>> failedImageFrameIds_;
  std::optional<platform::Task<void>> reconcileTask_;
  std::optional<platform::Task<void>> debounceTask_;
  std::optional<platform::Task<void>> sidMonitorTask_;
  std::map<platform::Uuid, platform::Task<void>> activeTasks_;
  bool lastPublishedPresentingStill_ = false;
  bool lastPublishedMuteProgrammeAudio_ = false;
  std::optional<platform::Subscription> hiddenSendersObserver_;

  // Warnings about peers speaking on the service's topic, per sender: the
  // first packet is logged, then at most one line a minute with the count
  // dropped since, so a flood cannot fill the log.
  struct PeerPacketWarning {
    platform::MonotonicClock::time_point lastLogged;
    std::uint64_t dropped = 0;
  };
  std::map<std::string, PeerPacketWarning, std::less<>> peerPacketWarnings_;
  PeerPacketWarning overflowPeerPacketWarning_{platform::MonotonicClock::time_point::min(), 0};

  // What the platform supplies in place of a main queue and process-wide
  // stores: the loop every task runs on, the view model's hidden senders and
  // its table of drafts.
  platform::RunLoop& loop_;
  std::shared_ptr<EditorialHiddenSenders> hiddenSenders_;
  std::shared_ptr<PreservedDrafts> preservedDrafts_;
  platform::Subject<void> objectWillChange_;
  std::string noteDraftBeforeWrite_;
  std::vector<platform::Subscription> ownChanges_;
};

}  // namespace qel::conference
