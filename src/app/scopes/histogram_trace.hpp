// The histogram scope's trace, drawn from the frame's bin arrays rather than
// from an image: luma as a filled area, red, green and blue as lines, each
// array spread over the full width by its own count.
#pragma once

#include "app/scopes/scope_drawing.hpp"
#include "color/scopes/video_scope_frame.hpp"

namespace qel::app {

struct HistogramTrace {
  color::VideoScopeHistogram histogram;

  // A bin's height as drawn: NaN and negatives 0, above 1 cut to 1.
  static double clampedBin(float value);

  ScopeDrawing draw(ScopeSize size, const TextMeasurer& measurer) const;
};

}  // namespace qel::app
