/*
 * Derives what the player may show from the review state, announces changes to that state, and
 * carries an unsaved note draft across sessions. The presentation queries compute their answer
 * from the published fields when called: a selected note takes precedence over the held frame, and
 * strokes and notes of hidden participants are filtered out on reading while the stored state
 * keeps them. Writes to the draft pass through subscriptions on the value itself, which bind it to
 * a frame and session. Preserving and restoring then move the text, its binding and any pending
 * save through a bounded table that several controllers can share.
 */
#include "conference/review/session_review_controller.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "conference/editorial/editorial_hidden_senders.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/runtime/log.hpp"

namespace qel::conference {

namespace {

constexpr double minimumReconcileIntervalSeconds = 0.05;

// For example, 10 s gives 10,000,000,000 and 0.01 s is raised to 0.05 s, giving 50,000,000. NaN
// needs its own test because std::max with NaN as its first argument would return the NaN.
std::uint64_t reconcileNanoseconds(double seconds) {
  // NaN and anything below the floor take the floor; the largest interval
  // that fits is kept rather than overflowing the conversion.
  const double clamped =
      std::isnan(seconds) ? minimumReconcileIntervalSeconds : std::max(seconds, minimumReconcileIntervalSeconds);
  const double nanoseconds = clamped * 1'000'000'000.0;
  constexpr double limit = 18446744073709549568.0;  // the largest double below 2^64
  // The comparison comes before the cast because converting a double beyond the 64-bit range is
  // undefined. An infinite interval also ends up at the limit.
  return nanoseconds >= limit ? static_cast<std::uint64_t>(limit) : static_cast<std::uint64_t>(nanoseconds);
}

std::vector<SessionReviewStroke> visibleOnly(const std::vector<SessionReviewStroke>& strokes,
                                             const SessionReviewController& controller) {
  std::vector<SessionReviewStroke> visible;
  for (const auto& stroke : strokes) {
    if (controller.isStrokeAuthorVisible(stroke)) visible.push_back(stroke);
  }
  return visible;
}

}  // namespace

// Construction takes two steps because weak_from_this() yields an empty pointer until a shared_ptr
// owns the object. Subscribing from the constructor would leave the hidden-sender callback with
// nothing to lock.
std::shared_ptr<SessionReviewController> SessionReviewController::create(Dependencies dependencies) {
  std::shared_ptr<SessionReviewController> controller(new SessionReviewController(dependencies));
  controller->observeOwnChanges();
  return controller;
}

// The dependencies arrive by reference so that their shared pointers can be moved out of
// create()'s own copy. Without a shared table, preserved drafts last no longer than this
// controller's own table.
SessionReviewController::SessionReviewController(Dependencies& dependencies)
    : logger_(platform::logger("qel.conference.session-review")),
      transport_(std::move(dependencies.transport)),
      reconcileIntervalNanoseconds_(reconcileNanoseconds(dependencies.reconcileIntervalSeconds)),
      debounceNanoseconds_(dependencies.debounceNanoseconds),
      loop_(dependencies.loop),
      hiddenSenders_(std::move(dependencies.hiddenSenders)),
      preservedDrafts_(dependencies.preservedDrafts ? std::move(dependencies.preservedDrafts)
                                                    : std::make_shared<PreservedDrafts>()) {}

// These callbacks capture this directly because the values they watch are members of the same
// object. ownChanges_ is the last member declared, so it is destroyed before the fields the
// callbacks use.
void SessionReviewController::observeOwnChanges() {
  const auto willChange = [this] { objectWillChange_.send(); };
  ownChanges_.push_back(availability.subscribeWillChange(willChange));
  ownChanges_.push_back(snapshot.subscribeWillChange(willChange));
  ownChanges_.push_back(currentFrameImage.subscribeWillChange(willChange));
  ownChanges_.push_back(selectedNote.subscribeWillChange(willChange));
  ownChanges_.push_back(selectedNoteDrawings.subscribeWillChange(willChange));
  ownChanges_.push_back(selectedNoteImage.subscribeWillChange(willChange));
  ownChanges_.push_back(isLoadingSelectedNote.subscribeWillChange(willChange));
  ownChanges_.push_back(transientStrokes.subscribeWillChange(willChange));
  ownChanges_.push_back(errorMessage.subscribeWillChange(willChange));
  ownChanges_.push_back(isCommandPending.subscribeWillChange(willChange));
  ownChanges_.push_back(isDrawingEnabled.subscribeWillChange(willChange));
  // The editor writes the draft directly, so the change handling hangs on
  // the value itself: the old text is caught before the write lands.
  ownChanges_.push_back(noteDraft.subscribeWillChange([this] {
    noteDraftBeforeWrite_ = noteDraft.value();
    objectWillChange_.send();
  }));
  // The call made at subscription sees "" to "": it changes nothing.
  ownChanges_.push_back(noteDraft.subscribe(
      [this](const std::string& newText) { noteDraftChanged(noteDraftBeforeWrite_, newText); }));

  if (hiddenSenders_) {
    // The hidden-sender list is shared and can outlive the controller, hence the weak capture.
    // Strokes and listed notes are filtered when read and need only the change notice, but an open
    // note by a newly hidden creator has to be closed.
    hiddenSendersObserver_ = hiddenSenders_->didChange().subscribe([weak = weak_from_this()] {
      const auto self = weak.lock();
      if (!self) return;
      if (const auto& note = self->selectedNote.value(); note && self->isNoteCreatorHidden(*note)) {
        self->clearSelectedNote();
      }
      self->objectWillChange_.send();
    });
  }
}

// Presentation.

bool SessionReviewController::isHeld() const {
  const auto& shown = snapshot.value();
  return shown && shown->mode == SessionReviewMode::held;
}

bool SessionReviewController::isHoldingSharedFrame() const { return isHeld() && snapshot.value()->currentFrame; }

// A held review without a current frame also yields nothing, just like live video.
std::optional<SessionReviewFrame> SessionReviewController::presentation() const {
  if (const auto& note = selectedNote.value()) return note->frame;
  if (isHeld()) return snapshot.value()->currentFrame;
  return std::nullopt;
}

// The pointer refers into the published images or the cache, so use it before either changes. A
// selected note without a still returns null and never falls back to the held frame's still.
const VerifiedSessionReviewImage* SessionReviewController::presentedStill() const {
  const auto cached = [this](const std::string& frameId) -> const VerifiedSessionReviewImage* {
    const auto entry = verifiedImagesByFrameId_.find(frameId);
    return entry == verifiedImagesByFrameId_.end() ? nullptr : &entry->second;
  };
  if (const auto& note = selectedNote.value()) {
    if (const auto& image = selectedNoteImage.value()) return &*image;
    return cached(note->frame.frameId);
  }
  if (!isHoldingSharedFrame()) return nullptr;
  const auto& frameId = snapshot.value()->currentFrame->frameId;
  // The published still may belong to a different frame from the snapshot's, so its id must match
  // before it is used.
  if (const auto& image = currentFrameImage.value(); image && image->frameId == frameId) return &*image;
  return cached(frameId);
}

bool SessionReviewController::isPresentingStill() const {
  const auto frame = presentation();
  if (!frame) return false;
  if (presentedStill()) return true;
  // A frame that is neither loaded nor loading gives false, and a failure mark overrides a load in
  // progress. A still already available has returned true above, whatever the marks say.
  return inFlightImageFrameIds_.contains(frame->frameId) && !failedImageFrameIds_.contains(frame->frameId);
}

std::vector<SessionReviewStroke> SessionReviewController::visibleCompletedStrokes() const {
  if (hasSelectedNote()) return visibleOnly(selectedNoteDrawings.value(), *this);
  if (isHeld()) return visibleOnly(snapshot.value()->drawings, *this);
  return {};
}

std::vector<SessionReviewStroke> SessionReviewController::visibleTransientStrokes() const {
  // Live strokes belong to the shared view only, so an open note hides them all.
  if (hasSelectedNote() || !isHoldingSharedFrame()) return {};
  const auto& frameId = snapshot.value()->currentFrame->frameId;
  std::vector<SessionReviewStroke> visible;
  for (const auto& stroke : transientStrokes.value()) {
    if (stroke.frameId == frameId && isStrokeAuthorVisible(stroke)) visible.push_back(stroke);
  }
  return visible;
}

std::vector<SessionReviewNoteSummary> SessionReviewController::visibleNotes() const {
  std::vector<SessionReviewNoteSummary> visible;
  if (!snapshot.value()) return visible;
  for (const auto& note : snapshot.value()->notes) {
    if (!isNoteCreatorHidden(note)) visible.push_back(note);
  }
  return visible;
}

void SessionReviewController::clearSelectedNote() {
  // A note load still running finds itself superseded.
  ++noteRequestSequence_;
  selectedNote.set(std::nullopt);
  selectedNoteDrawings.set({});
  selectedNoteImage.set(std::nullopt);
  isLoadingSelectedNote.set(false);
  // Runs last so that it sees the selection fully cleared.
  publishPresentationIfChanged();
}

// Hidden senders.

std::string SessionReviewController::hiddenSendersRoomKey() const {
  const auto room = room_.lock();
  if (!room) return {};
  if (auto name = room->name()) return *name;
  if (auto sid = room->sid()) return *sid;
  return {};
}

bool SessionReviewController::isHidden(const std::string& identity) const {
  if (!hiddenSenders_) return false;
  const auto& rooms = hiddenSenders_->rooms();
  const auto entry = rooms.find(hiddenSendersRoomKey());
  return entry != rooms.end() && entry->second.contains(identity);
}

bool SessionReviewController::isStrokeAuthorVisible(const SessionReviewStroke& stroke) const {
  return !isHidden(stroke.authorParticipantId);
}

bool SessionReviewController::isNoteCreatorHidden(const SessionReviewNoteSummary& note) const {
  return isHidden(note.createdByParticipantId);
}

// The note draft.

void SessionReviewController::noteDraftChanged(const std::string& oldText, const std::string& newText) {
  // Rewriting the same text keeps the pending save. Going from "" to "a" binds the draft, "a" to
  // "ab" keeps that binding but drops the pending save, and "ab" to "" unbinds it.
  if (newText != oldText) noteAttempt_.reset();
  if (newText.empty()) {
    noteDraftFrameID_.reset();
    noteDraftSessionID_.reset();
  } else if (oldText.empty()) {
    // A draft starts: it belongs to the frame and session on screen.
    const auto& shown = snapshot.value();
    noteDraftFrameID_ = shown && shown->currentFrame ? std::optional(shown->currentFrame->frameId) : std::nullopt;
    noteDraftSessionID_ = shown ? std::optional(shown->sessionId) : std::nullopt;
  }
}

void SessionReviewController::preserveNoteDraft() {
  // A pending save is kept even when its text is blank. This reads the draft, its binding and the
  // scope, so it must run before they are cleared; it only copies the draft.
  if (!noteAttempt_ && core::trimmingWhitespaceAndNewlines(noteDraft.value()).empty()) return;
  const auto roomID = activeScope_ ? std::optional(activeScope_->roomID) : configuredRoomID_;
  const auto sessionID = noteAttempt_ ? std::optional(noteAttempt_->sessionID) : noteDraftSessionID_;
  if (!roomID || !sessionID) return;
  preservedDrafts_->store(*roomID + "|" + *sessionID,
                          {.text = noteDraft.value(),
                           .frameID = noteAttempt_ ? std::optional(noteAttempt_->frameID) : noteDraftFrameID_,
                           .attempt = noteAttempt_});
}

void SessionReviewController::restorePreservedDraft(const SessionReviewSnapshot& applied) {
  if (!noteDraft.value().empty() || !configuredRoomID_) return;
  // Taking removes the entry, so a draft is restored once. The return above leaves it stored while
  // the editor holds text.
  auto entry = preservedDrafts_->take(*configuredRoomID_ + "|" + applied.sessionId);
  if (!entry) return;
  // The text must be set first: its subscription drops the pending save and binds the draft to the
  // frame on screen. The assignments below then put back the kept values; in the reverse order
  // they would be lost.
  noteDraft.set(entry->text);
  noteDraftFrameID_ = entry->frameID;
  noteDraftSessionID_ = applied.sessionId;
  noteAttempt_ = std::move(entry->attempt);
}

// The table of preserved drafts.

void SessionReviewController::PreservedDrafts::store(const std::string& key, PreservedDraft draft) {
  // A key written again counts as written now: it is the newest entry.
  const auto existing = std::ranges::find(entries_, key, &std::pair<std::string, PreservedDraft>::first);
  if (existing != entries_.end()) {
    entries_.erase(existing);
  } else if (entries_.size() >= kCapacity) {
    // With 16 entries, a seventeenth key drops the front one, while rewriting a stored key evicts
    // no other entry.
    entries_.pop_front();
  }
  entries_.emplace_back(key, std::move(draft));
}

std::optional<SessionReviewController::PreservedDraft> SessionReviewController::PreservedDrafts::take(
    const std::string& key) {
  const auto existing = std::ranges::find(entries_, key, &std::pair<std::string, PreservedDraft>::first);
  if (existing == entries_.end()) return std::nullopt;
  auto draft = std::move(existing->second);
  entries_.erase(existing);
  return draft;
}

// Unlike take(), this leaves the entry in place. The pointer must not be kept past a later store()
// or take(), which may remove or move the entry.
const SessionReviewController::PreservedDraft* SessionReviewController::PreservedDrafts::find(
    const std::string& key) const {
  const auto existing = std::ranges::find(entries_, key, &std::pair<std::string, PreservedDraft>::first);
  return existing == entries_.end() ? nullptr : &existing->second;
}

}  // namespace qel::conference
