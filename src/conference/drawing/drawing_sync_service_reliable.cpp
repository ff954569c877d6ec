// The reliable queue: one publication in the room's hands at a time, so the
// service's messages keep their order on the wire; a publication's local
// effect follows the room's acceptance.
#include <utility>

#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/editorial/editorial_text.hpp"

namespace qel::conference {

namespace {

// These texts reach the user through lastError_. The first two are set when a publication is
// refused a place, the last when its turn comes.
constexpr const char* kReliableNoActiveRoom = "Drawing update failed: no active room";
constexpr const char* kQueueFull = "Drawing update failed: too many pending reliable updates";
constexpr const char* kCannotEncode = "Drawing update failed: could not encode reliable update";

// Counts UTF-16 units, not bytes, and refuses an empty identifier. A refusal makes the undo fail
// as impossible to encode.
bool isUndoWireIdentifier(const std::string& text) {
  const auto units = utf16Length(text);
  return units >= 1 && units <= StrokeData::kMaximumIdentifierUnits;
}

// The completion is optional; answers to history requests have none.
void completePublication(const ReliableDrawingPublication& publication, bool delivered) {
  if (publication.completion) publication.completion(delivered);
}

}  // namespace

// A refused publication gets its completion with false before this returns, so a caller must have
// its own state ready before it calls.
void DrawingSyncService::enqueueReliablePublication(ReliableDrawingPublication publication) {
  if (!room_.lock()) {
    lastError_.set(kReliableNoActiveRoom);
    completePublication(publication, false);
    return;
  }
  // When 3 are pending and the capacity is 3, 3 + 1 exceeds it and the new one is refused; those
  // already waiting are not pushed out.
  if (pendingReliablePublications() + 1 > reliableDrawingQueueCapacity_) {
    lastError_.set(kQueueFull);
    completePublication(publication, false);
    return;
  }
  lastError_.set(std::nullopt);
  reliableDrawingQueue_.push_back(std::move(publication));
  pumpReliableDrawingQueue();
}

// Starts the next send unless one is under way. It has to be called after each enqueue and each
// finished send, as nothing else moves the queue.
void DrawingSyncService::pumpReliableDrawingQueue() {
  if (activeReliableDrawingToken_ || !room_.lock()) return;
  while (!reliableDrawingQueue_.empty()) {
    // Taken out before any completion runs: a completion may enqueue again and re-enter this
    // method, which must not find the same publication at the front.
    auto publication = std::move(reliableDrawingQueue_.front());
    reliableDrawingQueue_.pop_front();
    // A history request of an earlier attempt is dropped without its completion, since a newer
    // attempt has taken over.
    if (publication.requiredSyncAttemptGeneration &&
        *publication.requiredSyncAttemptGeneration != syncAttemptGeneration_) {
      continue;
    }
    // Prepared at its turn, not when queued. With strokes 1, 2 and 3 by one author and two undos
    // waiting, the first picks 3; once that is accepted and removed, the second picks 2.
    auto prepared = prepareCommit(publication.commit);
    const auto* undo = std::get_if<ReliableDrawingPayload::Undo>(&publication.payload.value);
    // An undo payload must come with an undo commit; std::get throws on any other pairing.
    if (undo && !std::get<PreparedReliableDrawingCommit::Undo>(prepared.value).target) {
      // Nothing left to undo counts as success: no message is sent and the loop goes on to the
      // next publication.
      completePublication(publication, true);
      continue;
    }
    auto message = buildReliableMessage(publication.payload, prepared);
    // A message that cannot be built fails alone and does not hold up those behind it.
    if (!message) {
      lastError_.set(kCannotEncode);
      completePublication(publication, false);
      continue;
    }
    startReliableSend(std::move(publication), std::move(*message), std::move(prepared));
    // One send at a time: the rest wait until finishReliableSend pumps again.
    return;
  }
}

PreparedReliableDrawingCommit DrawingSyncService::prepareCommit(const ReliableDrawingCommit& commit) const {
  if (const auto* undo = std::get_if<ReliableDrawingCommit::Undo>(&commit.value)) {
    const auto& list = strokes_.value();
    // From the back, so the undo takes the author's newest stroke.
    for (auto stroke = list.rbegin(); stroke != list.rend(); ++stroke) {
      if (stroke->authorId == undo->authorId) {
        return {PreparedReliableDrawingCommit::Undo{StrokeTarget{stroke->authorId, stroke->id}}};
      }
    }
    return {PreparedReliableDrawingCommit::Undo{std::nullopt}};
  }
  if (const auto* stroke = std::get_if<ReliableDrawingCommit::Stroke>(&commit.value)) return {*stroke};
  if (std::holds_alternative<ReliableDrawingCommit::Clear>(commit.value)) return {ReliableDrawingCommit::Clear{}};
  return {ReliableDrawingCommit::None{}};
}

// Does not change the service. An undo names the target chosen by prepareCommit, so the others
// remove the same stroke that applyCommit removes here.
std::optional<EditorialPacket> DrawingSyncService::buildReliableMessage(
    const ReliableDrawingPayload& payload, const PreparedReliableDrawingCommit& prepared) const {
  if (const auto* encoded = std::get_if<ReliableDrawingPayload::Encoded>(&payload.value)) return encoded->bytes;
  if (const auto* undo = std::get_if<ReliableDrawingPayload::Undo>(&payload.value)) {
    const auto* preparedUndo = std::get_if<PreparedReliableDrawingCommit::Undo>(&prepared.value);
    if (!preparedUndo || !preparedUndo->target) return std::nullopt;
    const auto& targetId = preparedUndo->target->id;
    if (!isUndoWireIdentifier(undo->authorId) || !isUndoWireIdentifier(targetId)) return std::nullopt;
    const platform::Json message{
        {"version", 1}, {"type", "undo"}, {"participantId", undo->authorId}, {"targetStrokeId", targetId}};
    return encodeEditorialJSON(message, kReliableMaximumBytes);
  }
  const auto& snapshot = std::get<ReliableDrawingPayload::SyncResponseSnapshot>(payload.value);
  std::optional<std::string_view> requestId;
  if (snapshot.requestId) requestId = *snapshot.requestId;
  // Contains the strokes whose publications were accepted earlier in the queue, but none of those
  // still waiting behind this answer.
  return encodeDrawingSyncEvent(strokes_.value(), requestId);
}

bool DrawingSyncService::sendIsCurrent(const std::shared_ptr<platform::room::Room>& room, std::uint64_t generation,
                                       std::uint64_t token) const {
  // The null check matters: two expired rooms would compare equal. The generation catches a
  // re-attach to the same room, the token a send that has been replaced.
  return room && room_.lock() == room && roomGeneration_ == generation && activeReliableDrawingToken_ == token;
}

void DrawingSyncService::startReliableSend(ReliableDrawingPublication publication, EditorialPacket message,
                                           PreparedReliableDrawingCommit prepared) {
  const std::uint64_t token = ++reliableDrawingTokenSequence_;
  // Set before the task is spawned, so the queue is closed from this moment and a second pump
  // cannot start another send.
  activeReliableDrawingToken_ = token;
  const std::uint64_t generation = roomGeneration_;
  auto send = [weakSelf = weak_from_this(), weakRoom = room_, generation, token, publication = std::move(publication),
               message = std::move(message), prepared = std::move(prepared)]() -> asio::awaitable<void> {
    std::shared_ptr<platform::room::LocalParticipant> local;
    {
      // The service is held only inside this block. A send that waits long on the network
      // therefore does not keep it alive.
      const auto self = weakSelf.lock();
      if (!self || !self->sendIsCurrent(weakRoom.lock(), generation, token)) co_return;
      // For a history request this opens the answer window, just before the message is handed to
      // the room.
      if (publication.didBegin) publication.didBegin();
      // The begin action may have left the room.
      const auto room = weakRoom.lock();
      if (!room || !self->sendIsCurrent(room, generation, token)) co_return;
      local = room->localParticipant();
    }
    platform::room::DataPublishOptions options{
        .topic = std::string(kEditorialDrawingTopic), .reliable = true, .destinationIdentities = {}};
    if (publication.destinationIdentity) options.destinationIdentities.push_back(*publication.destinationIdentity);
    std::optional<std::string> failure;
    if (!local) {
      // A missing local participant takes the same path as a failed publish, so the error is shown
      // and the completion runs.
      failure = platform::room::RoomError(platform::room::RoomErrorCode::notConnected).what();
    } else {
      try {
        auto operation = local->publishData(message, std::move(options));
        co_await std::move(operation);
      } catch (const platform::room::RoomError& error) {
        failure = error.what();
      }
    }
    const auto self = weakSelf.lock();
    // After a change of room or token the result belongs to nobody: no commit, no completion and
    // no pump from here.
    if (!self || !self->sendIsCurrent(weakRoom.lock(), generation, token)) co_return;
    self->finishReliableSend(publication, prepared, failure);
  };
  (void)platform::spawn(mainLoop_, std::move(send));
}

void DrawingSyncService::finishReliableSend(const ReliableDrawingPublication& publication,
                                            const PreparedReliableDrawingCommit& prepared,
                                            const std::optional<std::string>& failure) {
  // The outcome of an outdated history request is ignored, even a failure, but the queue still
  // moves on below.
  const bool attemptCurrent = !publication.requiredSyncAttemptGeneration ||
                              *publication.requiredSyncAttemptGeneration == syncAttemptGeneration_;
  if (attemptCurrent) {
    if (failure) {
      lastError_.set("Drawing update failed: " + *failure);
      completePublication(publication, false);
    } else {
      // Applied before the completion runs, so the completion already finds the changed drawing.
      applyCommit(prepared);
      completePublication(publication, true);
    }
  }
  // The token is released only after the completion: a publication queued from there waits its
  // turn. It must be released before the pump, which returns while a token is set.
  activeReliableDrawingToken_.reset();
  pumpReliableDrawingQueue();
}

void DrawingSyncService::applyCommit(const PreparedReliableDrawingCommit& prepared) {
  if (const auto* stroke = std::get_if<ReliableDrawingCommit::Stroke>(&prepared.value)) {
    // If the same stroke is already in the list, insertStroke leaves it as it is; the preview is
    // removed either way.
    insertStroke(stroke->stroke);
    removeProgress(stroke->progressIdentity);
  } else if (const auto* undo = std::get_if<PreparedReliableDrawingCommit::Undo>(&prepared.value)) {
    // Uses the target that went out on the wire, not the newest stroke of now, which may have
    // changed during the send.
    if (undo->target) removeStroke(*undo->target);
  } else if (std::holds_alternative<ReliableDrawingCommit::Clear>(prepared.value)) {
    publishStrokesEmpty();
    resetInProgressStrokes();
  }
}

}  // namespace qel::conference
