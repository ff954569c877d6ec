// UiTimers in programs: QTimer on the GUI thread, "now" on the continuous clock.
#pragma once

#include <map>

#include "ui/core/ui_timers.hpp"

class QTimer;

namespace qel::ui {

class QtUiTimers final : public UiTimers {
 public:
  ~QtUiTimers() override;
  platform::ContinuousClock::time_point now() const override;
  UiTimerId singleShot(platform::Duration delay, std::function<void()> callback) override;
  void cancel(UiTimerId id) override;

 private:
  std::map<UiTimerId, QTimer*> timers_;
  UiTimerId nextId_ = 1;
};

}  // namespace qel::ui
