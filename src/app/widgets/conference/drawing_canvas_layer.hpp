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

  // Draws the drawing on the layer (premultiplied ARGB, `size`, reused
  // between calls) and returns it. A canvas without area draws nothing.
  //
  // The committed strokes are kept on a layer of their own between calls:
  // while their list stays the same (a fading mark, a stroke in progress)
  // or only grows at its end (a commit), nothing or only the new strokes
  // are drawn there; any other change, a new size or a new aspect draws
  // them all again.
  const QImage& render(QSize size, double videoAspectRatio, const DrawingViewState& state,
                       platform::MonotonicClock::time_point now,
                       const std::optional<conference::StrokeData>& localStroke);

  // Forgets the committed strokes' layer: the next render draws them all.
  void invalidate();

 private:
  void updateCommitted(QSize size, const QRectF& picture, const DrawingViewState::Strokes& strokes);

  QImage layer_;
  QImage committed_;
  QRectF committedPicture_;
  // The list drawn on committed_ (kept alive to compare the next one with).
  DrawingViewState::Strokes committedStrokes_;
};

}  // namespace qel::app
