// The drawings over the presented frame: the committed strokes at full
// opacity, then the strokes other participants are drawing now at half
// opacity, or for a pointer or laser fading from full to nothing over
// 1.25 s after it was received. Laid out over the same picture rectangle as
// the still (SessionReviewVideoGeometry), drawn through drawStroke on a
// transparent layer of its own, so an eraser clears strokes and never the
// still.
//
// A 16 ms timer redraws it exactly while a pointer or laser stroke is among
// the transient ones (the review removes them once expired); otherwise it
// redraws only when its inputs change. It takes no clicks and is hidden
// from accessibility.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include "app/conference/session_review_view_state.hpp"
#include "platform/runtime/clocks.hpp"

class QPainter;

namespace qel::app {

class SessionReviewDrawingOverlayView final : public QWidget {
  Q_OBJECT

 public:
  using Strokes = SessionReviewViewState::Strokes;

  // `clocks` are those the transient strokes' `receivedAt` were stamped
  // with; none: the system's. They must outlive the view.
  SessionReviewDrawingOverlayView(Strokes completedStrokes, Strokes transientStrokes, double videoAspectRatio,
                                  const platform::Clocks* clocks = nullptr, QWidget* parent = nullptr);

  void apply(Strokes completedStrokes, Strokes transientStrokes, double videoAspectRatio,
             const platform::Clocks* clocks = nullptr);

  const QTimer& animationTimer() const { return timer_; }
  double videoAspectRatio() const { return videoAspectRatio_; }

  // The opacity of a transient stroke at `now`: for a pointer or laser,
  // 1 − age / 1.25 s clamped to 0...1 (NaN: 0), fully opaque without
  // `receivedAt`; 0.5 for every other tool, whatever its age.
  static double transientOpacity(const conference::SessionReviewStroke& stroke, platform::WallClock::time_point now);
  // Both lists into `painter` over a canvas of `size`, in one pass.
  static void paint(QPainter& painter, QSizeF size, const std::vector<conference::SessionReviewStroke>& completed,
                    const std::vector<conference::SessionReviewStroke>& transient, double videoAspectRatio,
                    platform::WallClock::time_point now);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void updateTimer();
  platform::WallClock::time_point now() const;

  Strokes completed_;
  Strokes transient_;
  double videoAspectRatio_;
  const platform::Clocks* clocks_;
  QTimer timer_;
  // Reused between paints; redrawn whole each time.
  QImage layer_;
};

}  // namespace qel::app
