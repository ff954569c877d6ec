// The write side of the review: what the views may offer, and the commands
// that change the shared review on the service (hold, resume, notes, and
// the drawing commands, which share the one command routine).
//
// A command runs in its caller's task. It copies the scope, the snapshot
// and the session epoch it starts under, holds the controller only between
// suspensions, and after each suspension uses its result only while the
// controller is still on that scope and session.
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/logger.h>

#include "conference/editorial/objectionable_content_filter.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/session_review_parser.hpp"
#include "conference/review/session_review_reply.hpp"
#include "core/whitespace_trim.hpp"

namespace qel::conference {

namespace {

constexpr std::size_t kMaximumNoteBytes = 16'000;
constexpr const char* kNoteConflictText =
    "The shared review changed. Check what the room is showing, then try again. Your draft is still here.";
constexpr const char* kConflictText = "The shared review changed. Check what the room is showing, then try again.";
constexpr const char* kNoteOffFrameText = "Return to the shared frame before saving this note.";
constexpr const char* kUnwritableBodyText = "The command could not be written as JSON.";

std::string trimmedDraft(std::string_view text) { return std::string(core::trimmingWhitespaceAndNewlines(text)); }

std::string commandTransportErrorText(const SessionReviewTransportError& error) {
  return std::visit([](const auto& failure) { return failure.description(); }, error);
}

std::optional<std::string> commandFrameId(const std::optional<SessionReviewSnapshot>& shown) {
  if (!shown || !shown->currentFrame) return std::nullopt;
  return shown->currentFrame->frameId;
}

asio::awaitable<bool> refusedReviewCommand() { co_return false; }

}  // namespace

// Capabilities.

bool SessionReviewController::canControlPresentation() const {
  const auto& shown = snapshot.value();
  return availability.value() == SessionReviewAvailability::ready && shown && shown->canPresent && !hasSelectedNote();
}

bool SessionReviewController::canDrawOnSharedFrame() const {
  if (availability.value() != SessionReviewAvailability::ready || !isHoldingSharedFrame() || hasSelectedNote()) {
    return false;
  }
  if (!presentedStill()) return false;
  const auto room = room_.lock();
  if (!room) return true;
  // A participant the room does not let send data could draw for nobody.
  const auto local = room->localParticipant();
  return local && local->permissions().canPublishData;
}

bool SessionReviewController::isNoteDraftStale() const {
  return !noteDraft.value().empty() && noteDraftFrameID_ != commandFrameId(snapshot.value());
}

bool SessionReviewController::canSaveNote() const {
  if (isCommandPending.value() || hasSelectedNote()) return false;
  const auto text = trimmedDraft(noteDraft.value());
  if (text.size() > kMaximumNoteBytes) return false;
  // A retry of the pending save goes to the frame it was written for, even
  // when the room has moved on.
  if (noteAttempt_ && noteAttempt_->content == text) return true;
  if (!canDrawOnSharedFrame() || isNoteDraftStale()) return false;
  if (!text.empty()) return true;
  // A note of drawings alone.
  const auto& shown = snapshot.value();
  return shown && !shown->drawings.empty();
}

// The commands.

asio::awaitable<bool> SessionReviewController::holdSharedFrame(FrameCapture capture) {
  if (!canControlPresentation()) return refusedReviewCommand();
  return sendCommand("hold",
                     [capture = std::move(capture)](SessionReviewSnapshot started) -> asio::awaitable<CommandBody> {
                       auto captured = co_await capture();
                       if (!captured) co_return std::unexpected(captured.error().message());
                       auto fields = captured->toJson();
                       // Every hold names a new frame, even one holding the same picture again.
                       fields["frameId"] = platform::Uuid::generate().lowercaseString();
                       fields["expectedRevision"] = started.revision;
                       co_return fields;
                     });
}

asio::awaitable<bool> SessionReviewController::resumeLiveVideo() {
  if (!canControlPresentation() || !isHoldingSharedFrame()) return refusedReviewCommand();
  return sendCommand("resume", [](SessionReviewSnapshot started) -> asio::awaitable<CommandBody> {
    co_return platform::Json{{"expectedRevision", started.revision}};
  });
}

asio::awaitable<bool> SessionReviewController::saveNote() {
  auto content = trimmedDraft(noteDraft.value());
  if (content.size() > kMaximumNoteBytes || !canSaveNote()) return refusedReviewCommand();
  auto saving = [](std::weak_ptr<SessionReviewController> weak, std::string content) -> asio::awaitable<bool> {
    // Made before the co_await: GCC 12 frees temporaries of a co_await
    // expression twice.
    auto command =
        commanding(weak, "notes", [weak, content](SessionReviewSnapshot started) -> asio::awaitable<CommandBody> {
          const auto self = weak.lock();
          if (!self) co_return std::unexpected(std::string());
          co_return self->noteBody(started, content);
        });
    const bool saved = co_await std::move(command);
    const auto self = weak.lock();
    if (!saved || !self) co_return saved;
    // Text typed while the note was on its way stays, and its next save is
    // a new note.
    if (trimmedDraft(self->noteDraft.value()) == content) {
      self->noteDraft.set(std::string());
      self->noteAttempt_.reset();
    }
    co_return true;
  };
  return saving(weak_from_this(), std::move(content));
}

SessionReviewController::CommandBody SessionReviewController::noteBody(const SessionReviewSnapshot& started,
                                                                       const std::string& content) {
  const bool isRetry = noteAttempt_ && noteAttempt_->sessionID == started.sessionId && noteAttempt_->content == content;
  if (!isRetry) {
    if (!canDrawOnSharedFrame() || isNoteDraftStale() || !started.currentFrame) {
      return std::unexpected(SessionReviewServiceError::httpStatus(409, kNoteOffFrameText).description());
    }
    // The id is made once: a retry after a lost answer must not save the
    // note twice.
    noteAttempt_ = NoteAttempt{.id = platform::Uuid::generate().lowercaseString(),
                               .sessionID = started.sessionId,
                               .frameID = started.currentFrame->frameId,
                               .revision = started.revision,
                               .content = content};
  }
  return platform::Json{{"id", noteAttempt_->id},
                        {"frameId", noteAttempt_->frameID},
                        {"expectedRevision", noteAttempt_->revision},
                        {"content", ObjectionableContentFilter::mask(noteAttempt_->content)}};
}

void SessionReviewController::moveNoteDraftToCurrentFrame() {
  const auto& shown = snapshot.value();
  noteDraftFrameID_ = commandFrameId(shown);
  noteDraftSessionID_ = shown ? std::optional(shown->sessionId) : std::nullopt;
  noteAttempt_.reset();
  objectWillChange_.send();
}

asio::awaitable<bool> SessionReviewController::sendCommand(std::string command, CommandBodyBuilder body) {
  return commanding(weak_from_this(), std::move(command), std::move(body));
}

asio::awaitable<bool> SessionReviewController::commanding(std::weak_ptr<SessionReviewController> weak,
                                                          std::string command, CommandBodyBuilder body) {
  SessionScope scope;
  std::optional<SessionReviewSnapshot> started;
  std::uint64_t epoch = 0;
  const auto mutation = platform::Uuid::generate();
  std::shared_ptr<SessionReviewTransport> transport;
  {
    const auto self = weak.lock();
    if (!self || self->isCommandPending.value()) co_return false;
    if (!self->activeScope_ || !self->snapshot.value() ||
        self->availability.value() != SessionReviewAvailability::ready) {
      co_return false;
    }
    scope = *self->activeScope_;
    started = self->snapshot.value();
    epoch = self->sessionEpoch_;
    transport = self->transport_;
    self->mutationID_ = mutation;
    self->isCommandPending.set(true);
    if (self->errorMessage.value()) self->errorMessage.set(std::nullopt);
  }
  // Whatever ends the command, the pending flag it set goes with it (unless
  // a session reset has handed the flag on already).
  const auto finish = [&weak, &mutation] {
    if (const auto self = weak.lock()) self->finishCommand(mutation);
  };
  const auto fail = [&](std::string message) {
    if (const auto self = weak.lock()) self->reportCommandError(scope, epoch, std::move(message));
    finish();
  };

  CommandBody fields = std::unexpected(std::string());
  try {
    fields = co_await body(*started);
  } catch (const std::system_error& error) {
    if (error.code() == asio::error::operation_aborted) {
      finish();
      co_return false;
    }
    fields = std::unexpected(std::string(error.what()));
  } catch (const std::exception& error) {
    fields = std::unexpected(std::string(error.what()));
  }
  if (!fields) {
    fail(std::move(fields.error()));
    co_return false;
  }

  std::string token;
  {
    const auto self = weak.lock();
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (!self || cancelled || !self->commandIsCurrent(scope, epoch, started->sessionId)) {
      finish();
      co_return false;
    }
    token = self->configuredToken_;
  }
  auto bytes = sessionReviewCommandBody(std::move(*fields), scope.participantSid, started->sessionId);
  if (!bytes) {
    fail(kUnwritableBodyText);
    co_return false;
  }

  SessionReviewTransportResult reply = std::unexpected(
      SessionReviewTransportError(SessionReviewServiceError(SessionReviewServiceError::Kind::invalidHTTPResponse)));
  try {
    reply = co_await transport->postCommand(scope.apiBaseURL, scope.roomID, command, token, std::move(*bytes));
  } catch (const std::system_error& error) {
    // A transfer given up by its task is the caller's own doing: not shown.
    if (error.code() == asio::error::operation_aborted) {
      finish();
      co_return false;
    }
    fail(error.what());
    co_return false;
  }
  if (!reply) {
    fail(commandTransportErrorText(reply.error()));
    co_return false;
  }

  auto self = weak.lock();
  if (!self || !self->commandIsCurrent(scope, epoch, started->sessionId)) {
    finish();
    co_return false;
  }
  const auto outcome = readSessionReviewReply(SessionReviewRequestKind::command, *reply);
  if (outcome.kind == SessionReviewReplyOutcome::Kind::conflict) {
    if (command == "notes") self->noteAttempt_.reset();
    self.reset();
    // The refresh shows what changed before the user reads why.
    co_await refreshing(weak);
    fail(SessionReviewServiceError::httpStatus(409, command == "notes" ? kNoteConflictText : kConflictText)
             .description());
    co_return false;
  }
  if (outcome.kind != SessionReviewReplyOutcome::Kind::success) {
    self.reset();
    fail(outcome.error ? outcome.error->description()
                       : SessionReviewServiceError::httpStatus(reply->statusCode, std::nullopt).description());
    co_return false;
  }

  auto answered = SessionReviewParser::snapshot(reply->data, scope.roomID);
  if (!answered || answered->sessionId != started->sessionId) {
    self.reset();
    fail(SessionReviewServiceError(SessionReviewServiceError::Kind::invalidSnapshotPayload).description());
    co_return false;
  }
  // Every refresh asked for before this answer is older than it.
  self->lastAppliedRefreshSequence_ = ++self->refreshRequestSequence_;
  const auto shownRevision = self->snapshot.value() ? self->snapshot.value()->revisionNumber : 0;
  if (answered->revisionNumber >= shownRevision) {
    auto applying = self->applySnapshot(std::move(*answered), scope, self->configuredToken_);
    self.reset();
    co_await std::move(applying);
    self = weak.lock();
  }
  const bool current = self && self->activeScope_ == scope && self->sessionEpoch_ == epoch;
  self.reset();
  finish();
  co_return current;
}

bool SessionReviewController::commandIsCurrent(const SessionScope& scope, std::uint64_t epoch,
                                               const std::string& sessionId) const {
  const auto& shown = snapshot.value();
  return activeScope_ == scope && sessionEpoch_ == epoch && shown && shown->sessionId == sessionId;
}

void SessionReviewController::reportCommandError(const SessionScope& scope, std::uint64_t epoch, std::string message) {
  // An empty text is a command dropped on purpose (its controller or
  // identity went away while it was being built): nothing to say.
  if (message.empty() || activeScope_ != scope || sessionEpoch_ != epoch) return;
  logger_->info("review command failed: {}", message);
  errorMessage.set(std::move(message));
}

void SessionReviewController::finishCommand(const platform::Uuid& mutation) {
  if (mutationID_ != mutation) return;
  mutationID_.reset();
  isCommandPending.set(false);
}

}  // namespace qel::conference
