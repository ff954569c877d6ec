// The pieces of the drawing topic's stroke object that the stroke and the
// event writers share (StrokeData::wireObject is built from them; the
// event writers measure and thin with them).
#pragma once

#include <span>

#include "conference/drawing/stroke_data.hpp"
#include "platform/data/json.hpp"

namespace qel::conference {

// The point's x or y on the wire: widened to double, to four decimals
// (half away from zero).
double wireCoordinate(float coordinate);

// {"x", "y"} and "pressure" (widened, not rounded) when asked.
platform::Json wirePointObject(const NormalizedPoint& point, bool includePressure);

// The stroke object with `points` in place of the stroke's own.
platform::Json strokeWireObject(const StrokeData& stroke, std::span<const NormalizedPoint> points,
                                bool includePressure);

// isValidForWire with `points` in place of the stroke's own.
bool isValidWireStroke(const StrokeData& stroke, std::span<const NormalizedPoint> points);

}  // namespace qel::conference
