#include "conference/drawing/drawing_event_encoders.hpp"

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/drawing/stroke_points.hpp"
#include "conference/drawing/stroke_wire_object.hpp"
#include "conference/editorial/editorial_request_id.hpp"

namespace qel::conference {

namespace {

using platform::Json;

// Compact JSON of a point object around its numbers (keys in the order
// nlohmann writes them).
constexpr std::size_t kPointFrameBytes = std::string_view(R"({"x":,"y":})").size();
constexpr std::size_t kPressurePointFrameBytes = std::string_view(R"({"pressure":,"x":,"y":})").size();

struct EnvelopeIds {
  std::string_view sessionId;
  std::string_view frameId;
};

// The bytes each point object takes in compact JSON, or none when one of
// its numbers cannot be written (not finite). Every number is written once,
// through the same writer as the event, in one array: numbers hold no
// commas, so the commas part them.
std::optional<std::vector<std::size_t>> pointObjectByteCounts(std::span<const NormalizedPoint> points,
                                                              bool includePressure) {
  const std::size_t perPoint = includePressure ? 3 : 2;
  auto numbers = Json::array();
  numbers.get_ref<Json::array_t&>().reserve(points.size() * perPoint);
  for (const auto& point : points) {
    const double x = wireCoordinate(point.x);
    const double y = wireCoordinate(point.y);
    const double pressure = point.pressure;
    if (!std::isfinite(x) || !std::isfinite(y) || (includePressure && !std::isfinite(pressure))) return std::nullopt;
    numbers.push_back(x);
    numbers.push_back(y);
    if (includePressure) numbers.push_back(pressure);
  }
  const auto text = platform::dumpJson(numbers);
  if (!text) return std::nullopt;
  std::vector<std::size_t> counts(points.size(), includePressure ? kPressurePointFrameBytes : kPointFrameBytes);
  std::size_t number = 0;
  std::size_t start = 1;  // after "["
  for (std::size_t at = 1; at < text->size() && number < points.size() * perPoint; ++at) {
    if ((*text)[at] != ',' && (*text)[at] != ']') continue;
    counts[number / perPoint] += at - start;
    ++number;
    start = at + 1;
  }
  return counts;
}

// Bytes of an array's elements inside its brackets.
std::size_t elementBytes(std::size_t sum, std::size_t count) { return count == 0 ? sum : sum + count - 1; }

Json strokeEventObject(std::string_view type, Json strokeObject) {
  return Json{{"version", 1}, {"type", std::string(type)}, {"stroke", std::move(strokeObject)}};
}

Json envelopedEventObject(Json event, const EnvelopeIds* envelope) {
  if (!envelope) return event;
  return drawingEnvelope(envelope->sessionId, envelope->frameId, std::move(event));
}

std::optional<EditorialPacket> encodeStrokeEvent(const StrokeData& stroke, std::string_view type,
                                                 std::size_t maximumByteCount, bool includePressure,
                                                 const EnvelopeIds* envelope) {
  if (type != kDrawingStrokeEventType && type != kDrawingProgressEventType) return std::nullopt;
  if (type == kDrawingStrokeEventType && isTransient(stroke.tool)) return std::nullopt;
  const auto points = stroke.wirePoints();
  if (!isValidWireStroke(stroke, points)) return std::nullopt;

  // The event without points, then each point's share: the size of any
  // thinned event follows without writing it.
  const auto empty = platform::dumpJson(
      envelopedEventObject(strokeEventObject(type, strokeWireObject(stroke, {}, includePressure)), envelope));
  const auto pointBytes = pointObjectByteCounts(points, includePressure);
  if (!empty || !pointBytes) return std::nullopt;

  std::vector<std::size_t> kept(points.size());
  std::iota(kept.begin(), kept.end(), std::size_t{0});
  while (true) {
    std::size_t sum = 0;
    for (const auto index : kept) sum += (*pointBytes)[index];
    if (empty->size() + elementBytes(sum, kept.size()) <= maximumByteCount) {
      std::vector<NormalizedPoint> keptPoints;
      keptPoints.reserve(kept.size());
      for (const auto index : kept) keptPoints.push_back(points[index]);
      auto event = envelopedEventObject(strokeEventObject(type, strokeWireObject(stroke, keptPoints, includePressure)),
                                        envelope);
      // The measure and the write agree; should they ever not, the write
      // decides and thinning goes on.
      if (auto packet = encodeEditorialJSON(event, maximumByteCount)) return packet;
    }
    if (kept.size() <= 3) return std::nullopt;
    kept = thinStrokePoints(std::span<const std::size_t>(kept));
  }
}

// The bytes of one stroke object with pressure in compact JSON; none when
// it cannot be written (text that is not UTF-8, a number that is not
// finite), so that no answer holding it fits.
std::optional<std::size_t> syncStrokeByteCount(const StrokeData& stroke, const std::vector<NormalizedPoint>& points) {
  if (!std::isfinite(stroke.width)) return std::nullopt;
  const auto empty = platform::dumpJson(strokeWireObject(stroke, {}, true));
  const auto pointBytes = pointObjectByteCounts(points, true);
  if (!empty || !pointBytes) return std::nullopt;
  return empty->size() +
         elementBytes(std::accumulate(pointBytes->begin(), pointBytes->end(), std::size_t{0}), pointBytes->size());
}

Json syncEventObject(std::span<const StrokeData> strokes, const std::optional<std::string>& requestId) {
  auto strokeArray = Json::array();
  strokeArray.get_ref<Json::array_t&>().reserve(strokes.size());
  for (const auto& stroke : strokes) strokeArray.push_back(stroke.wireObject(true));
  Json event{{"version", 1}, {"type", "sync"}, {"strokes", std::move(strokeArray)}};
  if (requestId) event["requestId"] = *requestId;
  return event;
}

}  // namespace

std::optional<EditorialPacket> encodeDrawingStrokeEvent(const StrokeData& stroke, std::string_view type,
                                                        std::size_t maximumByteCount, bool includePressure) {
  return encodeStrokeEvent(stroke, type, maximumByteCount, includePressure, nullptr);
}

Json drawingEnvelope(std::string_view sessionId, std::string_view frameId, Json drawing) {
  return Json{{"version", 1},
              {"sessionId", std::string(sessionId)},
              {"frameId", std::string(frameId)},
              {"drawing", std::move(drawing)}};
}

std::optional<EditorialPacket> encodeEnvelopedDrawingStrokeEvent(const StrokeData& stroke, std::string_view type,
                                                                 std::size_t maximumByteCount, bool includePressure,
                                                                 std::string_view sessionId, std::string_view frameId) {
  const EnvelopeIds envelope{sessionId, frameId};
  return encodeStrokeEvent(stroke, type, maximumByteCount, includePressure, &envelope);
}

std::optional<EditorialPacket> encodeDrawingSyncEvent(std::span<const StrokeData> strokes,
                                                      std::optional<std::string_view> requestId) {
  std::optional<std::string> canonicalID;
  if (requestId) {
    canonicalID = canonicalEditorialRequestID(*requestId);
    if (!canonicalID) return std::nullopt;
  }
  if (strokes.size() > kDrawingSyncMaximumStrokes) strokes = strokes.last(kDrawingSyncMaximumStrokes);

  // How many of the newest strokes fit: measured from the newest back, only
  // until the cap is passed.
  const auto empty = platform::dumpJson(syncEventObject({}, canonicalID));
  if (!empty) return std::nullopt;
  std::size_t fitting = 0;
  std::size_t total = empty->size();
  while (fitting < strokes.size()) {
    const auto& stroke = strokes[strokes.size() - 1 - fitting];
    const auto bytes = syncStrokeByteCount(stroke, stroke.wirePoints());
    if (!bytes) break;
    total += *bytes + (fitting > 0 ? 1 : 0);
    if (total > kEditorialMaximumPacketBytes) break;
    ++fitting;
  }

  std::size_t count = strokes.size();
  while (true) {
    if (count <= fitting) {
      if (auto packet =
              encodeEditorialJSON(syncEventObject(strokes.last(count), canonicalID), kEditorialMaximumPacketBytes)) {
        return packet;
      }
    }
    if (count < 2) return std::nullopt;
    count /= 2;
  }
}

std::optional<EditorialPacket> encodeDrawingSyncRequestEvent(std::string_view requestId) {
  const auto canonicalID = canonicalEditorialRequestID(requestId);
  if (!canonicalID) return std::nullopt;
  return encodeEditorialJSON(Json{{"version", 1}, {"type", "sync-request"}, {"requestId", *canonicalID}},
                             kEditorialMaximumPacketBytes);
}

}  // namespace qel::conference
