// libepoxy's GL header before Qt's, which the view's own header brings.
#include <epoxy/gl.h>

#include "ui/video/presentation_aware_gpu_view.hpp"

#include <QtCore/QThread>
#include <QtGui/QOpenGLContext>
#include <QtGui/QResizeEvent>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtGui/qopenglcontext_platform.h>
#include <chrono>
#include <mutex>

#include "media/host_time.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/log.hpp"
#include "ui/ui.hpp"

namespace qel::ui {

namespace {

// The quiet time that ends a live resize, restarted by each step: steps at 0, 150 and 300 ms end
// it at 500 ms.
constexpr auto kLiveResizeSettles = std::chrono::milliseconds(200);

// A quad over the whole view from four vertex ids; texture row 0 is the
// picture's top.
constexpr const char* kVertexShader = R"(#version 430 core
out vec2 texCoord;
void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
  texCoord = vec2(corner.x, 1.0 - corner.y);
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

// A float drawable in extended linear light gets the sRGB curve, clamped,
// on its way to the 8-bit window; other drawables are already encoded.
constexpr const char* kFragmentShader = R"(#version 430 core
in vec2 texCoord;
out vec4 colour;
uniform sampler2D picture;
uniform bool encodeSrgb;
vec3 srgbEncode(vec3 linear) {
  vec3 c = clamp(linear, 0.0, 1.0);
  return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
}
void main() {
  vec4 texel = texture(picture, texCoord);
  colour = vec4(encodeSrgb ? srgbEncode(texel.rgb) : texel.rgb, 1.0);
}
)";

// Returns 0 on failure, which is never a valid shader name, so callers can test for it.
GLuint compile(GLenum kind, const char* source) {
  const GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

const std::shared_ptr<spdlog::logger>& viewLog() {
  static const auto log = platform::logger("qel.ui.video-view");
  return log;
}

double hostSecondsNow() { return media::hostSecondsNow(platform::SystemClocks::instance()); }

}  // namespace

// Lets other threads post paints to the view for as long as it exists:
// the view detaches it first thing when it goes.
struct PresentationAwareGpuView::PaintRelay {
  std::mutex mutex;
  PresentationAwareGpuView* view = nullptr;  // guarded by mutex

  // Callable from any thread. The lock is held while posting, so the destructor cannot detach the
  // view between the null check and the post. A queued update is discarded by Qt if the view is
  // destroyed first. An immediate request from another thread is posted like the rest.
  void request(bool immediately) {
    std::unique_lock lock(mutex);
    if (view == nullptr) return;
    if (immediately && QThread::currentThread() == view->thread()) {
      // On the GUI thread the view cannot go meanwhile.
      auto* target = view;
      // repaint() runs paintGL before it returns, and takeFrameToPaint may then request another
      // paint through this relay. With the mutex still held, that would lock it twice on one
      // thread.
      lock.unlock();
      target->repaint();
      return;
    }
    // Posting only queues an event.
    QMetaObject::invokeMethod(
        view, [target = view] { target->update(); }, Qt::QueuedConnection);
  }
};

PresentationAwareGpuView::PresentationAwareGpuView(QWidget* parent)
    : QOpenGLWidget(parent), relay_(std::make_shared<PaintRelay>()) {
  relay_->view = this;
  connect(this, &QOpenGLWidget::frameSwapped, this, &PresentationAwareGpuView::swapped);
}

// Detaches the relay first, so no other thread can post to a view being torn down, then removes
// the timer and observers that would call back into it.
PresentationAwareGpuView::~PresentationAwareGpuView() {
  {
    std::lock_guard lock(relay_->mutex);
    relay_->view = nullptr;
  }
  if (liveResizeTimerSet_) uiTimers().cancel(liveResizeTimer_);
  if (observedWindow_ != nullptr) observedWindow_->removeEventFilter(this);
  disconnect(screenObserver_);
  // The base class destroys the context after this body has run; the observer would then act on
  // members that no longer exist.
  disconnect(contextObserver_);
  // The context is still alive here: free what we made in it.
  if (context() != nullptr) {
    makeCurrent();
    releaseGl();
    doneCurrent();
  }
}

void PresentationAwareGpuView::setPort(std::shared_ptr<OnScreenVideoViewPort> port) {
  port_ = std::move(port);
  // Once a context exists it is too late for the format, so a later change of the port's sync
  // setting does not reach the surface from here.
  if (port_ && context() == nullptr) {
    // The swap interval belongs to the surface, so it is set before the
    // view is first shown.
    QSurfaceFormat surface = format();
    surface.setSwapInterval(port_->displaySyncEnabled() ? 1 : 0);
    setFormat(surface);
  }
  // Gives the port a size at once, in device pixels: 640 by 360 at a ratio of 1.5 is 960 by 540.
  if (port_) port_->setDrawableSize({width() * devicePixelRatioF(), height() * devicePixelRatioF()});
}

bool PresentationAwareGpuView::hasWindow() const {
  const QWidget* top = window();
  // A view that is itself the top-level widget counts as having no window; windowChanged uses the
  // same rule.
  return top != nullptr && top != this && top->isVisible();
}

OnScreenVideoViewPort::PaintRequest PresentationAwareGpuView::paintRequest() {
  // Captures the relay and not the view, so the port may keep this function after the view is
  // gone; calls then do nothing.
  return [relay = relay_](bool immediately) { relay->request(immediately); };
}

// Repaints the current picture and, while paused, also asks once for a new one. GUI thread only,
// as drawPosted_ has no lock.
void PresentationAwareGpuView::setNeedsDisplay() {
  update();
  if (!paused || drawPosted_) return;
  drawPosted_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the callback, so a call made from inside onDraw can post another draw.
        drawPosted_ = false;
        if (onDraw) onDraw();
      },
      Qt::QueuedConnection);
}

void PresentationAwareGpuView::initializeGL() {
  // Connected ahead of the early returns below, so the port's fences are released with the context
  // even when the view cannot draw.
  contextObserver_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
    makeCurrent();
    releaseGl();
    doneCurrent();
  });
  if (context()->nativeInterface<QNativeInterface::QEGLContext>() == nullptr) {
    QEL_LOG_ONCE(viewLog(), spdlog::level::warn,
                 "the video view stays black: Qt's OpenGL is not on EGL, so it cannot share the renderer's textures");
    return;
  }
  const GLuint vertex = compile(GL_VERTEX_SHADER, kVertexShader);
  const GLuint fragment = compile(GL_FRAGMENT_SHADER, kFragmentShader);
  if (vertex != 0 && fragment != 0) {
    program_ = glCreateProgram();
    glAttachShader(program_, vertex);
    glAttachShader(program_, fragment);
    glLinkProgram(program_);
    GLint linked = GL_FALSE;
    glGetProgramiv(program_, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
      glDeleteProgram(program_);
      program_ = 0;
    }
  }
  // Attached shaders are only marked for deletion and go with the program, so this is right
  // whether or not the link succeeded.
  if (vertex != 0) glDeleteShader(vertex);
  if (fragment != 0) glDeleteShader(fragment);
  if (program_ == 0) {
    QEL_LOG_ONCE(viewLog(), spdlog::level::warn, "the video view stays black: its quad program did not build");
    return;
  }
  glUseProgram(program_);
  // Texture unit 0, the one paintGL binds the picture to.
  glUniform1i(glGetUniformLocation(program_, "picture"), 0);
  encodeSrgbLocation_ = glGetUniformLocation(program_, "encodeSrgb");
  glUseProgram(0);
  // The quad has no vertex attributes, but a core profile still requires a bound vertex array to
  // draw.
  glGenVertexArrays(1, &vertexArray_);
  // Set last, so paintGL only clears to black after any failure above.
  glUsable_ = true;
}

// The caller must have made the context current. Names are zeroed, so a second call does nothing
// harmful and initializeGL can build afresh in a new context.
void PresentationAwareGpuView::releaseGl() {
  if (port_) port_->releaseGlObjects();
  if (program_ != 0) glDeleteProgram(program_);
  if (vertexArray_ != 0) glDeleteVertexArrays(1, &vertexArray_);
  program_ = 0;
  vertexArray_ = 0;
  glUsable_ = false;
}

void PresentationAwareGpuView::resizeGL(int /*width*/, int /*height*/) {
  const double ratio = devicePixelRatioF();
  if (port_) port_->setDrawableSize({width() * ratio, height() * ratio});
  // A stored ratio of 0 means no size has been seen yet, so the first call reports no change.
  if (lastDevicePixelRatio_ != 0 && ratio != lastDevicePixelRatio_ && onPresentationEnvironmentChange) {
    // Stored before the callback, so a nested resize does not report the same change again.
    lastDevicePixelRatio_ = ratio;
    onPresentationEnvironmentChange();
  }
  lastDevicePixelRatio_ = ratio;
}

void PresentationAwareGpuView::paintGL() {
  const double ratio = devicePixelRatioF();
  glViewport(0, 0, static_cast<GLsizei>(width() * ratio), static_cast<GLsizei>(height() * ratio));
  glClearColor(0, 0, 0, 1);
  // Cleared before the early returns, so the view is black when there is no picture.
  glClear(GL_COLOR_BUFFER_BIT);
  if (!glUsable_ || !port_) return;
  const auto frame = port_->takeFrameToPaint(hostSecondsNow());
  if (!frame) return;
  glUseProgram(program_);
  glUniform1i(encodeSrgbLocation_, frame->encodeSrgb ? 1 : 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, frame->texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glBindVertexArray(vertexArray_);
  // Vertex ids 0 to 3 give the corners (0,0), (1,0), (0,1) and (1,1). Id 2 lands at (-1,1), the
  // top left, with texture coordinate (0,0).
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  port_->finishPaint();
}

void PresentationAwareGpuView::swapped() {
  // Taken before any other work, so the time passed to the handlers stays close to the swap.
  const double now = hostSecondsNow();
  if (port_) {
    // The port deletes fences here, which needs the view's context; its presented handlers run
    // with that context current too.
    makeCurrent();
    port_->frameSwapped(now);
    doneCurrent();
  }
  if (onFrameSwapped) onFrameSwapped(now);
}

void PresentationAwareGpuView::resizeEvent(QResizeEvent* event) {
  // The base class goes first because it calls resizeGL, which gives the port the new size before
  // liveResizeStep draws.
  QOpenGLWidget::resizeEvent(event);
  // The first size a shown view gets is no live resize.
  if (!isVisible() || !event->oldSize().isValid() || event->oldSize() == event->size()) return;
  liveResizeStep();
}

// The first step switches the port to transaction presents before onDraw, so a present made on the
// GUI thread is painted in the same event, at the new size.
void PresentationAwareGpuView::liveResizeStep() {
  if (!liveResizeActive_) {
    liveResizeActive_ = true;
    if (onLiveResizeChange) onLiveResizeChange(true);
    if (port_) port_->setPresentsWithTransaction(true);
  }
  if (liveResizeTimerSet_) uiTimers().cancel(liveResizeTimer_);
  liveResizeTimer_ = uiTimers().singleShot(kLiveResizeSettles, [this] { endLiveResize(); });
  liveResizeTimerSet_ = true;
  if (onDraw) onDraw();
}

void PresentationAwareGpuView::endLiveResize() {
  liveResizeTimerSet_ = false;
  // The closing draw comes while transaction presents are still on; only then does the port go
  // back to posted paints.
  if (onDraw) onDraw();
  liveResizeActive_ = false;
  if (port_) port_->setPresentsWithTransaction(false);
  if (onLiveResizeChange) onLiveResizeChange(false);
}

bool PresentationAwareGpuView::event(QEvent* event) {
  const bool handled = QOpenGLWidget::event(event);
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange: windowChanged(); break;
    default: break;
  }
  return handled;
}

void PresentationAwareGpuView::windowChanged() {
  QWidget* top = window();
  if (top == this || !top->isVisible()) top = nullptr;
  // The filter and screen observer move only when the window really changes, while the callback at
  // the end runs for every show, hide or reparent.
  if (top != observedWindow_) {
    if (observedWindow_ != nullptr) observedWindow_->removeEventFilter(this);
    disconnect(screenObserver_);
    observedWindow_ = top;
    if (top != nullptr) {
      top->installEventFilter(this);
      if (QWindow* handle = top->windowHandle()) {
        screenObserver_ = connect(handle, &QWindow::screenChanged, this, [this](QScreen*) {
          if (onPresentationEnvironmentChange) onPresentationEnvironmentChange();
        });
      }
    }
  }
  if (onPresentationEnvironmentChange) onPresentationEnvironmentChange();
}

bool PresentationAwareGpuView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == observedWindow_ && event->type() == QEvent::WindowActivate && onBecameKey) onBecameKey();
  // Window activation is only observed; the event goes on to the window as usual unless the base
  // class filters it.
  return QOpenGLWidget::eventFilter(watched, event);
}

}  // namespace qel::ui
