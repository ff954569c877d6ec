/*
 * Runs the local user's side of the shared drawing: joining and leaving a room, and turning
 * strokes, undos and clears into outgoing messages. attach and detach wipe what belonged to the
 * earlier room and raise roomGeneration_, by which sends already started notice that they are out
 * of date. Each drawing call first suppresses history sync and then needs a local author, so
 * without a room it sends nothing. Progress is published directly by its own coroutine, while
 * strokes, undos and clears go to enqueueReliablePublication together with the local change to
 * apply.
 */
#include "conference/drawing/drawing_sync_service.hpp"

#include <chrono>
#include <utility>

#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/stroke_points.hpp"
#include "platform/runtime/task.hpp"

namespace qel::conference {

namespace {

constexpr const char* kNoActiveRoom = "Drawing update failed: no active room";

}  // namespace

std::shared_ptr<DrawingSyncService> DrawingSyncService::create(
    platform::RunLoop& mainLoop, std::shared_ptr<EditorialInboundAdmission> inboundAdmission) {
  // The constructor is private, so make_shared cannot reach it; shared ownership is needed because
  // attach and publishProgress call weak_from_this.
  return std::shared_ptr<DrawingSyncService>(new DrawingSyncService(mainLoop, std::move(inboundAdmission)));
}

// The callbacks capture a bare this. Their subscriptions are the last member declared, so they are
// destroyed first, before the published values and the subject they join.
DrawingSyncService::DrawingSyncService(platform::RunLoop& mainLoop,
                                       std::shared_ptr<EditorialInboundAdmission> inboundAdmission)
    : mainLoop_(mainLoop), inboundAdmission_(std::move(inboundAdmission)) {
  // One announcement for the three published values, as views observe the
  // service as a whole.
  willChangeForwarding_.push_back(strokes_.subscribeWillChange([this] { objectWillChange_.send(); }));
  willChangeForwarding_.push_back(inProgressStrokes_.subscribeWillChange([this] { objectWillChange_.send(); }));
  willChangeForwarding_.push_back(lastError_.subscribeWillChange([this] { objectWillChange_.send(); }));
}

DrawingSyncService::~DrawingSyncService() {
  for (const auto& [author, expiry] : progressExpiryTasks_) expiry.task.cancel();
  cancelSyncTasks();
}

// ---- Lifecycle --------------------------------------------------------------

void DrawingSyncService::attach(const std::shared_ptr<platform::room::Room>& room) {
  if (auto previous = room_.lock()) previous->removeDelegate(this);
  // Raised before anything is emptied, so work that captured the earlier number is already stale,
  // even when the same room is attached again.
  ++roomGeneration_;
  dropReliableQueue();
  room_ = room;
  strokes_.set({});
  resetInProgressStrokes();
  // Empty means no earlier send, so the first progress in the new room goes out without waiting
  // for the interval.
  lastProgressSend_.reset();
  lastSyncRequest_.reset();
  historySyncSuppressed_ = false;
  syncCampaignExhausted_ = false;
  syncFallbackEvents_.clear();
  syncFallbackOverflowed_ = false;
  lastError_.set(std::nullopt);
  receiveRateGate_.reset();
  syncRequestAdmission_ = {};
  resetSyncRequest(true);
  // Delegate calls arrive on the room's strand, so the service registers only after its state has
  // been reset. A null room leaves it unregistered.
  if (room) room->addDelegate(weak_from_this());
  requestHistorySync();
}

// Leaves lastProgressSend_, lastSyncRequest_ and historySyncSuppressed_ as they are; the next
// attach resets them.
void DrawingSyncService::detach() {
  if (auto previous = room_.lock()) previous->removeDelegate(this);
  ++roomGeneration_;
  dropReliableQueue();
  room_.reset();
  resetSyncRequest(true);
  receiveRateGate_.reset();
  syncRequestAdmission_ = {};
  syncCampaignExhausted_ = false;
  syncFallbackEvents_.clear();
  syncFallbackOverflowed_ = false;
  strokes_.set({});
  resetInProgressStrokes();
  lastError_.set(std::nullopt);
}

// A send under way finds its token gone and ends without effect; dropped
// publications hear nothing, as their room is no longer the one drawn on.
void DrawingSyncService::dropReliableQueue() {
  reliableDrawingQueue_.clear();
  ++reliableDrawingTokenSequence_;
  activeReliableDrawingToken_.reset();
}

// ---- Local operations ---------------------------------------------------------

std::optional<AuthenticatedEditorialParticipant> DrawingSyncService::localAuthor() const {
  const auto room = room_.lock();
  if (!room) return std::nullopt;
  const auto local = room->localParticipant();
  if (!local) return std::nullopt;
  return AuthenticatedEditorialParticipant::from(*local);
}

StrokeData DrawingSyncService::prepareOutgoingStroke(const StrokeData& stroke, const std::string& localIdentity) const {
  // Works on a copy: the caller's authorId and timestamp are replaced, so a stroke goes out under
  // the local identity whatever it carried.
  StrokeData prepared = stroke;
  prepared.authorId = localIdentity;
  prepared.points = limitStrokePoints(std::span<const NormalizedPoint>(stroke.points));
  prepared.timestampMilliseconds = wallMilliseconds();
  return prepared;
}

void DrawingSyncService::sendDrawProgress(const StrokeData& stroke) {
  suppressHistorySync();
  const double now = monotonicSeconds();
  // With the 1/15 s interval, after a send at 10.00 s a call at 10.05 s is dropped and one at
  // 10.07 s passes. Dropped progress is not kept for later.
  if (lastProgressSend_ && now - *lastProgressSend_ < progressSendInterval_) return;
  const auto author = localAuthor();
  if (!author) return;
  // The interval starts before encoding, so a stroke that cannot be encoded still uses up its
  // turn; a missing author does not.
  lastProgressSend_ = now;
  const auto prepared = prepareOutgoingStroke(stroke, author->identity);
  auto payload = encodeDrawingStrokeEvent(prepared, kDrawingProgressEventType, kProgressMaximumBytes, true);
  if (!payload) return;
  publishProgress(std::move(*payload));
}

void DrawingSyncService::publishProgress(EditorialPacket payload) {
  if (!room_.lock()) {
    lastError_.set(kNoActiveRoom);
    return;
  }
  const std::uint64_t generation = roomGeneration_;
  lastError_.set(std::nullopt);
  auto send = [weakSelf = weak_from_this(), weakRoom = room_, generation,
               payload = std::move(payload)]() -> asio::awaitable<void> {
    // The strong references to service and room end with the inner block, so a send waiting on the
    // network keeps neither alive, only the local participant.
    std::shared_ptr<platform::room::LocalParticipant> local;
    {
      const auto self = weakSelf.lock();
      const auto room = weakRoom.lock();
      // Comparing the room alone would miss a detach and re-attach to the same room; the
      // generation tells the two apart.
      if (!self || !room || self->room_.lock() != room || self->roomGeneration_ != generation) co_return;
      local = room->localParticipant();
    }
    if (!local) co_return;
    std::optional<std::string> failure;
    try {
      auto operation = local->publishData(
          payload, {.topic = std::string(kEditorialDrawingTopic), .reliable = false, .destinationIdentities = {}});
      co_await std::move(operation);
    } catch (const platform::room::RoomError& error) {
      failure = error.what();
    }
    if (!failure) co_return;
    // Checked again because the room may have changed while the send was suspended; a failure in
    // the old room must not appear as an error in the new one.
    const auto self = weakSelf.lock();
    const auto room = weakRoom.lock();
    if (!self || !room || self->room_.lock() != room || self->roomGeneration_ != generation) co_return;
    self->lastError_.set("Drawing update failed: " + *failure);
  };
  (void)platform::spawn(mainLoop_, std::move(send));
}

void DrawingSyncService::commitStroke(const StrokeData& stroke) {
  suppressHistorySync();
  const auto author = localAuthor();
  if (!author) return;
  auto prepared = prepareOutgoingStroke(stroke, author->identity);
  // Transient tools yield no payload here, so they are never queued as committed strokes.
  auto payload = encodeDrawingStrokeEvent(prepared, kDrawingStrokeEventType, kReliableMaximumBytes, true);
  if (!payload) return;
  // The packet is encoded now, but the commit keeps the prepared stroke itself: if encoding had to
  // thin points to fit the cap, the local copy still has them.
  enqueueReliablePublication({
      .payload = {ReliableDrawingPayload::Encoded{std::move(*payload)}},
      .destinationIdentity = std::nullopt,
      .commit = {ReliableDrawingCommit::Stroke{std::move(prepared), author->identity}},
      .requiredSyncAttemptGeneration = std::nullopt,
      .didBegin = {},
      .completion = {},
  });
}

void DrawingSyncService::undoLastStroke() {
  suppressHistorySync();
  const auto author = localAuthor();
  if (!author) return;
  // Carries only the author, not a stroke id. A stroke queued just before the undo can therefore
  // be its target, since the queue sends one publication at a time.
  enqueueReliablePublication({
      .payload = {ReliableDrawingPayload::Undo{author->identity}},
      .destinationIdentity = std::nullopt,
      .commit = {ReliableDrawingCommit::Undo{author->identity}},
      .requiredSyncAttemptGeneration = std::nullopt,
      .didBegin = {},
      .completion = {},
  });
}

void DrawingSyncService::clearDrawing() {
  suppressHistorySync();
  const auto author = localAuthor();
  if (!author) return;
  if (!editorialRoleIsModerator(author->attributes)) return;
  auto payload = encodeEditorialJSON(platform::Json{{"version", 1}, {"type", "clear"}}, kReliableMaximumBytes);
  if (!payload) return;
  enqueueReliablePublication({
      .payload = {ReliableDrawingPayload::Encoded{std::move(*payload)}},
      .destinationIdentity = std::nullopt,
      .commit = {ReliableDrawingCommit::Clear{}},
      .requiredSyncAttemptGeneration = std::nullopt,
      .didBegin = {},
      .completion = {},
  });
}

// ---- Time ---------------------------------------------------------------------

double DrawingSyncService::monotonicSeconds() const { return editorialGateSeconds(mainLoop_.clocks()); }

// The cast drops any fraction: 1234.9 ms since the epoch gives 1234.
std::int64_t DrawingSyncService::wallMilliseconds() const {
  const auto sinceEpoch = mainLoop_.clocks().wallNow().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
}

}  // namespace qel::conference
