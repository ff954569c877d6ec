#include "ui/session/qt_session_window.hpp"

#include <xcb/xcb.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QCursor>
#include <QtGui/QMouseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <utility>

#include "ui/ui.hpp"

namespace qel::ui {
namespace {

constexpr const char* sessionWindowPortProperty = "qelSessionWindowPort";

std::size_t sessionButtonSlot(WindowButton which) { return static_cast<std::size_t>(which); }

// One of the window buttons: a filled circle, brighter under the pointer.
class SessionWindowButton final : public QAbstractButton {
 public:
  SessionWindowButton(QWidget* parent, QColor colour, const QString& name) : QAbstractButton(parent), colour_(colour) {
    setFixedSize(QtSessionWindow::buttonDiameter, QtSessionWindow::buttonDiameter);
    setAccessibleName(name);
    setToolTip(name);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(underMouse() ? colour_.lighter(120) : colour_);
    painter.drawEllipse(rect());
  }

 private:
  QColor colour_;
};

// A thin band along one edge of the frameless window by which it is resized:
// the window manager resizes it (QWindow::startSystemResize), or, where the
// manager refuses, the grip resizes it by hand while the button is held.
// Near a corner the adjacent edge joins in.
class SessionWindowEdgeGrip final : public QWidget {
 public:
  static constexpr int thickness = 5;
  static constexpr int cornerReach = 16;

  SessionWindowEdgeGrip(QWidget* window, Qt::Edge edge) : QWidget(window), edge_(edge) {
    setAttribute(Qt::WA_NoSystemBackground);
    const bool horizontal = edge == Qt::TopEdge || edge == Qt::BottomEdge;
    setCursor(horizontal ? Qt::SizeVerCursor : Qt::SizeHorCursor);
  }

  void place() {
    const QRect r = parentWidget()->rect();
    switch (edge_) {
      case Qt::TopEdge: setGeometry(0, 0, r.width(), thickness); break;
      case Qt::BottomEdge: setGeometry(0, r.height() - thickness, r.width(), thickness); break;
      case Qt::LeftEdge: setGeometry(0, 0, thickness, r.height()); break;
      case Qt::RightEdge: setGeometry(r.width() - thickness, 0, thickness, r.height()); break;
    }
    raise();
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    QWidget* window = parentWidget();
    if (event->button() != Qt::LeftButton || window->isFullScreen()) return;
    edges_ = edgesAt(event->position().toPoint());
    QWindow* handle = window->windowHandle();
    byHand_ = handle == nullptr || !handle->startSystemResize(edges_);
    pressGlobal_ = event->globalPosition().toPoint();
    geometryAtPress_ = window->geometry();
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    event->accept();
    if (!byHand_) return;
    const QPoint delta = event->globalPosition().toPoint() - pressGlobal_;
    QRect g = geometryAtPress_;
    if (edges_ & Qt::LeftEdge) g.setLeft(g.left() + delta.x());
    if (edges_ & Qt::RightEdge) g.setRight(g.right() + delta.x());
    if (edges_ & Qt::TopEdge) g.setTop(g.top() + delta.y());
    if (edges_ & Qt::BottomEdge) g.setBottom(g.bottom() + delta.y());
    parentWidget()->setGeometry(g);
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    event->accept();
    byHand_ = false;
  }

 private:
  Qt::Edges edgesAt(QPoint local) const {
    Qt::Edges edges = edge_;
    const QPoint inWindow = mapToParent(local);
    const QRect r = parentWidget()->rect();
    const bool horizontal = edge_ == Qt::TopEdge || edge_ == Qt::BottomEdge;
    if (horizontal) {
      if (inWindow.x() < cornerReach) edges |= Qt::LeftEdge;
      if (inWindow.x() >= r.width() - cornerReach) edges |= Qt::RightEdge;
    } else {
      if (inWindow.y() < cornerReach) edges |= Qt::TopEdge;
      if (inWindow.y() >= r.height() - cornerReach) edges |= Qt::BottomEdge;
    }
    return edges;
  }

  Qt::Edge edge_;
  Qt::Edges edges_;
  bool byHand_ = false;
  QPoint pressGlobal_;
  QRect geometryAtPress_;
};

// Owns a window's port for as long as the window lives.
class SessionWindowPortHolder final : public QObject {
 public:
  SessionWindowPortHolder(QWidget* window, std::shared_ptr<QtSessionWindow> port)
      : QObject(window), port_(std::move(port)) {}
  std::shared_ptr<QtSessionWindow> port() const { return port_; }

 private:
  std::shared_ptr<QtSessionWindow> port_;
};

int sessionWindowPixels(double length) {
  if (!std::isfinite(length)) return QWIDGETSIZE_MAX;
  return static_cast<int>(std::clamp(std::lround(length), 0L, static_cast<long>(QWIDGETSIZE_MAX)));
}

}  // namespace

std::shared_ptr<QtSessionWindow> QtSessionWindow::forWidget(QWidget* topLevel) {
  if (topLevel == nullptr) return nullptr;
  topLevel = topLevel->window();
  if (auto* holder = topLevel->property(sessionWindowPortProperty).value<QObject*>()) {
    return static_cast<SessionWindowPortHolder*>(holder)->port();
  }
  auto port = std::make_shared<QtSessionWindow>(*topLevel, uiTimers());
  auto* holder = new SessionWindowPortHolder(topLevel, port);
  topLevel->setProperty(sessionWindowPortProperty, QVariant::fromValue<QObject*>(holder));
  return port;
}

QtSessionWindow::QtSessionWindow(QWidget& window, UiTimers& timers)
    : window_(&window), timers_(timers), self_(std::make_shared<QtSessionWindow*>(this)) {
  const bool shown = window.isVisible();
  window.setWindowFlag(Qt::FramelessWindowHint, true);
  if (shown) window.show();
  makeGrips();
  makeButtons();
  window.installEventFilter(this);
  QCoreApplication::instance()->installNativeEventFilter(this);
  watchScreens();
}

QtSessionWindow::~QtSessionWindow() {
  for (auto id : {liveResizeTimer_, fullScreenTimer_}) {
    if (id) timers_.cancel(*id);
  }
  if (window_) window_->removeEventFilter(this);
  if (auto* application = QCoreApplication::instance()) application->removeNativeEventFilter(this);
}

void QtSessionWindow::makeGrips() {
  for (Qt::Edge edge : {Qt::TopEdge, Qt::BottomEdge, Qt::LeftEdge, Qt::RightEdge}) {
    auto* grip = new SessionWindowEdgeGrip(window_, edge);
    grip->place();
    grip->show();
    grips_.push_back(grip);
  }
}

void QtSessionWindow::raiseChrome() {
  for (const auto& grip : grips_) {
    if (grip) static_cast<SessionWindowEdgeGrip*>(grip.data())->place();
  }
  for (const auto& button : buttons_) {
    if (button) button->raise();
  }
  if (accessory_) accessory_->raise();
}

void QtSessionWindow::makeButtons() {
  const std::array<std::pair<QColor, QString>, 3> looks{{{QColor(0xff, 0x5f, 0x57), "Close"},
                                                         {QColor(0xfe, 0xbc, 0x2e), "Minimise"},
                                                         {QColor(0x28, 0xc8, 0x40), "Zoom"}}};
  for (std::size_t i = 0; i < looks.size(); ++i) {
    auto* button = new SessionWindowButton(window_, looks[i].first, looks[i].second);
    const int top = static_cast<int>(NativeVideoWindowGeometry::headerHeight / 2) - buttonDiameter / 2;
    button->move(buttonInset + static_cast<int>(i) * (buttonDiameter + buttonSpacing), top);
    button->raise();
    button->show();  // shown unless the state hides it: a child added to a shown window is not
    const auto which = static_cast<WindowButton>(i);
    connect(button, &QAbstractButton::clicked, this, [this, which] { pressed(which); });
    buttons_[i] = button;
  }
}

QAbstractButton* QtSessionWindow::button(WindowButton which) const { return buttons_[sessionButtonSlot(which)]; }

void QtSessionWindow::pressed(WindowButton which) {
  if (!window_) return;
  switch (which) {
    case WindowButton::close: window_->close(); return;
    case WindowButton::minimise: window_->showMinimized(); return;
    case WindowButton::zoom:
      if (delegate() == nullptr || delegate()->shouldZoom(*this)) {
        window_->isMaximized() ? window_->showNormal() : window_->showMaximized();
      }
      return;
  }
}

double QtSessionWindow::flipBase() const {
  QScreen* primary = QGuiApplication::primaryScreen();
  return primary != nullptr ? primary->virtualGeometry().y() + primary->virtualGeometry().height() : 800;
}

WindowRect QtSessionWindow::fromQt(QRect rect) const {
  return {static_cast<double>(rect.x()), flipBase() - rect.y() - rect.height(), static_cast<double>(rect.width()),
          static_cast<double>(rect.height())};
}

WindowRect QtSessionWindow::frame() const { return window_ ? fromQt(window_->geometry()) : WindowRect{}; }

void QtSessionWindow::setFrame(WindowRect frame) {
  if (!window_) return;
  const QRect target(static_cast<int>(std::lround(frame.x)),
                     static_cast<int>(std::lround(flipBase() - frame.y - frame.height)),
                     sessionWindowPixels(frame.width), sessionWindowPixels(frame.height));
  QSize size = target.size();
  // Asked again for a size the window manager has changed twice in a row:
  // its answer stands, or the two would trade sizes without end.
  if (adjustment_ && adjustment_->times >= 2 && size == adjustment_->asked && window_->size() == adjustment_->got) {
    size = window_->size();
  }
  if (size != window_->size()) {
    expectSize(size);
    requestSize(size);
  }
  // A frame that keeps the window where it is only resizes it: the window
  // manager may not have told where it placed a new window yet, and naming
  // that stale place (0,0) would put every new window there, one over the
  // other.
  if (target.topLeft() == window_->geometry().topLeft()) {
    window_->resize(size);
  } else {
    window_->setGeometry(QRect(target.topLeft(), size));
  }
  // Qt rewrites WM_NORMAL_HINTS when it places the window.
  writeSizeHints();
}

std::optional<WindowRect> QtSessionWindow::screenVisibleFrame() const {
  QScreen* screen = window_ ? window_->screen() : nullptr;
  if (screen == nullptr) return std::nullopt;
  return fromQt(screen->availableGeometry());
}

std::optional<WindowRect> QtSessionWindow::primaryScreenVisibleFrame() const {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  return fromQt(screen->availableGeometry());
}

WindowSize QtSessionWindow::contentMinSize() const {
  if (!window_) return {};
  return {static_cast<double>(window_->minimumWidth()), static_cast<double>(window_->minimumHeight())};
}

WindowSize QtSessionWindow::contentMaxSize() const {
  if (!window_) return {};
  return {static_cast<double>(window_->maximumWidth()), static_cast<double>(window_->maximumHeight())};
}

void QtSessionWindow::setContentMinSize(WindowSize size) {
  if (!window_) return;
  const QSize limit(sessionWindowPixels(std::floor(size.width)), sessionWindowPixels(std::floor(size.height)));
  // Qt grows a smaller window to the new minimum itself: that size is ours.
  expectSize(window_->size().expandedTo(limit));
  requestSize(window_->size().expandedTo(limit));
  window_->setMinimumSize(limit);
  writeSizeHints();
}

void QtSessionWindow::setContentMaxSize(WindowSize size) {
  if (!window_) return;
  const QSize limit(sessionWindowPixels(std::ceil(size.width)), sessionWindowPixels(std::ceil(size.height)));
  expectSize(window_->size().boundedTo(limit));
  requestSize(window_->size().boundedTo(limit));
  window_->setMaximumSize(limit);
  writeSizeHints();
}

void QtSessionWindow::setResizeAspect(double aspect, WindowSize base) {
  aspect_ = std::isfinite(aspect) && aspect > 0 ? aspect : 0;
  base_ = base;
  writeSizeHints();
}

void QtSessionWindow::expectSize(QSize size) {
  if (!window_ || size == window_->size()) return;
  expectedSizes_.push_back(size);
  // Old expectations whose events never came (a manager that refused) go.
  while (expectedSizes_.size() > 8) expectedSizes_.pop_front();
}

void QtSessionWindow::requestSize(QSize size) {
  // Only a shown window's size goes to the server (and its manager) now.
  if (!window_ || size == window_->size() || !window_->isVisible() || !window_->testAttribute(Qt::WA_WState_Created))
    return;
  requestedSizes_.push_back({size, window_->size(), timers_.now()});
  while (requestedSizes_.size() > 8) requestedSizes_.pop_front();
}

void QtSessionWindow::managerAnswered(QSize size) {
  const bool repeated = lastConfiguredSize_ == size;
  lastConfiguredSize_ = size;
  const auto now = timers_.now();
  std::erase_if(requestedSizes_, [&](const SizeRequest& request) { return now - request.at > managerAnswerWait; });
  if (requestedSizes_.empty()) return;
  const auto asked = std::find_if(requestedSizes_.begin(), requestedSizes_.end(),
                                  [&](const SizeRequest& request) { return request.asked == size; });
  if (asked != requestedSizes_.end()) {
    // While later requests are outstanding, Qt takes the window back
    // through this size first: that resize is ours too.
    expectSize(size);
    requestedSizes_.erase(requestedSizes_.begin(), asked + 1);
    adjustment_.reset();
    return;
  }
  // The size the window already has, asked by nobody: whatever is still
  // outstanding was overtaken (the manager folds requests that race).
  if (size == window_->size()) {
    requestedSizes_.clear();
    return;
  }
  // The same size again, or the size from before the request (the manager
  // telling of a move or of the mapping), answers nothing yet.
  const SizeRequest request = requestedSizes_.front();
  if (repeated) return;
  if (size == request.before) {
    expectSize(size);
    return;
  }
  if (adjustment_ && adjustment_->asked == request.asked && adjustment_->got == size) {
    ++adjustment_->times;
  } else {
    adjustment_ = SizeAdjustment{request.asked, size, 1};
  }
  requestedSizes_.pop_front();
  expectSize(size);
}

bool QtSessionWindow::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!window_ || eventType != "xcb_generic_event_t" || !window_->testAttribute(Qt::WA_WState_Created)) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  constexpr std::uint8_t sentByClientBit = 0x80;  // the manager's own notifications carry it
  if ((event->response_type & ~sentByClientBit) != XCB_CONFIGURE_NOTIFY) return false;
  const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
  if (configure->window != static_cast<xcb_window_t>(window_->winId())) return false;
  const double ratio = window_->devicePixelRatioF();
  managerAnswered(QSize(static_cast<int>(std::lround(configure->width / ratio)),
                        static_cast<int>(std::lround(configure->height / ratio))));
  return false;  // Qt handles it as ever
}

void QtSessionWindow::writeSizeHints() {
  if (!window_ || !window_->testAttribute(Qt::WA_WState_Created)) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  // ICCCM WM_SIZE_HINTS: flags, x, y, width, height, min w/h, max w/h,
  // increments, min aspect, max aspect, base w/h, gravity.
  constexpr std::uint32_t minSizeFlag = 1u << 4, maxSizeFlag = 1u << 5, aspectFlag = 1u << 7, baseFlag = 1u << 8;
  constexpr std::uint32_t aspectScale = 10000;
  std::array<std::uint32_t, 18> hints{};
  hints[0] = minSizeFlag | maxSizeFlag;
  hints[5] = static_cast<std::uint32_t>(window_->minimumWidth());
  hints[6] = static_cast<std::uint32_t>(window_->minimumHeight());
  hints[7] = static_cast<std::uint32_t>(window_->maximumWidth());
  hints[8] = static_cast<std::uint32_t>(window_->maximumHeight());
  if (aspect_ > 0) {
    // Our sizes are whole pixels of content around a video of any real
    // size: a pixel and a half either way of the smallest video keeps every
    // one of them inside the range.
    constexpr double smallestVideoSide = 64;
    const double videoWidth = std::max(window_->minimumWidth() - base_.width, smallestVideoSide);
    const double videoHeight = std::max(window_->minimumHeight() - base_.height, smallestVideoSide);
    const double slack = 1 + 1.5 / videoWidth + 1.5 / videoHeight;
    const auto scaled = [&](double aspect) {
      return std::max(static_cast<std::uint32_t>(std::lround(std::min(aspect, 100000.0) * aspectScale)), 1u);
    };
    hints[0] |= aspectFlag | baseFlag;
    hints[11] = scaled(aspect_ / slack);
    hints[13] = scaled(aspect_ * slack);
    hints[12] = hints[14] = aspectScale;
    hints[15] = static_cast<std::uint32_t>(sessionWindowPixels(base_.width));
    hints[16] = static_cast<std::uint32_t>(sessionWindowPixels(base_.height));
  }
  xcb_connection_t* connection = x11->connection();
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window_->winId()),
                      XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, hints.size(), hints.data());
  xcb_flush(connection);
}

QSize QtSessionWindow::screenSize() const {
  QScreen* screen = window_ ? window_->screen() : nullptr;
  return screen != nullptr ? screen->size() : QSize();
}

bool QtSessionWindow::isFullScreenStyle() const { return window_ && window_->isFullScreen(); }

void QtSessionWindow::toggleFullScreen() {
  if (!window_ || fullScreenRequest_) return;
  const bool entering = !window_->isFullScreen();
  fullScreenRequest_ = entering;
  post(entering ? SessionWindowEvent::willEnterFullScreen : SessionWindowEvent::willExitFullScreen);
  armFullScreenTimer();
  if (!window_) return;
  entering ? window_->showFullScreen() : window_->showNormal();
}

void QtSessionWindow::fullScreenChanged() {
  const bool full = window_ && window_->isFullScreen();
  const bool asked = fullScreenRequest_.has_value();
  if (asked && *fullScreenRequest_ != full) return;  // not the change asked for
  // A change nobody asked for (the window manager's own) is announced too.
  if (!asked) post(full ? SessionWindowEvent::willEnterFullScreen : SessionWindowEvent::willExitFullScreen);
  if (!full && window_ && window_->size() == screenSize()) {
    // The state flips before the window manager gives the old size back:
    // the exit completes with that resize (or when the wait runs out).
    fullScreenRequest_ = false;
    awaitingNormalSize_ = true;
    if (!fullScreenTimer_) armFullScreenTimer();
    return;
  }
  finishFullScreenChange(full);
}

void QtSessionWindow::finishFullScreenChange(bool full) {
  if (fullScreenTimer_) timers_.cancel(*fullScreenTimer_);
  fullScreenTimer_.reset();
  fullScreenRequest_.reset();
  awaitingNormalSize_ = false;
  post(full ? SessionWindowEvent::didEnterFullScreen : SessionWindowEvent::didExitFullScreen);
}

void QtSessionWindow::armFullScreenTimer() {
  std::weak_ptr<QtSessionWindow*> weak = self_;
  fullScreenTimer_ = timers_.singleShot(fullScreenTimeout, [weak] {
    if (auto port = weak.lock()) (*port)->fullScreenTimedOut();
  });
}

void QtSessionWindow::fullScreenTimedOut() {
  fullScreenTimer_.reset();
  if (awaitingNormalSize_) {
    finishFullScreenChange(false);
    return;
  }
  if (!fullScreenRequest_) return;
  const bool entering = *fullScreenRequest_;
  fullScreenRequest_.reset();
  if (delegate() == nullptr) return;
  entering ? delegate()->didFailToEnterFullScreen(*this) : delegate()->didFailToExitFullScreen(*this);
}

bool QtSessionWindow::isVisible() const { return window_ && window_->isVisible() && !window_->isMinimized(); }

bool QtSessionWindow::pointerOverWindow() const {
  if (!window_) return false;
  const QPoint cursor = QCursor::pos();
  return window_->frameGeometry().contains(cursor) && QGuiApplication::topLevelAt(cursor) == window_->windowHandle();
}

bool QtSessionWindow::buttonHidden(WindowButton which) const {
  QAbstractButton* b = button(which);
  return b == nullptr || b->isHidden();
}

void QtSessionWindow::setButtonHidden(WindowButton which, bool hidden) {
  if (QAbstractButton* b = button(which)) b->setHidden(hidden);
  if (which == WindowButton::zoom) placeAccessory();
}

WindowRect QtSessionWindow::buttonFrame(WindowButton which) const {
  QAbstractButton* b = button(which);
  if (b == nullptr || !window_) return {};
  const QRect r = b->geometry();
  return {static_cast<double>(r.x()), static_cast<double>(window_->height() - r.y() - r.height()),
          static_cast<double>(r.width()), static_cast<double>(r.height())};
}

void QtSessionWindow::setButtonOrigin(WindowButton which, double x, double y) {
  QAbstractButton* b = button(which);
  if (b == nullptr || !window_) return;
  b->move(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(window_->height() - y - b->height())));
  if (which == WindowButton::zoom) placeAccessory();
}

double QtSessionWindow::windowButtonsMaxX() const {
  if (!accessory_ || !window_) return SessionWindowPort::windowButtonsMaxX();
  return static_cast<double>(accessory_->geometry().x() + accessory_->width());
}

void QtSessionWindow::setTrailingAccessory(QWidget* accessory) {
  accessory_ = accessory;
  if (!accessory_ || !window_) return;
  if (accessory_->parentWidget() != window_) accessory_->setParent(window_);
  placeAccessory();
}

void QtSessionWindow::placeAccessory() {
  QAbstractButton* zoom = button(WindowButton::zoom);
  if (!accessory_ || zoom == nullptr) return;
  const QRect z = zoom->geometry();
  accessory_->move(z.x() + z.width() + buttonSpacing, z.y() + (z.height() - accessory_->height()) / 2);
  accessory_->setHidden(zoom->isHidden());
  accessory_->raise();
}

void QtSessionWindow::watchScreens() {
  auto parametersChanged = [this] { post(SessionWindowEvent::screenParametersChanged); };
  auto watch = [this, parametersChanged](QScreen* screen) {
    connect(screen, &QScreen::availableGeometryChanged, this, parametersChanged);
  };
  for (QScreen* screen : QGuiApplication::screens()) watch(screen);
  connect(qGuiApp, &QGuiApplication::screenAdded, this, [watch, parametersChanged](QScreen* screen) {
    watch(screen);
    parametersChanged();
  });
  connect(qGuiApp, &QGuiApplication::screenRemoved, this, parametersChanged);
  connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, parametersChanged);
}

void QtSessionWindow::resized(QSize size) {
  raiseChrome();
  if (awaitingNormalSize_) {
    if (size != screenSize()) finishFullScreenChange(false);
    post(SessionWindowEvent::didResize);
    return;
  }
  auto expected = std::find(expectedSizes_.begin(), expectedSizes_.end(), size);
  const bool ours = expected != expectedSizes_.end();
  if (ours) expectedSizes_.erase(expectedSizes_.begin(), expected + 1);
  // Qt takes the window through the manager's answers to our earlier
  // requests while a later one is outstanding: refitting to such a passing
  // size would ask for it again.
  if (ours && !requestedSizes_.empty() && size != requestedSizes_.back().asked) return;
  const bool transition = fullScreenRequest_.has_value() || awaitingNormalSize_ || window_->isFullScreen() ||
                          window_->isMaximized() || window_->isMinimized();
  if (!ours && !transition) {
    // Someone else (the user through the window manager) resized: a live
    // resize until the sizes stay quiet.
    if (!inLiveResize_) {
      inLiveResize_ = true;
      post(SessionWindowEvent::willStartLiveResize);
    }
    if (liveResizeTimer_) timers_.cancel(*liveResizeTimer_);
    std::weak_ptr<QtSessionWindow*> weak = self_;
    liveResizeTimer_ = timers_.singleShot(liveResizeQuiet, [weak] {
      if (auto port = weak.lock()) (*port)->endLiveResize();
    });
  }
  post(SessionWindowEvent::didResize);
}

void QtSessionWindow::endLiveResize() {
  liveResizeTimer_.reset();
  expectedSizes_.clear();
  // The drag's last size is answered as each step of a drag would be: along
  // the axis the drag took, the top-left corner kept. The state's refit at
  // the end then finds the window already fitted.
  if (window_ && delegate() != nullptr) {
    const WindowRect now = frame();
    const WindowSize answer = delegate()->willResize(*this, now.size());
    if (answer != now.size()) setFrame({now.x, now.maxY() - answer.height, answer.width, answer.height});
  }
  inLiveResize_ = false;
  post(SessionWindowEvent::didEndLiveResize);
}

bool QtSessionWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  switch (event->type()) {
    case QEvent::Resize: resized(static_cast<QResizeEvent*>(event)->size()); break;
    case QEvent::ChildAdded:
      // Content added later must not cover the grips and the buttons.
      if (!raising_) {
        raising_ = true;
        raiseChrome();
        raising_ = false;
      }
      break;
    case QEvent::WindowStateChange: fullScreenChanged(); break;
    case QEvent::WindowActivate: post(SessionWindowEvent::becameActive); break;
    case QEvent::Close: post(SessionWindowEvent::willClose); break;
    case QEvent::Show:
      // Qt refuses UniqueConnection for a lambda, so the handle is remembered
      // instead: one connection per native window.
      if (QWindow* handle = window_->windowHandle(); handle && handle != followedHandle_) {
        followedHandle_ = handle;
        connect(handle, &QWindow::screenChanged, this, [this] { post(SessionWindowEvent::didChangeScreen); });
      }
      writeSizeHints();
      break;
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::HoverMove:
      if (tracking_ && delegate() != nullptr) delegate()->pointerEnteredOrExited(*this);
      break;
    default: break;
  }
  return false;  // every event goes on unchanged
}

}  // namespace qel::ui
