#include "ui/meters/meter_repaint_clock.hpp"

#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "ui/qt_ui_timers.hpp"

namespace qel::ui {

namespace {

MeterRepaintClock* installedClock = nullptr;

constexpr double kMaxRefreshHz = 60;

}  // namespace

MeterRepaintClock::MeterRepaintClock(UiTimers& timers, platform::Duration period)
    : timers_(timers), period_(std::max(period, periodForRefreshRate(kMaxRefreshHz))) {}

MeterRepaintClock::~MeterRepaintClock() {
  if (timer_) timers_.cancel(*timer_);
  for (QWidget* widget : widgets_) widget->removeEventFilter(this);
}

MeterRepaintClock& MeterRepaintClock::shared() {
  if (installedClock) return *installedClock;
  // Made once and never destroyed: widgets that outlive main's locals may
  // still leave it as they go.
  static QtUiTimers* timers = new QtUiTimers;
  static MeterRepaintClock* clock = [] {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return new MeterRepaintClock(*timers, periodForRefreshRate(screen ? screen->refreshRate() : kMaxRefreshHz));
  }();
  return *clock;
}

void MeterRepaintClock::installShared(MeterRepaintClock* clock) { installedClock = clock; }

platform::Duration MeterRepaintClock::periodForRefreshRate(double refreshHz) {
  // A screen that reports no rate (or a silly one) gets the fastest we allow.
  const double hz = std::isfinite(refreshHz) && refreshHz >= 1 ? std::min(refreshHz, kMaxRefreshHz) : kMaxRefreshHz;
  return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(1.0 / hz));
}

void MeterRepaintClock::add(QWidget& widget) {
  if (std::find(widgets_.begin(), widgets_.end(), &widget) != widgets_.end()) return;
  widgets_.push_back(&widget);
  widget.installEventFilter(this);
  if (widget.isVisible()) start();
}

void MeterRepaintClock::remove(QWidget& widget) {
  std::erase(widgets_, &widget);
  dirty_.erase(&widget);
  widget.removeEventFilter(this);
}

void MeterRepaintClock::markDirty(QWidget& widget) {
  dirty_.insert(&widget);
  if (widget.isVisible()) start();
}

bool MeterRepaintClock::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) start();
  return QObject::eventFilter(watched, event);
}

bool MeterRepaintClock::anyVisible() const {
  return std::any_of(widgets_.begin(), widgets_.end(), [](const QWidget* widget) { return widget->isVisible(); });
}

void MeterRepaintClock::start() {
  if (timer_) return;
  timer_ = timers_.singleShot(period_, [this] { tick(); });
}

void MeterRepaintClock::tick() {
  timer_.reset();
  // update() rather than repaint(): Qt folds a widget's requests of one turn
  // of the event loop into a single paint.
  for (QWidget* widget : dirty_)
    if (widget->isVisible()) widget->update();
  // A hidden widget paints afresh when it is shown again.
  dirty_.clear();
  if (anyVisible()) start();
}

}  // namespace qel::ui
