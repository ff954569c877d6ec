// The drawing canvas's picture: the committed strokes oldest first, the
// strokes others are drawing now (half opacity, pointer and laser marks
// fading out 1.25 s after their last progress), and the local stroke on top
// at 0.9, all on one transparent layer the size of the canvas, so the
// eraser clears strokes and never the video beneath.
//
// Threads: the GUI thread (or any one thread that owns the layer).
#pragma once

#include <QtGui/QImage>
#include <optional>

#include "app/conference/drawing_view_state.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::app {

class DrawingCanvasLayer {
 public:
  static constexpr double kFadeSeconds = 1.25;
  static constexpr double kProgressOpacity = 0.5;
  static constexpr double kLocalStrokeOpacity = 0.9;

  // A remote mark's opacity at `now`: 0.5 for a stroke that is not
  // transient, else fading linearly from 1 at its `receivedAt` (1 without
  // one) to 0 at 1.25 s.
  static double markOpacity(const DrawingProgressMark& mark, platform::MonotonicClock::time_point now);

  // Draws everything afresh on the layer (premultiplied ARGB, `size`,
  // reused between calls) and returns it. A canvas without area draws
  // nothing.
  const QImage& render(QSize size, double videoAspectRatio, const DrawingViewState& state,
                       platform::MonotonicClock::time_point now,
                       const std::optional<conference::StrokeData>& localStroke);

 private:
  QImage layer_;
};

}  // namespace qel::app
