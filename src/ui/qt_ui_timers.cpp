#include "ui/qt_ui_timers.hpp"

#include <QtCore/QCoreApplication>
#include <algorithm>
#include <chrono>

namespace qel::ui {

QtUiTimers::~QtUiTimers() {
  for (auto& [id, timer] : timers_) delete timer;
}

platform::ContinuousClock::time_point QtUiTimers::now() const {
  return platform::SystemClocks::instance().continuousNow();
}

UiTimerId QtUiTimers::singleShot(platform::Duration delay, std::function<void()> callback) {
  const UiTimerId id = nextId_++;
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  // Whole milliseconds, rounded up so that a timer never fires early; a day at most.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(
      std::clamp(delay, platform::Duration::zero(), platform::Duration(std::chrono::hours(24))));
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, callback = std::move(callback)] {
    // Forget the timer before the callback, which may start or cancel others.
    if (auto it = timers_.find(id); it != timers_.end()) {
      if (it->second) it->second->deleteLater();
      timers_.erase(it);
    }
    if (callback) callback();
  });
  timers_.emplace(id, timer);
  timer->start(static_cast<int>(ms.count()));
  return id;
}

void QtUiTimers::cancel(UiTimerId id) {
  if (auto it = timers_.find(id); it != timers_.end()) {
    delete it->second;
    timers_.erase(it);
  }
}

}  // namespace qel::ui
