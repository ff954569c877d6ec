// Drawing on the held frame: other participants' strokes in the making
// (received on the live drawing topic, one per sender, each expiring unless
// renewed), the local stroke in the making (published at most every 50 ms,
// lossy), and the drawing commands (commit, undo, clear) through the one
// command routine.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/stroke_data.hpp"
#include "conference/drawing/stroke_points.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/session_review_parser.hpp"
#include "conference/review/session_review_protocol.hpp"
#include "conference/review/session_review_text_rules.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::conference {

namespace {

constexpr std::size_t kMaximumTransientStrokes = 64;
constexpr auto kTransientToolExpiry = std::chrono::milliseconds(1250);
constexpr auto kDrawingToolExpiry = std::chrono::seconds(5);
constexpr auto kProgressSpacing = std::chrono::milliseconds(50);

// The sender's identity, else its sid, each trimmed; none when both are
// missing or blank.
std::optional<std::string> progressSenderKey(const std::optional<std::string>& identity,
                                             const std::optional<std::string>& sid) {
  for (const auto* text : {&identity, &sid}) {
    if (!*text) continue;
    auto trimmed = std::string(core::trimmingWhitespaceAndNewlines(**text));
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::int64_t reviewMillisecondsSince1970(platform::WallClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

double roundedReviewCoordinate(double value) { return std::round(value * 10'000) / 10'000; }

platform::Json committedStrokeObject(const SessionReviewStroke& stroke, const std::string& participantId,
                                     std::int64_t timestampMilliseconds) {
  auto points = platform::Json::array();
  for (const auto& point : limitStrokePoints<SessionReviewPoint>(stroke.points)) {
    points.push_back({{"x", roundedReviewCoordinate(point.x)}, {"y", roundedReviewCoordinate(point.y)}});
  }
  platform::Json object{{"id", stroke.strokeId},         {"tool", stroke.tool},
                        {"points", std::move(points)},   {"color", stroke.color},
                        {"width", stroke.lineWidth},     {"timestamp", timestampMilliseconds},
                        {"participantId", participantId}};
  if (stroke.drawingTool() == DrawingTool::arrow) object["arrow"] = true;
  return object;
}

std::optional<std::string> drawingFrameId(const std::optional<SessionReviewSnapshot>& shown) {
  if (!shown || !shown->currentFrame) return std::nullopt;
  return shown->currentFrame->frameId;
}

asio::awaitable<void> awaitCommand(asio::awaitable<bool> command) { co_await std::move(command); }

asio::awaitable<bool> refusedDrawingCommand() { co_return false; }

}  // namespace

// Other participants' strokes.

bool SessionReviewController::receiveDrawingProgress(std::span<const std::uint8_t> payload,
                                                     const std::optional<std::string>& senderIdentity,
                                                     const std::optional<std::string>& senderSid,
                                                     const std::optional<std::string>& localIdentity) {
  const auto& shown = snapshot.value();
  if (!activeScope_ || !shown || shown->mode != SessionReviewMode::held || !shown->currentFrame) return false;
  const auto key = progressSenderKey(senderIdentity, senderSid);
  if (!key || !isValidSessionReviewIdentifier(*key)) return false;
  // The room echoes nothing back, but a second connection of the same
  // identity would: one's own stroke is drawn by the editor already.
  if (localIdentity && !localIdentity->empty() && *localIdentity == *key) return false;

  const auto receivedAt = loop_.clocks().wallNow();
  auto progress = SessionReviewParser::drawingProgress(payload, *key, reviewMillisecondsSince1970(receivedAt));
  if (!progress) return false;
  if (progress->sessionId != shown->sessionId || progress->frameId != shown->currentFrame->frameId) return false;
  if (!progress->color || !progress->lineWidth || !progress->points) return false;
  // A message overtaken by the commit of its own stroke must not bring the
  // stroke back as live.
  const bool committed = std::ranges::any_of(shown->drawings, [&](const SessionReviewStroke& stroke) {
    return stroke.strokeId == progress->strokeId && stroke.authorParticipantId == *key;
  });
  if (committed) return false;

  SessionReviewStroke stroke{.tool = std::string(wireName(progress->tool)),
                             .arrow = progress->tool == DrawingTool::arrow,
                             .strokeId = *key + ":" + progress->strokeId,
                             .frameId = progress->frameId,
                             .authorParticipantId = *key,
                             .authorDisplayName = std::nullopt,
                             .color = std::move(*progress->color),
                             .lineWidth = *progress->lineWidth,
                             .points = std::move(*progress->points),
                             .createdAt = std::to_string(progress->timestampMilliseconds),
                             .receivedAt = receivedAt};
  auto strokes = transientStrokes.value();
  const auto own = std::ranges::find(strokes, *key, &SessionReviewStroke::authorParticipantId);
  if (own != strokes.end()) {
    *own = std::move(stroke);
  } else if (strokes.size() >= kMaximumTransientStrokes) {
    return false;
  } else {
    strokes.push_back(std::move(stroke));
  }
  transientStrokes.set(std::move(strokes));

  if (const auto expiry = drawingProgressExpiryTasks_.find(*key); expiry != drawingProgressExpiryTasks_.end()) {
    expiry->second.cancel();
  }
  const platform::Duration delay =
      isTransient(progress->tool) ? platform::Duration(kTransientToolExpiry) : platform::Duration(kDrawingToolExpiry);
  drawingProgressExpiryTasks_.insert_or_assign(
      *key, startTask([weak = weak_from_this(), key = *key, delay, loop = &loop_]() -> asio::awaitable<void> {
        co_await platform::sleepFor(*loop, delay);
        // A newer message cancels this wait; the cancel may land after the
        // sleep has ended but before this resumes.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        if (const auto self = weak.lock()) self->removeDrawingProgress(key);
      }));
  return true;
}

void SessionReviewController::removeDrawingProgress(const std::string& senderKey) {
  if (senderKey.empty()) return;
  if (const auto expiry = drawingProgressExpiryTasks_.find(senderKey); expiry != drawingProgressExpiryTasks_.end()) {
    expiry->second.cancel();
    drawingProgressExpiryTasks_.erase(expiry);
  }
  const auto& strokes = transientStrokes.value();
  if (std::ranges::none_of(strokes, [&](const auto& stroke) { return stroke.authorParticipantId == senderKey; })) {
    return;
  }
  auto remaining = strokes;
  std::erase_if(remaining, [&](const auto& stroke) { return stroke.authorParticipantId == senderKey; });
  transientStrokes.set(std::move(remaining));
}

void SessionReviewController::resetDrawingProgress() {
  // A session's live drawing ends with it; the next local stroke's first
  // point goes out at once.
  for (const auto& [key, expiry] : drawingProgressExpiryTasks_) expiry.cancel();
  drawingProgressExpiryTasks_.clear();
  if (!transientStrokes.value().empty()) transientStrokes.set({});
  lastDrawingProgressSend_ = platform::MonotonicClock::time_point::min();
}

// The local stroke in the making.

std::optional<std::string> SessionReviewController::localIdentity() const {
  const auto room = room_.lock();
  const auto local = room ? room->localParticipant() : nullptr;
  auto identity = local ? local->identity() : std::nullopt;
  if (!identity || identity->empty()) return std::nullopt;
  return identity;
}

void SessionReviewController::publishDrawingProgress(const SessionReviewStroke& stroke) {
  // The spacing is measured on the monotonic clock: a wall clock stepped
  // back would otherwise silence the stroke until it caught up.
  const auto now = loop_.clocks().monotonicNow();
  if (!canDrawOnSharedFrame() || isCommandPending.value() || stroke.points.size() < 2) return;
  if (lastDrawingProgressSend_ != platform::MonotonicClock::time_point::min() &&
      now - lastDrawingProgressSend_ < kProgressSpacing) {
    return;
  }
  const auto room = room_.lock();
  const auto frameId = drawingFrameId(snapshot.value());
  if (!room || !activeScope_ || !frameId || *frameId != stroke.frameId) return;
  const auto identity = localIdentity();
  if (!identity) return;

  const auto data = stroke.strokeData(*identity, reviewMillisecondsSince1970(loop_.clocks().wallNow()));
  const auto& sessionId = snapshot.value()->sessionId;
  auto bytes = encodeEnvelopedDrawingStrokeEvent(data, kDrawingProgressEventType, kDrawingProgressMaximumBytes,
                                                 /*includePressure=*/false, sessionId, stroke.frameId);
  if (!bytes) return;
  lastDrawingProgressSend_ = now;
  // The send is a task of its own (the editor does not wait for it); nobody
  // needs its handle, and it re-checks everything once it runs.
  startTask([weak = weak_from_this(), weakRoom = std::weak_ptr(room), scope = *activeScope_, sessionId,
             frameId = stroke.frameId, bytes = std::move(*bytes)]() -> asio::awaitable<void> {
    return publishingProgress(weak, weakRoom, scope, sessionId, frameId, bytes);
  });
}

asio::awaitable<void> SessionReviewController::publishingProgress(std::weak_ptr<SessionReviewController> weak,
                                                                  std::weak_ptr<platform::room::Room> weakRoom,
                                                                  SessionScope scope, std::string sessionId,
                                                                  std::string frameId,
                                                                  std::vector<std::uint8_t> bytes) {
  std::shared_ptr<platform::room::LocalParticipant> local;
  {
    const auto self = weak.lock();
    const auto room = weakRoom.lock();
    if (!self || !room || self->room_.lock() != room || self->activeScope_ != scope) co_return;
    if (!self->canDrawOnSharedFrame()) co_return;
    const auto& shown = self->snapshot.value();
    if (!shown || shown->sessionId != sessionId || drawingFrameId(self->snapshot.value()) != frameId) co_return;
    local = room->localParticipant();
    if (!local) co_return;
  }
  try {
    // Made before the co_await: GCC 12 frees temporaries of a co_await
    // expression twice.
    auto publishing = local->publishData(
        bytes,
        {.topic = std::string(SessionReviewProtocol::drawingTopic), .reliable = false, .destinationIdentities = {}});
    co_await std::move(publishing);
  } catch (...) {
    // Lossy by design: the next point carries the whole stroke again.
  }
}

// The drawing commands.

asio::awaitable<bool> SessionReviewController::commitDrawing(SessionReviewStroke stroke) {
  const auto frameId = drawingFrameId(snapshot.value());
  const bool allowed = canDrawOnSharedFrame() && frameId && *frameId == stroke.frameId && !stroke.points.empty() &&
                       !isTransient(stroke.drawingTool()) &&
                       snapshot.value()->drawings.size() < std::size_t(SessionReviewProtocol::maxDrawings);
  // A stroke without its author's identity could never be read back: the
  // service would store a drawing that spoils the frame for everyone.
  if (!allowed || !localIdentity()) return refusedDrawingCommand();
  return sendCommand(
      "drawings",
      [weak = weak_from_this(), stroke = std::move(stroke)](SessionReviewSnapshot now) -> asio::awaitable<CommandBody> {
        if (!now.currentFrame || now.currentFrame->frameId != stroke.frameId) {
          co_return std::unexpected(
              SessionReviewServiceError(SessionReviewServiceError::Kind::sessionMismatch).description());
        }
        const auto self = weak.lock();
        const auto identity = self ? self->localIdentity() : std::nullopt;
        // The identity went with the room meanwhile: dropped without a word.
        if (!identity) co_return std::unexpected(std::string());
        const auto timestamp = reviewMillisecondsSince1970(self->loop_.clocks().wallNow());
        co_return platform::Json{{"frameId", stroke.frameId},
                                 {"type", "stroke"},
                                 {"stroke", committedStrokeObject(stroke, *identity, timestamp)}};
      });
}

asio::awaitable<void> SessionReviewController::undoLastDrawing() {
  const auto identity = localIdentity();
  const auto& shown = snapshot.value();
  if (!canDrawOnSharedFrame() || !identity || !shown) return awaitCommand(refusedDrawingCommand());
  const auto& drawings = shown->drawings;
  const auto target =
      std::ranges::find(drawings.rbegin(), drawings.rend(), *identity, &SessionReviewStroke::authorParticipantId);
  if (target == drawings.rend()) return awaitCommand(refusedDrawingCommand());
  return awaitCommand(sendCommand(
      "drawings",
      [frameId = target->frameId, strokeId = target->strokeId](SessionReviewSnapshot) -> asio::awaitable<CommandBody> {
        co_return platform::Json{{"frameId", frameId}, {"type", "undo"}, {"targetStrokeId", strokeId}};
      }));
}

asio::awaitable<void> SessionReviewController::clearDrawings() {
  const auto frameId = drawingFrameId(snapshot.value());
  if (!canControlPresentation() || !frameId) return awaitCommand(refusedDrawingCommand());
  return awaitCommand(
      sendCommand("drawings", [frameId = *frameId](SessionReviewSnapshot) -> asio::awaitable<CommandBody> {
        co_return platform::Json{{"frameId", frameId}, {"type", "clear"}};
      }));
}

}  // namespace qel::conference
