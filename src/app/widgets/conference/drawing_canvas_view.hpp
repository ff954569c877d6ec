// The shared drawing over the picture: an overlay the size of the video
// view that shows every participant's strokes and, while the local user may
// draw, turns the mouse into the local stroke (DrawingCanvasInput) and
// sends it through the drawing intents. While it is not editable it lets
// every click through to the views beneath.
//
// It paints from the window's latest DrawingViewState (apply()) onto an
// offscreen layer (DrawingCanvasLayer) composed over the picture; a 16 ms
// timer redraws it only while a remote pointer or laser mark fades. The
// service's last failure shows as a red banner at the bottom, in plain text
// (it carries the room's error descriptions).
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QTimer>
#include <QtWidgets/QWidget>
#include <optional>
#include <string>

#include "app/conference/drawing_canvas_input.hpp"
#include "app/conference/drawing_intents.hpp"
#include "app/conference/drawing_view_state.hpp"
#include "app/widgets/conference/drawing_canvas_layer.hpp"
#include "conference/drawing/drawing_style.hpp"
#include "ui/core/binding.hpp"
#include "ui/core/session/plane_geometry.hpp"

class QLabel;

namespace qel::app {

class DrawingCanvasView final : public QWidget {
  Q_OBJECT

 public:
  // The colour, width and tool are read for each new point; the toolbar's
  // frame (in this view's coordinates) is where input does not draw.
  DrawingCanvasView(DrawingIntents intents, std::string localAuthorId, ui::Binding<conference::StrokeColor> color,
                    ui::Binding<float> width, ui::Binding<conference::DrawingTool> tool,
                    ui::Binding<ui::PlaneRect> toolbarExclusion, double videoAspectRatio, bool isEditable,
                    QWidget* parent = nullptr);

  void apply(const DrawingViewState& state);
  void setEditable(bool editable);
  void setVideoAspectRatio(double aspectRatio);
  // The tool binding changed: a stroke being drawn is dropped.
  void toolChanged();

  bool isEditable() const { return input_.isEditable(); }
  ui::PlaneRect toolbarExclusion() const { return toolbarExclusion_.get(); }
  const DrawingCanvasInput& input() const { return input_; }
  const QTimer& fadeTimer() const { return fadeTimer_; }
  QLabel& errorBanner() const { return *banner_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  DrawingCanvasInput::Frame frame() const;
  platform::MonotonicClock::time_point now() const;
  void updateFadeTimer();
  void placeBanner();

  ui::Binding<conference::StrokeColor> color_;
  ui::Binding<float> width_;
  ui::Binding<conference::DrawingTool> tool_;
  ui::Binding<ui::PlaneRect> toolbarExclusion_;
  double videoAspectRatio_;
  DrawingCanvasInput input_;
  DrawingViewState state_;
  DrawingCanvasLayer layer_;
  std::optional<CanvasPoint> dragStart_;
  QTimer fadeTimer_;
  QLabel* banner_;
};

}  // namespace qel::app
