/*
 * A child widget follows its top-level window through two event filters, one on the window widget
 * and one on its native handle. Entering a window runs movedToWindow(), which drops the old
 * filters, restores the frame and installs the new ones; eventFilter() then turns window events
 * into saved frames, visibility reports and the end of the pop-out. Most visibility reports wait
 * one turn of the event loop, since a filter runs before the event has taken effect. window_ and
 * handle_ are shared by all these steps and become null by themselves when Qt destroys their
 * objects; handle_ may also stay null until the first show.
 */
#include "app/widgets/scopes/scope_window_events.hpp"

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtCore/QStringList>
#include <string>

#include "app/scopes/player_scope_store.hpp"
#include "platform/storage/key_value_store.hpp"

namespace qel::app {

namespace {

constexpr const char* kAutosaveProperty = "qelFrameAutosaveName";
// A saved frame must show at least this much on one screen to be used.
constexpr int kLeastVisibleSide = 50;

// Each screen is judged alone: a frame with 30 columns on one screen and 30 on the next is
// refused, though 60 can be seen. Both sides must reach the limit, so a strip of 400 by 20 is
// refused too.
bool fitsSomeScreen(const QRect& frame) {
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect shown = screen->availableGeometry().intersected(frame);
    if (shown.width() >= kLeastVisibleSide && shown.height() >= kLeastVisibleSide) return true;
  }
  return false;
}

}  // namespace

ScopeWindowEvents::WindowView* ScopeWindowEvents::make(QWidget* parent, PlayerIntents intents,
                                                       std::shared_ptr<platform::KeyValueStore> frames) {
  auto* view = new WindowView(std::move(intents), std::move(frames), parent);
  // With no size and no mouse events, the view neither covers nor blocks the content it sits in.
  view->setGeometry(0, 0, 0, 0);
  view->setAttribute(Qt::WA_TransparentForMouseEvents);
  return view;
}

ScopeWindowEvents::WindowView::WindowView(PlayerIntents intents, std::shared_ptr<platform::KeyValueStore> frames,
                                          QWidget* parent)
    : QWidget(parent), intents_(std::move(intents)), frames_(std::move(frames)) {
  // The override of event() is not reached while the QWidget base is being constructed, so the
  // first move is started by hand. The timer's context is the view, so the call is dropped if the
  // view is destroyed first.
  if (parent != nullptr) QTimer::singleShot(0, this, [this] { movedToWindow(); });
}

ScopeWindowEvents::WindowView::~WindowView() { forgetWindow(); }

// "100 80 640 360" gives a frame; "100 80 640" and "100 80 0 360" give none. A negative x or y is
// accepted, since a screen may lie left of or above the primary one.
std::optional<QRect> ScopeWindowEvents::WindowView::savedFrame(const platform::KeyValueStore& frames) {
  const auto text = frames.getText(kScopesWindowFrameKey);
  if (!text) return std::nullopt;
  const QStringList parts = QString::fromStdString(*text).split(' ', Qt::SkipEmptyParts);
  if (parts.size() != 4) return std::nullopt;
  int values[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    values[i] = parts[i].toInt(&ok);
    if (!ok) return std::nullopt;
  }
  if (values[2] <= 0 || values[3] <= 0) return std::nullopt;
  return QRect(values[0], values[1], values[2], values[3]);
}

bool ScopeWindowEvents::WindowView::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) movedToWindow();
  return QWidget::event(event);
}

void ScopeWindowEvents::WindowView::forgetWindow() {
  // The filters come off while the pointers are still known; otherwise the old window would go on
  // sending its events here.
  if (window_) window_->removeEventFilter(this);
  if (handle_) handle_->removeEventFilter(this);
  window_.clear();
  handle_.clear();
}

void ScopeWindowEvents::WindowView::movedToWindow() {
  forgetWindow();
  // A widget without a parent is its own window(), so without this test an unparented view would
  // watch itself.
  QWidget* top = parentWidget() != nullptr ? window() : nullptr;
  if (top == nullptr) return;
  // The mark sits on the window, so the frame is restored once per window: coming back to the same
  // one does not undo where the user has since put it.
  if (top->property(kAutosaveProperty).toString() != kScopesWindowFrameKey) {
    if (const auto frame = frames_ ? savedFrame(*frames_) : std::nullopt; frame && fitsSomeScreen(*frame)) {
      top->setGeometry(*frame);
    }
    top->setProperty(kAutosaveProperty, QString(kScopesWindowFrameKey));
  }
  window_ = top;
  handle_ = top->windowHandle();
  // By the next turn the view or the window may be gone, or the view may have moved on; the report
  // is then dropped, and a newer window makes its own.
  QTimer::singleShot(0, this, [view = QPointer<WindowView>(this), window = QPointer<QWidget>(top)] {
    if (view && window && view->window_ == window) view->updateVisibility();
  });
  top->installEventFilter(this);
  if (handle_) handle_->installEventFilter(this);
}

void ScopeWindowEvents::WindowView::updateVisibility() {
  if (!window_) return;
  const bool visible = window_->isVisible() && !window_->isMinimized() && handle_ && handle_->isExposed();
  intents_.setPopOutVisible(visible);
}

void ScopeWindowEvents::WindowView::saveFrame() {
  // Minimised and full-screen geometry is not a frame to come back to, so the last ordinary one
  // stays in the store.
  if (!window_ || !frames_ || window_->isMinimized() || window_->isFullScreen()) return;
  const QRect frame = window_->geometry();
  const std::string text = std::to_string(frame.x()) + " " + std::to_string(frame.y()) + " " +
                           std::to_string(frame.width()) + " " + std::to_string(frame.height());
  if (frames_->getText(kScopesWindowFrameKey) != text) (void)frames_->setText(kScopesWindowFrameKey, text);
}

bool ScopeWindowEvents::WindowView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.data()) {
    switch (event->type()) {
      case QEvent::Show:
        // The native window exists from the first show on.
        if (!handle_ && window_->windowHandle() != nullptr) {
          handle_ = window_->windowHandle();
          handle_->installEventFilter(this);
        }
        QTimer::singleShot(0, this, [this] { updateVisibility(); });
        break;
      case QEvent::WindowStateChange:
        updateVisibility();
        // The window manager's map or unmap follows the state change.
        QTimer::singleShot(0, this, [this] { updateVisibility(); });
        break;
      case QEvent::Move:
      case QEvent::Resize:
        // Geometry given to a hidden window, such as a size set before its first show, must not
        // replace the saved frame.
        if (window_->isVisible()) saveFrame();
        break;
      case QEvent::Close:
        saveFrame();
        // Decided on the loop, where the owner is current.
        intents_.performOnScopes([](PlayerScopeStore& scopes) {
          if (scopes.popOutOwner().value()) scopes.endPopOut(false);
        });
        break;
      default: break;
    }
  } else if (watched == handle_.data() && event->type() == QEvent::Expose) {
    // isExposed() is updated after the event is delivered.
    QTimer::singleShot(0, this, [this] { updateVisibility(); });
  }
  // Nothing is consumed: the window still handles each event itself, including Close.
  return false;
}

}  // namespace qel::app
