// Stills and saved notes: one still loaded and accepted only once verified,
// the small cache of verified stills, and the private opening of a saved
// note, whose detail and still load side by side and are shown together.
//
// Like the refresh, every coroutine here holds the controller only between
// suspensions and checks scope, session epoch and selection number after
// each one.
#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/error.hpp>

#include "conference/review/session_review_controller.hpp"
#include "conference/review/session_review_parser.hpp"
#include "conference/review/session_review_reply.hpp"
#include "conference/review/session_review_text_rules.hpp"

namespace qel::conference {

namespace {

// At most three frames are protected from eviction in touchImageCache, so a cache over this size
// has a still that can go.
constexpr std::size_t kStillCacheCapacity = 6;

// The cancelled flag keeps the failure silent: selectionFailed returns on it without showing a
// message.
SessionReviewLoadFailure cancelledLoad() { return {.cancelled = true, .message = {}}; }

SessionReviewLoadFailure failedLoad(std::string message) { return {.cancelled = false, .message = std::move(message)}; }

// How a child task of a selection ended by an exception: a cancellation,
// or a failure worth its text.
SessionReviewLoadFailure childFailure(const std::exception_ptr& error) {
  // Tested first, because a cancellation would otherwise be reported to the user through its
  // exception text.
  if (platform::isCancellation(error)) return cancelledLoad();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return failedLoad(thrown.what());
  } catch (...) {
    return failedLoad("unknown error");
  }
}

// Each alternative of the error variant must offer description(); a new one without it does not
// compile here.
std::string transportFailureText(const SessionReviewTransportError& error) {
  return std::visit([](const auto& failure) { return failure.description(); }, error);
}

// Folds A to Z only and compares other bytes exactly, whatever the locale: "Room-A" equals
// "room-a", while texts of different length never match.
bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Cancels the child tasks of a selection when the selection ends early
// (its own cancellation included); children that have ended ignore it.
template <class A, class B>
struct CancelChildren {
  // Held by reference, so both tasks must be declared before this guard and outlive it.
  const platform::Task<A>& first;
  const platform::Task<B>& second;
  ~CancelChildren() {
    first.cancel();
    second.cancel();
  }
};

}  // namespace

// One still.

asio::awaitable<SessionReviewImageLoad> SessionReviewController::loadVerifiedImage(SessionReviewFrame frame,
                                                                                   SessionScope scope,
                                                                                   std::string token) {
  // The coroutine gets a weak pointer instead of running as a member, so a load in progress does
  // not depend on the controller staying alive.
  return loadingImage(weak_from_this(), std::move(frame), std::move(scope), std::move(token));
}

// Answers from the cache when it can, otherwise fetches and leaves the verdict to acceptStill. The
// frame is marked in flight for the time of the fetch, and cancellation comes back as a value, not
// as an exception.
asio::awaitable<SessionReviewImageLoad> SessionReviewController::loadingImage(
    std::weak_ptr<SessionReviewController> weak, SessionReviewFrame frame, SessionScope scope, std::string token) {
  std::uint64_t epoch = 0;
  std::shared_ptr<SessionReviewTransport> transport;
  {
    const auto self = weak.lock();
    if (!self) co_return std::unexpected(cancelledLoad());
    if (self->cachedStillIsValid(frame)) {
      // selecting marks the frame in flight before this load starts, so a cache hit has to remove
      // the mark too.
      self->inFlightImageFrameIds_.erase(frame.frameId);
      self->failedImageFrameIds_.erase(frame.frameId);
      self->touchImageCache(frame.frameId);
      co_return self->verifiedImagesByFrameId_.at(frame.frameId);
    }
    // Concurrent loads of one frame are not merged: each verifies its own.
    self->inFlightImageFrameIds_.insert(frame.frameId);
    // Remembered so that acceptStill can tell a session that changed during the fetch even when
    // the scope is still equal.
    epoch = self->sessionEpoch_;
    transport = self->transport_;
  }

  // Only a starting value for the assignment inside the try: it is either replaced by the real
  // reply or skipped on the cancelled path.
  SessionReviewTransportResult reply = std::unexpected(SessionReviewTransportError(
      SessionReviewServiceError(SessionReviewServiceError::Kind::invalidHTTPResponse)));
  bool cancelled = false;
  try {
    reply = co_await transport->fetchFrameImage(scope.apiBaseURL, scope.roomID, frame.frameId, scope.participantSid,
                                                token);
  } catch (const std::system_error& error) {
    // Other system errors travel on; when this load is a child of selecting, childFailure turns
    // them into text.
    if (error.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }

  // The controller may have gone during the fetch, so it is locked afresh and nothing from before
  // the suspension is reused.
  const auto self = weak.lock();
  if (!self) co_return std::unexpected(cancelledLoad());
  if (cancelled) {
    self->finishImageLoad(scope, frame.frameId);
    co_return std::unexpected(cancelledLoad());
  }
  co_return self->acceptStill(frame, scope, epoch, reply);
}

// Runs without suspending. The checks go from cheap to costly: scope and epoch, transport, reply
// status, then the image itself. Only a still that passes them all enters the cache, and every way
// out clears the in-flight mark.
SessionReviewImageLoad SessionReviewController::acceptStill(const SessionReviewFrame& frame, const SessionScope& scope,
                                                            std::uint64_t epoch,
                                                            const SessionReviewTransportResult& reply) {
  const auto ended = [&](SessionReviewLoadFailure failure) -> SessionReviewImageLoad {
    finishImageLoad(scope, frame.frameId);
    return std::unexpected(std::move(failure));
  };
  const auto moved = [&] { return activeScope_ != scope || sessionEpoch_ != epoch; };

  // A reply that belongs to an earlier scope or epoch counts as cancelled, so it raises no error
  // in the present session.
  if (moved()) return ended(cancelledLoad());
  if (!reply) return ended(failedLoad(transportFailureText(reply.error())));
  const auto outcome = readSessionReviewReply(SessionReviewRequestKind::frameImage, *reply);
  if (outcome.kind != SessionReviewReplyOutcome::Kind::success) {
    return ended(failedLoad(outcome.error ? outcome.error->description()
                                          : SessionReviewServiceError::httpStatus(reply->statusCode, std::nullopt)
                                                .description()));
  }
  // A body the transport cut at the still limit fails here on its size.
  auto verified = VerifiedSessionReviewImage::verify(reply->data, reply->contentType, frame);
  if (!verified) return ended(failedLoad(verified.error().description()));
  if (moved()) return ended(cancelledLoad());

  // Stored before touchImageCache, which counts it towards the capacity and may evict another
  // still for it. A second load of the same frame simply replaces the first.
  verifiedImagesByFrameId_.insert_or_assign(frame.frameId, *verified);
  failedImageFrameIds_.erase(frame.frameId);
  touchImageCache(frame.frameId);
  finishImageLoad(scope, frame.frameId);
  return std::move(*verified);
}

// The cache.

void SessionReviewController::touchImageCache(const std::string& frameId) {
  // Removing the id first keeps it in the list once, with the oldest use in front: touching a in
  // a, b, c gives b, c, a.
  std::erase(imageCacheOrder_, frameId);
  imageCacheOrder_.push_back(frameId);

  // The still just used, the one of the current frame and the one of the selected note must
  // survive, however old their last use.
  std::set<std::string, std::less<>> protectedIds{frameId};
  if (const auto& shown = snapshot.value(); shown && shown->currentFrame) {
    protectedIds.insert(shown->currentFrame->frameId);
  }
  if (const auto& note = selectedNote.value()) protectedIds.insert(note->frame.frameId);

  // Evicts from the oldest on and stops as soon as the size fits. With stills a to g, where g is
  // new and a is the current frame, the size is 7: a is skipped, b goes, and at 6 the loop ends.
  for (auto id = imageCacheOrder_.begin();
       verifiedImagesByFrameId_.size() > kStillCacheCapacity && id != imageCacheOrder_.end();) {
    if (protectedIds.contains(*id)) {
      ++id;
      continue;
    }
    // The map entry goes first, because the id is read from the list element that the next step
    // erases.
    verifiedImagesByFrameId_.erase(*id);
    id = imageCacheOrder_.erase(id);
  }
  std::erase_if(imageCacheOrder_,
                [&](const std::string& id) { return id != frameId && !verifiedImagesByFrameId_.contains(id); });
}

// Keeps only stills the applied snapshot still refers to, plus that of the selected note, which
// may no longer be in the list or may have taken another frame from its detail.
void SessionReviewController::pruneImageCache(const SessionReviewSnapshot& applied) {
  std::set<std::string, std::less<>> keep;
  if (applied.currentFrame) keep.insert(applied.currentFrame->frameId);
  for (const auto& note : applied.notes) keep.insert(note.frame.frameId);
  if (const auto& note = selectedNote.value()) keep.insert(note->frame.frameId);
  std::erase_if(verifiedImagesByFrameId_, [&](const auto& entry) { return !keep.contains(entry.first); });
  // Follows the map, so it has to come after the map has been pruned.
  std::erase_if(imageCacheOrder_, [&](const std::string& id) { return !verifiedImagesByFrameId_.contains(id); });
}

// Under another scope the mark, if there is one, belongs to a newer load, and a late finisher must
// not clear it.
void SessionReviewController::finishImageLoad(const std::optional<SessionScope>& scope, const std::string& frameId) {
  if (activeScope_ == scope) inFlightImageFrameIds_.erase(frameId);
}

// A saved note.

asio::awaitable<void> SessionReviewController::selectNote(std::string noteID) {
  return selecting(weak_from_this(), std::move(noteID));
}

// Note and session ids must match exactly, while the room id may differ in ASCII case. The session
// is compared last, so a reply wrong in both note and session is reported as the wrong note.
std::optional<SessionReviewServiceError> SessionReviewController::noteDetailMismatch(
    const SessionReviewNoteDetail& detail, std::string_view noteID, std::string_view roomID,
    std::string_view sessionID) {
  using Kind = SessionReviewServiceError::Kind;
  // A note of another room is reported as another note.
  if (detail.note.noteId != noteID || !equalIgnoringASCIICase(detail.note.roomId, roomID)) {
    return SessionReviewServiceError(Kind::noteMismatch);
  }
  if (detail.note.sessionId != sessionID) return SessionReviewServiceError(Kind::sessionMismatch);
  return std::nullopt;
}

// Shows the note from its listed summary at once, then fetches detail and still in parallel,
// checks the detail against the request, and replaces the summary only when both are good. Each
// step after a suspension asks selectionIsCurrent again, so a newer selection, a reset or a change
// of scope makes this one end without touching what is shown.
asio::awaitable<void> SessionReviewController::selecting(std::weak_ptr<SessionReviewController> weak,
                                                         std::string noteID) {
  // Copies of all that is needed after the first suspension, since the controller is not held from
  // there on.
  SessionScope scope;
  std::string token;
  std::string expectedSession;
  SessionReviewNoteSummary listed;
  std::uint64_t request = 0;
  std::shared_ptr<SessionReviewTransport> transport;
  platform::RunLoop* loop = nullptr;
  {
    const auto self = weak.lock();
    // These early exits come before the request number is raised, so an unusable id or a note that
    // is not listed leaves the present selection and its loading undisturbed.
    if (!self || !self->activeScope_ || self->configuredToken_.empty() || !isValidSessionReviewIdentifier(noteID)) {
      co_return;
    }
    const auto& shown = self->snapshot.value();
    if (!shown) co_return;
    const auto note = std::ranges::find(shown->notes, noteID, &SessionReviewNoteSummary::noteId);
    if (note == shown->notes.end()) co_return;

    // Outdates any selection still loading, even one of the same note: if the first ran as request
    // 1 and this is request 2, the first no longer counts as current.
    request = ++self->noteRequestSequence_;
    scope = *self->activeScope_;
    token = self->configuredToken_;
    expectedSession = shown->sessionId;
    listed = *note;
    transport = self->transport_;
    loop = &self->loop_;

    // The note shows at once from its summary, with its still if cached.
    if (self->isDrawingEnabled.value()) self->isDrawingEnabled.set(false);
    self->selectedNote.set(listed);
    // The strokes of the previously selected note must not appear over this note's still.
    self->selectedNoteDrawings.set({});
    const auto cached = self->verifiedImagesByFrameId_.find(listed.frame.frameId);
    self->selectedNoteImage.set(cached == self->verifiedImagesByFrameId_.end() ? std::nullopt
                                                                               : std::optional(cached->second));
    self->isLoadingSelectedNote.set(true);
    if (self->errorMessage.value()) self->errorMessage.set(std::nullopt);
    self->failedImageFrameIds_.erase(listed.frame.frameId);
    // Marked here and not left to the child task, so that the presentation published below already
    // counts the still as loading.
    self->inFlightImageFrameIds_.insert(listed.frame.frameId);
    self->publishPresentationIfChanged();
  }

  // The detail and the still load side by side.
  const auto noteTask = platform::spawn(
      *loop, [transport, scope, noteID, token]() -> asio::awaitable<SessionReviewTransportResult> {
        // A transport error is the inner error of the task's result; an exception, cancellation
        // included, becomes the outer one. Both are tested after the join.
        co_return co_await transport->fetchNoteDetail(scope.apiBaseURL, scope.roomID, noteID, scope.participantSid,
                                                      token);
      });
  const auto stillTask = platform::spawn(*loop, loadingImage(weak, listed.frame, scope, token));
  // Declared after both tasks, so it is destroyed before them and cancels them on every way out of
  // this coroutine.
  const CancelChildren<SessionReviewTransportResult, SessionReviewImageLoad> children{noteTask, stillTask};

  const auto failed = [&](const SessionReviewLoadFailure& failure) {
    if (const auto self = weak.lock()) self->selectionFailed(scope, request, noteID, listed.frame.frameId, failure);
  };

  // The detail is awaited first, so that its failure can cut the still short instead of waiting
  // for it.
  co_await noteTask.joined();
  const auto& noteOutcome = noteTask.result();
  if (!noteOutcome || !*noteOutcome) {
    // The request itself failed: the still is not needed any more.
    failed(!noteOutcome ? childFailure(noteOutcome.error()) : failedLoad(transportFailureText(noteOutcome->error())));
    // Cancelled after the failure has been reported, so the message does not wait for the still;
    // the join then lets the child finish its own clean-up.
    stillTask.cancel();
    co_await stillTask.joined();
    co_return;
  }
  co_await stillTask.joined();
  const auto& stillOutcome = stillTask.result();

  SessionReviewNoteDetail detail;
  {
    const auto self = weak.lock();
    // Both joins may have taken long: a selection replaced meanwhile ends here, before its reply
    // is even read.
    if (!self || !self->selectionIsCurrent(scope, request, noteID)) co_return;
    const auto& response = **noteOutcome;
    const auto outcome = readSessionReviewReply(SessionReviewRequestKind::noteDetail, response);
    if (outcome.kind != SessionReviewReplyOutcome::Kind::success) {
      failed(failedLoad(outcome.error ? outcome.error->description()
                                      : SessionReviewServiceError::httpStatus(response.statusCode, std::nullopt)
                                            .description()));
      co_return;
    }
    auto parsed = SessionReviewParser::noteDetail(response.data, scope.roomID, expectedSession);
    if (!parsed) {
      failed(failedLoad(SessionReviewServiceError(SessionReviewServiceError::Kind::invalidNoteDetailPayload)
                            .description()));
      co_return;
    }
    if (const auto mismatch = noteDetailMismatch(*parsed, noteID, scope.roomID, expectedSession)) {
      failed(failedLoad(mismatch->description()));
      co_return;
    }
    // Moved out of the block so that the controller is released before a possible second load
    // suspends.
    detail = std::move(*parsed);
  }

  // The still of the frame the detail names: the one already loading when
  // it is the same image, else a second load.
  std::optional<SessionReviewImageLoad> still;
  const auto& detailFrame = detail.note.frame;
  // The id alone is not enough: with the same id but another hash, the loaded still was checked
  // against the listed frame, not the one the detail names. In that case the outcome of the first
  // load, good or bad, is ignored.
  if (detailFrame.frameId == listed.frame.frameId && detailFrame.imageSha256 == listed.frame.imageSha256) {
    still = stillOutcome ? *stillOutcome : SessionReviewImageLoad(std::unexpected(childFailure(stillOutcome.error())));
  } else {
    still = co_await loadingImage(weak, detailFrame, scope, token);
  }
  // A good detail without its still is not shown: the whole selection fails, silently if the load
  // was cancelled.
  if (!*still) {
    failed(still->error());
    co_return;
  }

  const auto self = weak.lock();
  // Needed again because the second load may have suspended since the last check.
  if (!self || !self->selectionIsCurrent(scope, request, noteID)) co_return;
  // Note, drawings and still are set with no suspension between them, so the strokes and the image
  // belong to the same detail.
  self->selectedNote.set(std::move(detail.note));
  self->selectedNoteDrawings.set(std::move(detail.drawings));
  self->selectedNoteImage.set(std::move(**still));
  self->isLoadingSelectedNote.set(false);
  if (self->errorMessage.value()) self->errorMessage.set(std::nullopt);
  self->publishPresentationIfChanged();
}

// The note id is compared as well as the number, so a selection that was cleared or changed
// without a new request also counts as over.
bool SessionReviewController::selectionIsCurrent(const SessionScope& scope, std::uint64_t request,
                                                 const std::string& noteID) const {
  const auto& note = selectedNote.value();
  return activeScope_ == scope && noteRequestSequence_ == request && note && note->noteId == noteID;
}

void SessionReviewController::selectionFailed(const SessionScope& scope, std::uint64_t request,
                                              const std::string& noteID, const std::string& listedFrameId,
                                              const SessionReviewLoadFailure& failure) {
  // An outdated request must not put its error over a newer note or end that note's loading.
  if (failure.cancelled || !selectionIsCurrent(scope, request, noteID)) return;
  // The note stays selected from its summary, without drawings; the frame
  // no longer counts as presented, so live video comes back.
  inFlightImageFrameIds_.erase(listedFrameId);
  // The mark goes to the frame of the listed summary, since that is the one still selected, even
  // when the failed still was that of another frame named by the detail.
  failedImageFrameIds_.insert(listedFrameId);
  isLoadingSelectedNote.set(false);
  errorMessage.set(failure.message);
  publishPresentationIfChanged();
}

}  // namespace qel::conference
