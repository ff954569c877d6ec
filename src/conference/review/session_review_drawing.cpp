// Where session review meets the room drawing's model and wire: held
// strokes become StrokeData, the live drawing envelope is the drawing
// layer's writer, and the strokes of live progress are read by the drawing
// wire's stroke reader. Review builds on drawing, never the other way.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/stroke_data.hpp"
#include "conference/editorial/editorial_json.hpp"
#include "conference/review/session_review_parser.hpp"
#include "conference/review/session_review_protocol.hpp"
#include "conference/review/session_review_stroke.hpp"

namespace qel::conference {

nlohmann::json SessionReviewProtocol::drawingEnvelope(std::string_view sessionID, std::string_view frameID,
                                                      nlohmann::json drawing) {
  return conference::drawingEnvelope(sessionID, frameID, std::move(drawing));
}

StrokeData SessionReviewStroke::strokeData(std::string authorId, std::int64_t timestampMilliseconds) const {
  StrokeData stroke;
  stroke.id = strokeId;
  stroke.authorId = std::move(authorId);
  stroke.points.reserve(points.size());
  for (const auto& point : points) {
    stroke.points.push_back(
        {static_cast<float>(point.x), static_cast<float>(point.y), static_cast<float>(point.pressure.value_or(1))});
  }
  stroke.color = StrokeColor::fromHex(color).value_or(StrokeColor::red);
  stroke.width = static_cast<float>(lineWidth);
  stroke.tool = drawingTool();
  stroke.timestampMilliseconds = timestampMilliseconds;
  return stroke;
}

std::optional<SessionReviewDrawingProgress> SessionReviewParser::drawingProgress(
    Bytes payload, const std::optional<std::string>& senderIdentity, std::int64_t receivedAtMilliseconds) {
  auto envelope = drawingProgressEnvelope(payload);
  if (!envelope) return std::nullopt;
  // The sender is the author; without one the stroke names its own.
  const auto author = senderIdentity ? std::optional<std::string_view>(*senderIdentity) : std::nullopt;
  const auto stroke = StrokeData::fromWireObject(envelope->stroke, author, !senderIdentity, receivedAtMilliseconds);
  if (!stroke) return std::nullopt;

  SessionReviewDrawingProgress progress;
  progress.v = SessionReviewProtocol::protocolVersion;
  progress.type = std::string(kDrawingProgressEventType);
  progress.sessionId = std::move(envelope->sessionId);
  progress.frameId = std::move(envelope->frameId);
  progress.strokeId = stroke->id;
  progress.phase = SessionReviewDrawingPhase::move;
  progress.tool = stroke->tool;
  progress.timestampMilliseconds = stroke->timestampMilliseconds;
  const auto* colorText = editorialString(envelope->stroke, "color");
  progress.color = colorText ? *colorText : stroke->color.hexString(true);
  progress.lineWidth = double(stroke->width);
  std::vector<SessionReviewPoint> points;
  points.reserve(stroke->points.size());
  for (const auto& point : stroke->points) points.push_back({point.x, point.y, double(point.pressure)});
  progress.points = std::move(points);
  return progress;
}

}  // namespace qel::conference
