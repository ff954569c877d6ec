// The session review payload readers on arbitrary bytes: the snapshot, the
// note detail, the service's change notice and the live drawing envelope.
// Promises: nothing crashes or reads past the bytes; room messages over
// their caps are never read; whatever a reader accepts keeps the bounds it
// promises (list sizes, still sizes, lower-case digests, the mode following
// the frame, a note's strokes matching its count).
#include <cstddef>
#include <cstdint>
#include <span>

#include "conference/review/session_review_parser.hpp"
#include "conference/review/session_review_text_rules.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "services/room_info.hpp"

using namespace qel;
using namespace qel::conference;

namespace {

constexpr const char* kRoom = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";

void requireFrame(const SessionReviewFrame& frame) {
  fuzz::require(services::isCanonicalUUIDString(frame.frameId));
  fuzz::require(isValidReviewStillSize(frame.width, frame.height));
  fuzz::require(isReviewSHA256Hex(frame.imageSha256));
  for (const char c : frame.imageSha256) fuzz::require(!(c >= 'A' && c <= 'F'));
  fuzz::require(frame.mediaTimeMicroseconds().value_or(-1) >= 0);
  fuzz::require(frame.imageBytes == 0 && frame.roomId == kRoom);
}

void requireStroke(const SessionReviewStroke& stroke, const std::string& frameId) {
  fuzz::require(stroke.frameId == frameId);
  fuzz::require(stroke.points.size() >= 2 && stroke.points.size() <= 256);
  fuzz::require(stroke.lineWidth >= 0.5 && stroke.lineWidth <= 64);
  fuzz::require(isReviewColorHex(stroke.color));
  fuzz::require(!stroke.arrow || stroke.tool == "line");
  for (const auto& point : stroke.points) {
    fuzz::require(point.x >= 0 && point.x <= 1 && point.y >= 0 && point.y <= 1);
  }
}

}  // namespace

QEL_FUZZ_TARGET(review_payloads, data, size) {
  const std::span<const std::uint8_t> bytes(data, size);

  if (const auto snapshot = SessionReviewParser::snapshot(bytes, kRoom)) {
    fuzz::require(snapshot->v == 1 && snapshot->revisionNumber >= 0);
    fuzz::require((snapshot->mode == SessionReviewMode::held) == snapshot->currentFrame.has_value());
    fuzz::require(snapshot->drawings.size() <= 128 && snapshot->notes.size() <= 200);
    fuzz::require(snapshot->currentFrame || snapshot->drawings.empty());
    if (snapshot->currentFrame) requireFrame(*snapshot->currentFrame);
    for (const auto& stroke : snapshot->drawings) requireStroke(stroke, snapshot->currentFrame->frameId);
    for (const auto& note : snapshot->notes) {
      requireFrame(note.frame);
      fuzz::require(note.body.size() <= 16000 && note.drawingCount >= 0 && note.drawingCount <= 128);
    }
  }

  if (const auto detail = SessionReviewParser::noteDetail(bytes, kRoom, "")) {
    requireFrame(detail->note.frame);
    fuzz::require(std::int64_t(detail->drawings.size()) == detail->note.drawingCount);
    for (const auto& stroke : detail->drawings) requireStroke(stroke, detail->note.frame.frameId);
  }

  const auto notice = SessionReviewParser::invalidation(bytes, std::nullopt);
  if (notice) fuzz::require(size <= 512 && services::isCanonicalUUIDString(notice->sessionId));
  fuzz::require(!SessionReviewParser::invalidation(bytes, std::string("participant")));

  if (const auto envelope = SessionReviewParser::drawingProgressEnvelope(bytes)) {
    fuzz::require(size <= 1200 && envelope->stroke.is_object());
    fuzz::require(services::isCanonicalUUIDString(envelope->sessionId) && services::isCanonicalUUIDString(envelope->frameId));
  }
  return 0;
}
