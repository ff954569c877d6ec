// Writers of the drawing topic's events ("editorial/drawing") and of the
// same stroke events inside session review's envelope. Each gives the
// packet bytes or none: none for input that is invalid for the wire, a
// request id that is not canonical, or an event that cannot be brought
// under its cap.
//
// Too large is not given up at once: a stroke event is thinned (every
// second interior point dropped) until it fits or 3 points are left; a
// history answer keeps its newest half until it fits or one stroke is left.
// Sizes are measured on the compact JSON of the event, counting each point
// and stroke once, so thinning and halving cost little beyond one write.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "conference/drawing/stroke_data.hpp"
#include "conference/editorial/editorial_json.hpp"
#include "platform/data/json.hpp"

namespace qel::conference {

inline constexpr std::string_view kEditorialDrawingTopic = "editorial/drawing";
inline constexpr std::string_view kDrawingStrokeEventType = "stroke";
inline constexpr std::string_view kDrawingProgressEventType = "draw-progress";
// The receiver's limit for a "draw-progress" packet, and the cap its
// writers use.
inline constexpr std::size_t kDrawingProgressMaximumBytes = 1200;
// A history answer carries at most the newest 500 strokes.
inline constexpr std::size_t kDrawingSyncMaximumStrokes = 500;

// {"version": 1, "type": type, "stroke": stroke object}. `type` is "stroke"
// (never a pointer or laser) or "draw-progress" (any tool). The drawing
// service writes "stroke" within 15360 bytes and "draw-progress" within
// 1200, both with pressure.
std::optional<EditorialPacket> encodeDrawingStrokeEvent(const StrokeData& stroke, std::string_view type,
                                                        std::size_t maximumByteCount, bool includePressure);

// Session review's envelope of a drawing event:
// {"version": 1, "sessionId", "frameId", "drawing": event}.
platform::Json drawingEnvelope(std::string_view sessionId, std::string_view frameId, platform::Json drawing);

// As encodeDrawingStrokeEvent, with the event inside drawingEnvelope; the
// envelope is what is measured against the cap.
std::optional<EditorialPacket> encodeEnvelopedDrawingStrokeEvent(const StrokeData& stroke, std::string_view type,
                                                                 std::size_t maximumByteCount, bool includePressure,
                                                                 std::string_view sessionId, std::string_view frameId);

// A moderator's history answer: {"version": 1, "type": "sync", "strokes":
// [stroke objects with pressure], "requestId" when given (written in lower
// case)}, within 15360 bytes; the strokes are those given, in drawing order,
// neither checked nor filtered.
std::optional<EditorialPacket> encodeDrawingSyncEvent(std::span<const StrokeData> strokes,
                                                      std::optional<std::string_view> requestId);

// {"version": 1, "type": "sync-request", "requestId": lower-case id}.
std::optional<EditorialPacket> encodeDrawingSyncRequestEvent(std::string_view requestId);

}  // namespace qel::conference
