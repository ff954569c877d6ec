// The receiving half: what other participants draw, commit, undo and clear.
// On the room's strand only the bounded checks run (topic, sender,
// admission); the payload is parsed on the main loop, under the lease.
#include <algorithm>
#include <chrono>
#include <utility>

#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/drawing/editorial_drawing_wire_event.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::conference {

namespace {

// Least time between two accepted messages of a kind from one sender.
constexpr double kStrokeGateSeconds = 0.025;
// Lets through about 30 progress updates a second from one author (1 / 0.033).
constexpr double kProgressGateSeconds = 0.033;
constexpr double kUndoGateSeconds = 0.5;
constexpr double kClearGateSeconds = 1;

}  // namespace

// Runs on the room's strand and leaves the drawing alone: it copies what the main loop needs and
// posts it there. Messages that fail a check are dropped without a reply.
void DrawingSyncService::roomDidReceiveData(platform::room::Room& room,
                                            const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                                            std::span<const std::uint8_t> payload, const std::string& topic) {
  if (topic != kEditorialDrawingTopic || !sender) return;
  auto author = AuthenticatedEditorialParticipant::from(*sender);
  if (!author) return;
  // The lease is taken before the payload is copied, so a message that is not admitted costs
  // neither a copy nor a place on the main loop.
  auto lease =
      inboundAdmission_->admit(static_cast<std::int64_t>(payload.size()), author->identity, topic, monotonicSeconds());
  if (!lease) return;
  // Dated here: a message admitted before a re-attach (even to the same
  // room) belongs to the drawing that attach threw away.
  const std::uint64_t generation = roomGeneration_;
  // The span does not own its bytes and the work runs later, so the payload is copied into the
  // closure.
  auto work = [weakSelf = weak_from_this(), weakRoom = room.weak_from_this(), generation,
               lease = std::make_shared<EditorialAdmissionLease>(std::move(*lease)),
               bytes = EditorialPacket(payload.begin(), payload.end()), author = std::move(*author)] {
    if (const auto self = weakSelf.lock()) {
      // The room is compared as well as the generation; after a change of either, the message is
      // skipped.
      if (self->room_.lock() == weakRoom.lock() && self->roomGeneration_ == generation) {
        const auto& clocks = self->mainLoop_.clocks();
        self->handleDrawingEvent(bytes, author, self->monotonicSeconds(), clocks.monotonicNow(),
                                 self->wallMilliseconds());
      }
    }
    // Outside both conditions, so the lease is given back even when the service is gone or the
    // message was skipped.
    lease->release();
  };
  mainLoop_.post(std::move(work));
}

void DrawingSyncService::participantDidDisconnect(
    platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& participant) {
  // Read here, so that only the name travels to the main loop and not the participant.
  auto identity = participant ? participant->identity() : std::nullopt;
  if (!identity) return;
  mainLoop_.post([weakSelf = weak_from_this(), weakRoom = room.weak_from_this(), identity = std::move(*identity)] {
    const auto self = weakSelf.lock();
    if (!self || self->room_.lock() != weakRoom.lock()) return;
    // Takes away the half-drawn stroke, whose author will not finish it, and then lets a waiting
    // history request move on.
    self->removeProgress(identity);
    self->moderatorDidLeave(identity);
  });
}

void DrawingSyncService::participantDidConnect(platform::room::Room& room,
                                               const std::shared_ptr<platform::room::RemoteParticipant>& participant) {
  // Stays empty for a missing or unconvertible participant; moderatorDidConnect accepts that and
  // does nothing.
  std::optional<AuthenticatedEditorialParticipant> converted;
  if (participant) converted = AuthenticatedEditorialParticipant::from(*participant);
  mainLoop_.post([weakSelf = weak_from_this(), weakRoom = room.weak_from_this(), converted = std::move(converted)] {
    const auto self = weakSelf.lock();
    if (!self || self->room_.lock() != weakRoom.lock()) return;
    self->moderatorDidConnect(converted);
  });
}

// Main loop only. Each kind passes its rate gate or admission first, then settles what it means
// for the history, then changes the drawing.
void DrawingSyncService::handleDrawingEvent(std::span<const std::uint8_t> payload,
                                            const AuthenticatedEditorialParticipant& sender, double nowSeconds,
                                            MonotonicTime now, std::int64_t nowMilliseconds) {
  // The reader is told whose history answer may count at this moment; for anyone but the moderator
  // being waited for, that set is empty.
  auto event = EditorialDrawingWireEvent::read(payload, sender, syncSenderIdentities(sender), nowMilliseconds);
  if (!event) return;
  using Event = EditorialDrawingWireEvent;
  if (const auto* stroke = std::get_if<Event::Stroke>(&event->value)) {
    // Checked before the history is touched: a stroke refused here neither ends a campaign nor
    // gets recorded.
    if (!receiveRateGate_.allow("stroke:" + stroke->stroke.authorId, kStrokeGateSeconds, nowSeconds)) return;
    // The change is either kept for a later replay or ends the need for history. It is applied to
    // the drawing in both cases.
    if (!recordSyncFallbackEvent({stroke->stroke})) suppressHistorySync();
    insertStroke(stroke->stroke);
    // The finished stroke takes the place of the author's preview; left in, it would be shown
    // twice until it expired.
    removeProgress(stroke->stroke.authorId);
  } else if (const auto* progress = std::get_if<Event::DrawProgress>(&event->value)) {
    const auto& author = progress->stroke.authorId;
    if (!receiveRateGate_.allow("progress:" + author, kProgressGateSeconds, nowSeconds)) return;
    // Progress is never recorded, so an accepted update ends the history sync even after an
    // exhausted campaign and discards what was recorded.
    suppressHistorySync();
    const auto& drawing = inProgressStrokes_.value();
    // The limit holds back new authors only; someone already drawing keeps being updated when the
    // map is full.
    if (drawing.contains(author) || drawing.size() < kMaximumProgressAuthors) applyProgress(progress->stroke, now);
  } else if (const auto* undo = std::get_if<Event::Undo>(&event->value)) {
    if (!receiveRateGate_.allow("undo:" + sender.identity, kUndoGateSeconds, nowSeconds)) return;
    if (undo->targetStrokeId) {
      // The target's author is the sender: nobody undoes another's stroke.
      const StrokeTarget target{sender.identity, *undo->targetStrokeId};
      if (!recordSyncFallbackEvent({target})) suppressHistorySync();
      removeStroke(target);
    } else {
      undoWithoutTarget(sender.identity);
    }
  } else if (std::holds_alternative<Event::Clear>(event->value)) {
    if (!receiveRateGate_.allow("clear:" + sender.identity, kClearGateSeconds, nowSeconds)) return;
    // Recorded as an event like the others, so a replay also wipes the strokes of the answer that
    // came before the clear.
    if (!recordSyncFallbackEvent({ReliableDrawingCommit::Clear{}})) suppressHistorySync();
    publishStrokesEmpty();
    resetInProgressStrokes();
  } else if (const auto* request = std::get_if<Event::SyncRequest>(&event->value)) {
    // No rate gate: the request admission bounds the answers.
    answerSyncRequest(sender, request->requestId);
  } else if (auto* sync = std::get_if<Event::Sync>(&event->value)) {
    takeSyncAnswer(std::move(sync->strokes), sync->requestId, sender, nowSeconds);
  }
}

// ---- The drawing's rules -------------------------------------------------------

void DrawingSyncService::insertStroke(const StrokeData& stroke) {
  // Adds a stroke once. Live strokes, replayed ones and the user's own accepted strokes all come
  // through here, so the same stroke may arrive twice.
  const auto& current = strokes_.value();
  // A stroke is known by id and author together; the same id from two authors makes two strokes.
  const bool known = std::ranges::any_of(
      current, [&](const StrokeData& s) { return s.id == stroke.id && s.authorId == stroke.authorId; });
  if (known) return;
  auto next = current;
  next.push_back(stroke);
  // The list is in order of arrival, so cutting the front removes the oldest strokes.
  if (next.size() > kMaximumStrokes) next.erase(next.begin(), next.end() - kMaximumStrokes);
  strokes_.set(std::move(next));
}

void DrawingSyncService::removeStroke(const StrokeTarget& target) {
  const auto& current = strokes_.value();
  const auto found = std::ranges::find_if(
      current, [&](const StrokeData& s) { return s.authorId == target.authorId && s.id == target.id; });
  // An undo for a stroke that is unknown or already gone publishes nothing.
  if (found == current.end()) return;
  auto next = current;
  // The iterator belongs to the current list, not to the copy, so its offset is carried over: the
  // third stroke gives offset 2.
  next.erase(next.begin() + (found - current.begin()));
  strokes_.set(std::move(next));
}

void DrawingSyncService::removeLastStroke(const std::string& authorId) {
  const auto& current = strokes_.value();
  // Searched from the back, so the first match is the author's newest stroke.
  const auto found = std::ranges::find_if(current.rbegin(), current.rend(),
                                          [&](const StrokeData& s) { return s.authorId == authorId; });
  if (found == current.rend()) return;
  auto next = current;
  // The base of a reverse iterator points one past its element. For a match at index 3 it points
  // at 4, and std::prev brings it back to 3.
  next.erase(next.begin() + (std::prev(found.base()) - current.begin()));
  strokes_.set(std::move(next));
}

void DrawingSyncService::publishStrokesEmpty() { strokes_.set({}); }

// Stores the author's latest preview and restarts its lifetime. At most one preview and one expiry
// task exist per author.
void DrawingSyncService::applyProgress(const StrokeData& stroke, MonotonicTime now) {
  const std::string author = stroke.authorId;
  if (const auto expiry = progressExpiryTasks_.find(author); expiry != progressExpiryTasks_.end()) {
    expiry->second.task.cancel();
    progressExpiryTasks_.erase(expiry);
  }
  auto drawing = inProgressStrokes_.value();
  drawing.insert_or_assign(author, stroke);
  progressReceivedAt_[author] = now;
  inProgressStrokes_.set(std::move(drawing));

  const double lifetime = isTransient(stroke.tool) ? kTransientProgressLifetimeSeconds : kProgressLifetimeSeconds;
  // Marks this task as the latest. Cancelling may come too late for one that has already woken;
  // the number then tells it that it was replaced.
  const std::uint64_t sequence = ++progressExpirySequence_;
  auto expire = [weakSelf = weak_from_this(), &loop = mainLoop_, author, strokeId = stroke.id, lifetime,
                 sequence]() -> asio::awaitable<void> {
    co_await platform::sleepFor(loop, platform::durationFromSeconds(lifetime));
    const auto self = weakSelf.lock();
    if (!self) co_return;
    const auto mine = self->progressExpiryTasks_.find(author);
    // A missing entry means the preview was removed or reset in the meantime; another number means
    // a newer update owns it.
    if (mine == self->progressExpiryTasks_.end() || mine->second.sequence != sequence) co_return;
    const auto& drawing = self->inProgressStrokes_.value();
    const auto current = drawing.find(author);
    if (current == drawing.end() || current->second.id != strokeId) co_return;
    // This task is the author's own; it ends here and needs no cancelling.
    self->progressExpiryTasks_.erase(mine);
    self->removeProgress(author);
  };
  progressExpiryTasks_.insert_or_assign(author,
                                        ProgressExpiry{sequence, platform::spawn(mainLoop_, std::move(expire))});
}

void DrawingSyncService::removeProgress(const std::string& authorId) {
  if (const auto expiry = progressExpiryTasks_.find(authorId); expiry != progressExpiryTasks_.end()) {
    expiry->second.task.cancel();
    progressExpiryTasks_.erase(expiry);
  }
  // Task and time are cleared even if no preview is stored; only an actual removal publishes a new
  // map.
  progressReceivedAt_.erase(authorId);
  const auto& drawing = inProgressStrokes_.value();
  if (!drawing.contains(authorId)) return;
  auto next = drawing;
  next.erase(authorId);
  inProgressStrokes_.set(std::move(next));
}

void DrawingSyncService::resetInProgressStrokes() {
  // Cancelled before the map is cleared, while the tasks can still be reached.
  for (const auto& [author, expiry] : progressExpiryTasks_) expiry.task.cancel();
  progressExpiryTasks_.clear();
  inProgressStrokes_.set({});
  progressReceivedAt_.clear();
}

}  // namespace qel::conference
