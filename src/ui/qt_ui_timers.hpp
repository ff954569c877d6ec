// UiTimers in programs: QTimer on the GUI thread, "now" on the continuous clock.
#pragma once

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <map>

#include "ui/core/ui_timers.hpp"

namespace qel::ui {

class QtUiTimers final : public UiTimers {
 public:
  ~QtUiTimers() override;
  platform::ContinuousClock::time_point now() const override;
  UiTimerId singleShot(platform::Duration delay, std::function<void()> callback) override;
  void cancel(UiTimerId id) override;

 private:
  // Each timer is a child of the application, so none outlives it; a timer
  // the application already deleted reads as null here.
  std::map<UiTimerId, QPointer<QTimer>> timers_;
  UiTimerId nextId_ = 1;
};

}  // namespace qel::ui
