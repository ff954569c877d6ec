// Showing an accepted snapshot: the live strokes it makes obsolete, the
// selected note's newer summary, and the held frame's still, which may have
// to be loaded before the player swaps live video for it.
//
// The application holds the controller only between suspensions; after the
// still load it re-locks it and publishes only if nothing overtook it.
#include <set>
#include <string>
#include <utility>

#include "conference/review/session_review_controller.hpp"

namespace qel::conference {

namespace {

std::string lowercasedDigest(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::optional<std::string> heldFrameId(const std::optional<SessionReviewSnapshot>& shown) {
  if (!shown || !shown->currentFrame) return std::nullopt;
  return shown->currentFrame->frameId;
}

}  // namespace

asio::awaitable<void> SessionReviewController::applySnapshot(SessionReviewSnapshot applied, SessionScope scope,
                                                             std::string token) {
  return applying(weak_from_this(), std::move(applied), std::move(scope), std::move(token));
}

asio::awaitable<void> SessionReviewController::applying(std::weak_ptr<SessionReviewController> weak,
                                                        SessionReviewSnapshot applied, SessionScope scope,
                                                        std::string token) {
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;
  std::optional<SessionReviewFrame> stillToLoad;
  std::optional<SessionReviewImageLoad> still;
  {
    const auto self = weak.lock();
    if (!self) co_return;
    sequence = self->lastAppliedRefreshSequence_;
    epoch = self->sessionEpoch_;
    const auto& previous = self->snapshot.value();
    const auto previousFrameId = heldFrameId(previous);
    const auto previousDigest =
        previous && previous->currentFrame ? std::optional(previous->currentFrame->imageSha256) : std::nullopt;

    // Live strokes: on the same held frame only those the snapshot now holds
    // as committed drawings go (with everything else of their author, whose
    // stroke has ended); anywhere else none of them belongs any more.
    const bool held = applied.mode == SessionReviewMode::held;
    if (held && heldFrameId(applied) == previousFrameId) {
      std::set<std::string, std::less<>> committed;
      for (const auto& stroke : applied.drawings) committed.insert(stroke.authorParticipantId + ":" + stroke.strokeId);
      std::set<std::string, std::less<>> finishedAuthors;
      for (const auto& stroke : self->transientStrokes.value()) {
        if (!stroke.authorParticipantId.empty() && committed.contains(stroke.strokeId)) {
          finishedAuthors.insert(stroke.authorParticipantId);
        }
      }
      if (!finishedAuthors.empty()) {
        for (const auto& author : finishedAuthors) {
          if (const auto expiry = self->drawingProgressExpiryTasks_.find(author);
              expiry != self->drawingProgressExpiryTasks_.end()) {
            expiry->second.cancel();
            self->drawingProgressExpiryTasks_.erase(expiry);
          }
        }
        auto remaining = self->transientStrokes.value();
        std::erase_if(remaining, [&](const SessionReviewStroke& stroke) {
          return finishedAuthors.contains(stroke.authorParticipantId);
        });
        self->transientStrokes.set(std::move(remaining));
      }
    } else {
      self->resetDrawingProgress();
      if (self->isDrawingEnabled.value()) self->isDrawingEnabled.set(false);
    }

    // The selected note follows its latest summary; one no longer listed
    // stays as it was.
    if (const auto& selected = self->selectedNote.value()) {
      for (const auto& note : applied.notes) {
        if (note.noteId == selected->noteId) {
          self->selectedNote.set(note);
          break;
        }
      }
    }

    if (held && applied.currentFrame) {
      const auto& frame = *applied.currentFrame;
      if (self->cachedStillIsValid(frame)) {
        still = self->verifiedImagesByFrameId_.at(frame.frameId);
      } else {
        // The same frame id now names another image: its old still must not
        // stand in for the new one, not even while the new one loads.
        if (previousFrameId == frame.frameId && previousDigest != frame.imageSha256) {
          self->verifiedImagesByFrameId_.erase(frame.frameId);
          std::erase(self->imageCacheOrder_, frame.frameId);
        }
        self->failedImageFrameIds_.erase(frame.frameId);
        self->inFlightImageFrameIds_.insert(frame.frameId);
        if (self->currentFrameImage.value()) self->currentFrameImage.set(std::nullopt);
        self->snapshot.set(applied);
        if (self->availability.value() != SessionReviewAvailability::ready) {
          self->availability.set(SessionReviewAvailability::ready);
        }
        self->publishPresentationIfChanged();
        stillToLoad = frame;
      }
    }
  }

  if (stillToLoad) {
    still = co_await loadingImage(weak, *stillToLoad, scope, token);
    // A cancelled load is a session or scope that moved on (which the checks
    // below would drop anyway) or a transfer given up: never shown. Its
    // frame no longer counts as loading, which the player hears about.
    if (!*still && still->error().cancelled) {
      if (const auto self = weak.lock()) self->publishPresentationIfChanged();
      co_return;
    }
  }

  const auto self = weak.lock();
  if (!self || !self->applicationIsCurrent(applied, scope, epoch, sequence)) co_return;
  self->publishApplied(applied, still);
}

bool SessionReviewController::applicationIsCurrent(const SessionReviewSnapshot& applied, const SessionScope& scope,
                                                   std::uint64_t epoch, std::uint64_t sequence) const {
  if (activeScope_ != scope) return false;
  if (sessionEpoch_ != epoch || lastAppliedRefreshSequence_ != sequence) return false;
  const auto& shown = snapshot.value();
  return !(shown && shown->sessionId == applied.sessionId && shown->revisionNumber > applied.revisionNumber);
}

void SessionReviewController::publishApplied(const SessionReviewSnapshot& applied,
                                             const std::optional<SessionReviewImageLoad>& still) {
  snapshot.set(applied);
  if (availability.value() != SessionReviewAvailability::ready) availability.set(SessionReviewAvailability::ready);
  restorePreservedDraft(applied);

  if (applied.mode == SessionReviewMode::held && applied.currentFrame) {
    const auto& frameId = applied.currentFrame->frameId;
    if (still && *still) {
      currentFrameImage.set(**still);
      failedImageFrameIds_.erase(frameId);
      if (errorMessage.value()) errorMessage.set(std::nullopt);
    } else if (still) {
      if (currentFrameImage.value()) currentFrameImage.set(std::nullopt);
      failedImageFrameIds_.insert(frameId);
      errorMessage.set(still->error().message);
    }
  } else {
    if (currentFrameImage.value()) currentFrameImage.set(std::nullopt);
    // An error about the selected note stays until the note is left.
    if (!hasSelectedNote() && errorMessage.value()) errorMessage.set(std::nullopt);
  }

  pruneImageCache(applied);
  publishPresentationIfChanged();
}

bool SessionReviewController::cachedStillIsValid(const SessionReviewFrame& frame) const {
  const auto cached = verifiedImagesByFrameId_.find(frame.frameId);
  return cached != verifiedImagesByFrameId_.end() && cached->second.sha256 == lowercasedDigest(frame.imageSha256) &&
         cached->second.width == frame.width && cached->second.height == frame.height;
}

}  // namespace qel::conference
