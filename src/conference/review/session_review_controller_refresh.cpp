// Keeping the review current: the scope every request is tied to, the
// refreshes (tracked, periodic and debounced), how a fetched snapshot is
// judged against the one shown, and what a failure leaves behind.
//
// Every task holds the controller weakly and re-locks it after each
// suspension; none holds it across one.
#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/error.hpp>
#include <spdlog/logger.h>

#include "conference/review/session_review_controller.hpp"
#include "conference/review/session_review_parser.hpp"
#include "conference/review/session_review_reply.hpp"
#include "conference/review/session_review_text_rules.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::conference {

namespace {

std::string trimmedRefreshText(std::string_view text) {
  return std::string(core::trimmingWhitespaceAndNewlines(text));
}

// Clamps before the cast because a count above the signed maximum would come out negative and the
// wait would end at once. With a 64-bit signed count, the largest unsigned value becomes
// 9223372036854775807 instead of -1.
platform::Duration timerDelay(std::uint64_t nanoseconds) {
  constexpr auto longest = static_cast<std::uint64_t>(std::numeric_limits<platform::Duration::rep>::max());
  return platform::Duration(static_cast<platform::Duration::rep>(std::min(nanoseconds, longest)));
}

// Folds only the letters A to Z, whatever the locale; other bytes must match exactly. "Room-A1"
// equals "room-a1", while texts of different lengths never match.
bool sameTextIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string transportErrorText(const SessionReviewTransportError& error) {
  return std::visit([](const auto& failure) { return failure.description(); }, error);
}

// Cancelled asio operations report operation_aborted. Both refreshing and trackTask take it as a
// quiet end, not as a failure to show or log.
bool isCancellationError(const std::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

}  // namespace

// The refresh exchange; every step after the request re-locks the
// controller and drops the result once the scope has moved on.
asio::awaitable<std::optional<SessionReviewSnapshot>> SessionReviewController::refreshing(
    std::weak_ptr<SessionReviewController> weak) {
  // These copies outlive the block below, so the request needs nothing from the controller while
  // it is under way. The shared transport pointer keeps the transport alive even if the controller
  // goes first.
  SessionScope scope;
  std::string token;
  std::uint64_t request = 0;
  std::shared_ptr<SessionReviewTransport> transport;
  {
    const auto self = weak.lock();
    if (!self) co_return std::nullopt;
    auto prepared = self->beginRefresh();
    if (!prepared) co_return std::nullopt;
    scope = std::move(prepared->scope);
    token = std::move(prepared->token);
    request = prepared->request;
    transport = std::move(prepared->transport);
  }

  // Only a starting value, since the result type needs one. By the time the reply is judged it has
  // been overwritten, because the catch below either returns or rethrows.
  SessionReviewTransportResult reply = std::unexpected(SessionReviewTransportError(
      SessionReviewServiceError(SessionReviewServiceError::Kind::invalidHTTPResponse)));
  try {
    reply = co_await transport->fetchSnapshot(scope.apiBaseURL, scope.roomID, scope.participantSid, token);
  } catch (const std::system_error& error) {
    // A cancelled request ends before judgeRefreshReply, so it leaves no error message and does
    // not touch the availability.
    if (isCancellationError(error)) co_return std::nullopt;
    throw;
  }

  auto self = weak.lock();
  if (!self) co_return std::nullopt;
  auto judged = self->judgeRefreshReply(scope, request, reply);
  // Not accepted means either an empty result (failure, closed scope) or the snapshot already
  // shown (stale reply). A caller of refreshSnapshot thus gets the current state back when its
  // reply came too late.
  if (!judged.accepted) co_return std::move(judged.snapshot);
  // The call is made while the controller is locked, but the reference is given up before the
  // wait, so applying does not prolong the controller's life from here. The awaitable must
  // therefore not count on this reference.
  auto applying = self->applySnapshot(*judged.snapshot, scope, token);
  self.reset();
  co_await std::move(applying);
  co_return std::move(judged.snapshot);
}

void SessionReviewController::activateScope(std::string apiBaseURL, std::optional<std::string> roomID,
                                            std::optional<std::string> participantSid, std::string token,
                                            bool restartReconcile) {
  configuredAPIBaseURL_ = trimmedRefreshText(apiBaseURL);
  configuredRoomID_ = canonicalSessionReviewRoomID(roomID);
  configuredToken_ = trimmedRefreshText(token);
  const auto sid = participantSid ? std::optional(trimmedRefreshText(*participantSid)) : std::nullopt;

  // The room is checked first: without a usable room ID the review is unavailable even if the
  // token is blank too. With a room but no base URL, token or valid sid it is merely idle.
  if (!configuredRoomID_) {
    resetState(SessionReviewAvailability::unavailable, std::nullopt);
    return;
  }
  if (configuredAPIBaseURL_.empty() || configuredToken_.empty() || !sid || !isValidSessionReviewIdentifier(*sid)) {
    resetState(SessionReviewAvailability::idle, std::nullopt);
    return;
  }
  // The token is left out of the comparison. A renewed token keeps the scope and its state, and
  // the next beginRefresh picks it up from configuredToken_.
  if (activeScope_ && activeScope_->apiBaseURL == configuredAPIBaseURL_ && activeScope_->roomID == *configuredRoomID_ &&
      activeScope_->participantSid == *sid) {
    // The scope is confirmed, not reopened: no refresh of its own.
    if (availability.value() == SessionReviewAvailability::idle) availability.set(SessionReviewAvailability::loading);
    if (restartReconcile) restartReconcileLoop(activeScope_);
    return;
  }
  // The generation rises on each opening, so leaving a room and coming back gives a different
  // scope although the other three fields are equal. Replies still on their way for the earlier
  // one then fail the scope check.
  const SessionScope scope{.generation = ++scopeGenerationCounter_,
                           .apiBaseURL = configuredAPIBaseURL_,
                           .roomID = *configuredRoomID_,
                           .participantSid = *sid};
  logger_->debug("review scope {} opens for room {}", scope.generation, scope.roomID);
  // The reset has to come first: the loop is tied to activeScope_, and beginRefresh gives up when
  // there is none.
  resetState(SessionReviewAvailability::loading, scope);
  if (restartReconcile) restartReconcileLoop(activeScope_);
  requestRefresh();
}

asio::awaitable<std::optional<SessionReviewSnapshot>> SessionReviewController::refreshSnapshot() {
  return refreshing(weak_from_this());
}

std::optional<SessionReviewController::PreparedRefresh> SessionReviewController::beginRefresh() {
  // Once unavailable, nothing is fetched until the availability changes, as retry or the opening
  // of a new scope makes it do.
  if (!activeScope_ || configuredToken_.empty() || availability.value() == SessionReviewAvailability::unavailable) {
    return std::nullopt;
  }
  // The sequence number is taken when the request starts, not when the reply arrives;
  // judgeRefreshReply uses it to tell which of two overlapping requests is the newer.
  PreparedRefresh prepared{.scope = *activeScope_,
                           .token = configuredToken_,
                           .request = ++refreshRequestSequence_,
                           .transport = transport_};
  // Loading is announced only while there is nothing to show. After a failed first refresh the
  // availability is ready, so the periodic refreshes that follow do not flip it back to loading
  // each time.
  if (!snapshot.value() && availability.value() != SessionReviewAvailability::ready &&
      availability.value() != SessionReviewAvailability::loading) {
    availability.set(SessionReviewAvailability::loading);
  }
  return prepared;
}

// Runs without suspending, so the state it checks cannot change under it between the checks. An
// accepted result has not been shown yet: the caller must still pass it to applySnapshot.
SessionReviewController::JudgedRefresh SessionReviewController::judgeRefreshReply(
    const SessionScope& scope, std::uint64_t request, const SessionReviewTransportResult& reply) {
  // A reply for a scope that has closed (or closed and reopened) is dropped
  // without a word.
  if (activeScope_ != scope) return {};
  if (!reply) {
    refreshFailed(transportErrorText(reply.error()));
    return {};
  }
  const auto outcome = readSessionReviewReply(SessionReviewRequestKind::snapshot, *reply);
  // This outcome closes the review down instead of counting as a failed refresh: no error message
  // is set and the periodic loop stops.
  if (outcome.kind == SessionReviewReplyOutcome::Kind::reviewUnavailable) {
    markUnavailable(scope);
    return {};
  }
  if (outcome.kind != SessionReviewReplyOutcome::Kind::success) {
    refreshFailed(outcome.error ? outcome.error->description()
                                : SessionReviewServiceError::httpStatus(reply->statusCode, std::nullopt).description());
    return {};
  }
  auto parsed = SessionReviewParser::snapshot(reply->data, scope.roomID);
  if (!parsed) {
    refreshFailed(SessionReviewServiceError(SessionReviewServiceError::Kind::invalidSnapshotPayload).description());
    return {};
  }
  if (!sameTextIgnoringCase(parsed->roomId, scope.roomID)) {
    refreshFailed(SessionReviewServiceError(SessionReviewServiceError::Kind::roomMismatch).description());
    return {};
  }

  // Among overlapping refreshes that see the same revision, an older
  // request's reply cannot overwrite what a newer one applied; a strictly
  // newer revision always wins.
  const auto& shown = snapshot.value();
  const bool newerRequest = request >= lastAppliedRefreshSequence_;
  if (shown) {
    if (shown->sessionId == parsed->sessionId) {
      // Say request 5 was applied with revision 9 and request 4 answers afterwards. Revision 9 or
      // lower is stale and dropped; revision 10 is accepted although the request is older.
      const bool stale = parsed->revisionNumber < shown->revisionNumber ||
                         (parsed->revisionNumber == shown->revisionNumber && !newerRequest);
      if (stale) return {.snapshot = shown, .accepted = false};
    } else {
      // Revision numbers of two sessions cannot be compared, so the order of the requests alone
      // decides. An older request must not bring back a session that a newer one has replaced.
      if (!newerRequest) return {.snapshot = shown, .accepted = false};
      resetSessionState();
    }
  }
  // The maximum matters when an older request wins by its revision: accepting request 4 after
  // request 5 leaves the mark at 5.
  lastAppliedRefreshSequence_ = std::max(lastAppliedRefreshSequence_, request);
  return {.snapshot = std::move(parsed), .accepted = true};
}

void SessionReviewController::refreshFailed(std::string message) {
  logger_->info("review refresh failed: {}", message);
  errorMessage.set(std::move(message));
  // The first snapshot's failure stops the waiting; a shown one stays shown.
  if (!snapshot.value() && availability.value() != SessionReviewAvailability::ready) {
    availability.set(SessionReviewAvailability::ready);
  }
  publishPresentationIfChanged();
}

platform::Task<void> SessionReviewController::startTask(std::function<asio::awaitable<void>()> body) {
  return platform::spawn(loop_, std::move(body));
}

// Keeps the task's handle in activeTasks_ under a fresh id until the operation ends, when the task
// removes its own entry. Cancellation ends it silently; other standard exceptions are logged,
// provided the controller still exists.
void SessionReviewController::trackTask(std::function<asio::awaitable<void>()> operation) {
  const auto id = platform::Uuid::generate();
  // A task started from the loop may run to its end before spawn returns;
  // one that has ended is not kept.
  const auto ended = std::make_shared<bool>(false);
  auto task = startTask(
      [weak = weak_from_this(), id, ended, operation = std::move(operation)]() -> asio::awaitable<void> {
        // Nobody awaits a tracked task: what ends it early is logged here.
        std::optional<std::string> failure;
        try {
          co_await operation();
        } catch (const std::system_error& error) {
          if (!isCancellationError(error)) failure = error.what();
        } catch (const std::exception& error) {
          failure = error.what();
        }
        *ended = true;
        const auto self = weak.lock();
        if (!self) co_return;
        if (failure) self->logger_->warn("a review task failed: {}", *failure);
        self->activeTasks_.erase(id);
      });
  // If the body has already finished, its erase ran before there was an entry. Adding one now
  // would leave a finished task in the map with nothing left to remove it.
  if (!*ended) activeTasks_.emplace(id, std::move(task));
}

void SessionReviewController::requestRefresh() {
  trackTask([weak = weak_from_this()]() -> asio::awaitable<void> {
    if (weak.expired()) co_return;
    co_await refreshing(weak);
  });
}

// Replaces the previous loop, so at most one is current. It sleeps before its first fetch, which
// is why activateScope and retry ask for a refresh of their own.
void SessionReviewController::restartReconcileLoop(const std::optional<SessionScope>& scope) {
  if (reconcileTask_) reconcileTask_->cancel();
  // Callers pass activeScope_ itself by reference. The capture copies it, and only that copy lets
  // the loop notice later that the active scope has changed.
  reconcileTask_ = startTask([weak = weak_from_this(), scope, delay = timerDelay(reconcileIntervalNanoseconds_),
                              loop = &loop_]() -> asio::awaitable<void> {
    for (;;) {
      co_await platform::sleepFor(*loop, delay);
      {
        const auto self = weak.lock();
        if (!self || self->activeScope_ != scope) co_return;
        // The loop ends here instead of skipping a turn, so whoever makes the review available
        // again must restart it, as retry does.
        if (self->availability.value() == SessionReviewAvailability::unavailable) co_return;
      }
      // The next sleep starts only after this refresh is done, so the loop never overlaps its own
      // requests, and a slow reply stretches the period.
      co_await refreshing(weak);
    }
  });
}

// Each call cancels the previous wait and starts a full one. With a delay of 300 ms, calls at 0,
// 100 and 200 ms lead to one refresh at about 500 ms. The task covers the fetch as well, so a call
// during the fetch cancels that too and begins a new wait.
void SessionReviewController::restartDebouncedRefresh(const std::optional<SessionScope>& scope) {
  if (debounceTask_) debounceTask_->cancel();
  debounceTask_ = startTask([weak = weak_from_this(), scope, delay = timerDelay(debounceNanoseconds_),
                             loop = &loop_]() -> asio::awaitable<void> {
    co_await platform::sleepFor(*loop, delay);
    {
      const auto self = weak.lock();
      if (!self || self->activeScope_ != scope) co_return;
      if (self->availability.value() == SessionReviewAvailability::unavailable) co_return;
    }
    co_await refreshing(weak);
  });
}

// Leaves activeScope_ in place, which is what lets retry start again in the same scope. It can be
// reached from within the reconcile or debounce task, through refreshing and judgeRefreshReply.
void SessionReviewController::markUnavailable(const std::optional<SessionScope>& scope) {
  if (activeScope_ != scope) return;
  if (reconcileTask_) reconcileTask_->cancel();
  if (debounceTask_) debounceTask_->cancel();
  reconcileTask_.reset();
  debounceTask_.reset();
  // Cleared here because resetSessionState leaves the snapshot and the error message alone.
  if (snapshot.value()) snapshot.set(std::nullopt);
  if (errorMessage.value()) errorMessage.set(std::nullopt);
  resetSessionState();
  if (availability.value() != SessionReviewAvailability::unavailable) {
    availability.set(SessionReviewAvailability::unavailable);
  }
  publishPresentationIfChanged();
}

// Drops what belongs to one session: the pending command, note draft, images, live strokes and
// selected note. It is used both when the review closes down and when a refresh brings another
// session. Observable values are set only where they differ from their resting state.
void SessionReviewController::resetSessionState() {
  ++sessionEpoch_;
  mutationID_.reset();
  if (isCommandPending.value()) isCommandPending.set(false);
  if (isDrawingEnabled.value()) isDrawingEnabled.set(false);
  // Must run before the draft and its frame and session ids are cleared below, while there is
  // still something to preserve.
  preserveNoteDraft();
  noteAttempt_.reset();
  if (!noteDraft.value().empty()) {
    noteDraft.set(std::string());
  } else {
    noteDraftFrameID_.reset();
    noteDraftSessionID_.reset();
  }
  verifiedImagesByFrameId_.clear();
  imageCacheOrder_.clear();
  inFlightImageFrameIds_.clear();
  failedImageFrameIds_.clear();
  resetDrawingProgress();
  if (currentFrameImage.value()) currentFrameImage.set(std::nullopt);
  if (selectedNote.value()) selectedNote.set(std::nullopt);
  if (!selectedNoteDrawings.value().empty()) selectedNoteDrawings.set({});
  if (selectedNoteImage.value()) selectedNoteImage.set(std::nullopt);
  if (isLoadingSelectedNote.value()) isLoadingSelectedNote.set(false);
}

void SessionReviewController::publishPresentationIfChanged() {
  // One rule gives both flags: programme audio is muted exactly while a
  // still replaces the picture.
  const bool presentingStill = isPresentingStill();
  const bool muteProgrammeAudio = isPresentingStill();
  if (presentingStill == lastPublishedPresentingStill_ && muteProgrammeAudio == lastPublishedMuteProgrammeAudio_) {
    return;
  }
  // Recorded before the callback runs, so a callback that leads back here with the same state
  // finds nothing changed and is not called again. The flags are recorded even when no callback is
  // set.
  lastPublishedPresentingStill_ = presentingStill;
  lastPublishedMuteProgrammeAudio_ = muteProgrammeAudio;
  if (onReviewPresentationChanged) onReviewPresentationChanged(presentingStill, muteProgrammeAudio);
}

void SessionReviewController::retry() {
  if (!activeScope_) return;
  // Has to be lifted before the refresh below, since beginRefresh refuses while the review is
  // unavailable.
  if (availability.value() == SessionReviewAvailability::unavailable) {
    availability.set(SessionReviewAvailability::loading);
  }
  if (errorMessage.value()) errorMessage.set(std::nullopt);
  failedImageFrameIds_.clear();
  // One task does both steps in order, so the note is selected again only after the refresh has
  // ended. The id is copied because the selection may change during the wait.
  if (const auto& note = selectedNote.value()) {
    trackTask([weak = weak_from_this(), noteID = note->noteId]() -> asio::awaitable<void> {
      co_await refreshing(weak);
      co_await selecting(weak, noteID);
    });
  } else {
    requestRefresh();
  }
  // markUnavailable may have stopped the loop. If it is still running, restarting puts its next
  // fetch a full interval from now.
  restartReconcileLoop(activeScope_);
}

}  // namespace qel::conference
