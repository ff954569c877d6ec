// The widget of the on-screen video view: a QOpenGLWidget that draws the
// renderer's presented drawable as one textured quad (through libepoxy, in
// Qt's share group) and tells its owner about its presentation environment:
// the screen its window is on, the device pixel ratio, the window becoming
// active, and live resizes.
//
// Qt has no live-resize notification on X11: a resize of a shown view starts
// one, and it ends once no resize has come for 200 ms (on uiTimers()).
// During a live resize each step is drawn at once (onDraw) with the view
// port presenting with transactions, so the step's picture is painted in
// the same event.
//
// Where Qt's OpenGL is not EGL (no shared textures possible) the view stays
// black and says why once in the log.
//
// Threads: GUI thread only.
#pragma once

#include <QtCore/QMetaObject>
#include <QtOpenGLWidgets/QOpenGLWidget>
#include <functional>
#include <memory>

#include "ui/core/ui_timers.hpp"
#include "ui/video/on_screen_video_view_port.hpp"

namespace qel::ui {

class PresentationAwareGpuView : public QOpenGLWidget {
  Q_OBJECT

 public:
  explicit PresentationAwareGpuView(QWidget* parent = nullptr);
  ~PresentationAwareGpuView() override;

  std::function<void()> onPresentationEnvironmentChange;
  std::function<void(bool active)> onLiveResizeChange;
  std::function<void()> onBecameKey;
  // A draw of the view's content (the coordinator's draw), asked for during
  // a live resize.
  std::function<void()> onDraw;
  // Each swap of the view's surface, with its time in host seconds.
  std::function<void(double swapHostSeconds)> onFrameSwapped;

  // The port the view shows; made by the owner, sized by the view.
  void setPort(std::shared_ptr<OnScreenVideoViewPort> port);
  const std::shared_ptr<OnScreenVideoViewPort>& port() const { return port_; }
  bool liveResizeActive() const { return liveResizeActive_; }
  // Whether the view is in a shown top-level window.
  bool hasWindow() const;

  // The paint request to give the port: posted from any thread, or done at
  // once when asked for on the GUI thread; it does nothing once the view has
  // gone.
  OnScreenVideoViewPort::PaintRequest paintRequest();

  // Continuous views draw from the frame clock at this rate; a paused view
  // draws only when marked as needing display.
  bool paused = false;
  int preferredFramesPerSecond = 60;
  // Posts one draw (onDraw) of a paused view, and a repaint.
  void setNeedsDisplay();

 protected:
  void initializeGL() override;
  void resizeGL(int width, int height) override;
  void paintGL() override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void windowChanged();
  void liveResizeStep();
  void endLiveResize();
  void swapped();
  void releaseGl();

  struct PaintRelay;
  std::shared_ptr<PaintRelay> relay_;
  bool drawPosted_ = false;
  std::shared_ptr<OnScreenVideoViewPort> port_;
  QWidget* observedWindow_ = nullptr;
  QMetaObject::Connection screenObserver_;
  QMetaObject::Connection contextObserver_;
  bool liveResizeActive_ = false;
  UiTimerId liveResizeTimer_ = 0;
  bool liveResizeTimerSet_ = false;
  double lastDevicePixelRatio_ = 0;
  bool glUsable_ = false;
  unsigned program_ = 0;
  unsigned vertexArray_ = 0;
  int encodeSrgbLocation_ = -1;
};

}  // namespace qel::ui
