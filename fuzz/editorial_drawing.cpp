// The drawing and control readers of the editorial topics on arbitrary
// bytes, legacy drawing forms included. Promises: nothing crashes or reads
// past the bytes; whatever is accepted keeps the wire's bounds (ids of 1 to
// 160 UTF-16 units, 2 to 256 points in 0...1, widths 0.5 to 64, at most 500
// distinct non-transient strokes in a history answer, canonical lower-case
// request ids, progress within 1200 bytes); a stroke's author is its sender
// outside a history answer; a history answer or a clear never comes from a
// participant who is no moderator; an accepted stroke writes back and reads
// again as itself; session review's live progress keeps the same bounds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>

#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/editorial_drawing_wire_event.hpp"
#include "conference/editorial/editorial_control_wire_event.hpp"
#include "conference/editorial/editorial_request_id.hpp"
#include "conference/editorial/editorial_text.hpp"
#include "conference/review/session_review_parser.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"

using namespace qel;
using namespace qel::conference;

namespace {

constexpr std::int64_t kFuzzNow = 1'700'000'000'000;

bool keepsWireBounds(const StrokeData& stroke) {
  if (!hasUtf16LengthIn(stroke.id, 1, 160) || !hasUtf16LengthIn(stroke.authorId, 1, 160)) return false;
  if (stroke.points.size() < 2 || stroke.points.size() > 256) return false;
  if (!(stroke.width >= 0.5f && stroke.width <= 64)) return false;
  for (const auto& point : stroke.points) {
    if (!(point.x >= 0 && point.x <= 1 && point.y >= 0 && point.y <= 1 && point.pressure >= 0 && point.pressure <= 1)) {
      return false;
    }
  }
  return stroke.timestampMilliseconds >= kFuzzNow - 86'400'000 && stroke.timestampMilliseconds <= kFuzzNow + 86'400'000;
}

bool isCanonicalLowerCase(const std::optional<std::string>& requestId) {
  return !requestId || canonicalEditorialRequestID(*requestId) == *requestId;
}

// Written again and read back, the stroke keeps its id, author and tool. A
// committed stroke always writes (thinned if need be); a transient one
// only as progress, whose 1200 bytes its text may not allow.
void requireWritesBack(const StrokeData& stroke, const AuthenticatedEditorialParticipant& sender) {
  const bool transient = isTransient(stroke.tool);
  const auto packet =
      encodeDrawingStrokeEvent(stroke, transient ? kDrawingProgressEventType : kDrawingStrokeEventType,
                               transient ? kDrawingProgressMaximumBytes : kEditorialMaximumPacketBytes, true);
  fuzz::require(packet.has_value() || transient);
  if (!packet) return;
  const auto again = EditorialDrawingWireEvent::read(*packet, sender, {}, kFuzzNow);
  fuzz::require(again.has_value());
  const auto& read = transient ? std::get<EditorialDrawingWireEvent::DrawProgress>(again->value).stroke
                               : std::get<EditorialDrawingWireEvent::Stroke>(again->value).stroke;
  fuzz::require(read.id == stroke.id && read.authorId == sender.identity && read.tool == stroke.tool);
}

}  // namespace

QEL_FUZZ_TARGET(editorial_drawing, data, size) {
  const std::span<const std::uint8_t> packet(data, size);
  static const auto moderator = *AuthenticatedEditorialParticipant::make("mod", "Moderator", {{"qel.role", "owner"}});
  static const auto viewer = *AuthenticatedEditorialParticipant::make("viewer", "Viewer", {});
  static const std::set<std::string, std::less<>> asked{"mod", "viewer"};

  const auto event = EditorialDrawingWireEvent::read(packet, moderator, asked, kFuzzNow);
  if (event) {
    fuzz::require(size <= kEditorialMaximumPacketBytes);
    if (const auto* stroke = std::get_if<EditorialDrawingWireEvent::Stroke>(&event->value)) {
      fuzz::require(keepsWireBounds(stroke->stroke) && !isTransient(stroke->stroke.tool));
      fuzz::require(stroke->stroke.authorId == "mod");
      requireWritesBack(stroke->stroke, moderator);
    } else if (const auto* progress = std::get_if<EditorialDrawingWireEvent::DrawProgress>(&event->value)) {
      fuzz::require(size <= kDrawingProgressMaximumBytes);
      fuzz::require(keepsWireBounds(progress->stroke) && progress->stroke.authorId == "mod");
      requireWritesBack(progress->stroke, moderator);
    } else if (const auto* undo = std::get_if<EditorialDrawingWireEvent::Undo>(&event->value)) {
      fuzz::require(undo->participantId == "mod");
      fuzz::require(!undo->targetStrokeId || hasUtf16LengthIn(*undo->targetStrokeId, 1, 160));
    } else if (const auto* sync = std::get_if<EditorialDrawingWireEvent::Sync>(&event->value)) {
      fuzz::require(sync->strokes.size() <= kDrawingSyncMaximumStrokes && isCanonicalLowerCase(sync->requestId));
      std::unordered_set<std::string> keys;
      for (const auto& stroke : sync->strokes) {
        fuzz::require(keepsWireBounds(stroke) && !isTransient(stroke.tool));
        fuzz::require(keys.insert(stroke.authorId + '\0' + stroke.id).second);
      }
    } else if (const auto* request = std::get_if<EditorialDrawingWireEvent::SyncRequest>(&event->value)) {
      fuzz::require(request->participantId == "mod" && isCanonicalLowerCase(request->requestId));
    }
  }

  // The same bytes from a participant who is no moderator: never a history
  // answer or a clear; and without a sender nothing at all.
  if (const auto fromViewer = EditorialDrawingWireEvent::read(packet, viewer, asked, kFuzzNow)) {
    fuzz::require(!std::holds_alternative<EditorialDrawingWireEvent::Sync>(fromViewer->value));
    fuzz::require(!std::holds_alternative<EditorialDrawingWireEvent::Clear>(fromViewer->value));
  }
  fuzz::require(!EditorialDrawingWireEvent::read(packet, std::nullopt, asked, kFuzzNow));

  // Session review's live progress reads its stroke through the same reader.
  if (const auto progress = SessionReviewParser::drawingProgress(packet, std::string("mod"), kFuzzNow)) {
    fuzz::require(size <= kDrawingProgressMaximumBytes && progress->points);
    fuzz::require(hasUtf16LengthIn(progress->strokeId, 1, 160));
    fuzz::require(progress->points->size() >= 2 && progress->points->size() <= 256);
    for (const auto& point : *progress->points) {
      fuzz::require(point.x >= 0 && point.x <= 1 && point.y >= 0 && point.y <= 1 && point.pressure);
    }
  }

  if (const auto control = EditorialControlWireEvent::read(packet, moderator, "mod")) {
    if (const auto* mute = std::get_if<EditorialControlWireEvent::MuteRequest>(&control->value)) {
      fuzz::require(mute->targetIdentity == "mod" && mute->moderatorIdentity == "mod");
    } else {
      fuzz::require(std::get<EditorialControlWireEvent::KeyframeRequest>(control->value).requesterIdentity == "mod");
    }
  }
  if (const auto control = EditorialControlWireEvent::read(packet, viewer, "viewer")) {
    fuzz::require(std::holds_alternative<EditorialControlWireEvent::KeyframeRequest>(control->value));
  }
  return 0;
}
