// UiTimers on virtual time: nothing runs until the test advances the clock.
#pragma once

#include <map>
#include <utility>

#include "ui/core/ui_timers.hpp"

namespace qel::ui {

class ManualUiTimers final : public UiTimers {
 public:
  platform::ContinuousClock::time_point now() const override { return now_; }
  UiTimerId singleShot(platform::Duration delay, std::function<void()> callback) override;
  void cancel(UiTimerId id) override;

  // Moves the clock forward by `step`, running each timer that falls due in
  // the order of its deadline (then of its creation), with `now()` at its
  // deadline. Timers that callbacks start run too when they fall due inside
  // the step.
  void advance(platform::Duration step);
  std::size_t pending() const { return timers_.size(); }

 private:
  // Keyed by (deadline, id): the first entry is the next to run.
  using Key = std::pair<platform::ContinuousClock::time_point, UiTimerId>;
  std::map<Key, std::function<void()>> timers_;
  platform::ContinuousClock::time_point now_{};
  UiTimerId nextId_ = 1;
};

}  // namespace qel::ui
