// Reports the pointer idle after 3 s without movement, on the continuous
// clock of UiTimers.
//
// poke() (the pointer moved) costs one clock read and at most one published
// change; it starts a countdown only when none runs. One countdown exists at
// a time: movements during it only move lastMove, and the countdown, when it
// wakes early, re-arms itself from lastMove. markIdle() (the pointer left)
// is idle at once and drops the countdown. Observers are told only when
// isIdle actually changes. A countdown still armed when the timer goes ends
// without touching anything.
//
// Threads: the GUI thread only (the thread of its UiTimers).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/published.hpp"
#include "ui/core/ui_timers.hpp"

namespace qel::ui {

class NativePointerIdleTimer {
 public:
  static constexpr platform::Duration delay = std::chrono::seconds(3);

  explicit NativePointerIdleTimer(UiTimers& timers);
  ~NativePointerIdleTimer();
  NativePointerIdleTimer(const NativePointerIdleTimer&) = delete;
  NativePointerIdleTimer& operator=(const NativePointerIdleTimer&) = delete;

  void poke();
  void markIdle();

  bool isIdle() const { return isIdle_.value(); }
  // Called at once with the current value, then on every change.
  platform::Subscription subscribe(std::function<void(const bool&)> observer) {
    return isIdle_.subscribe(std::move(observer));
  }
  // Called just before each change, while isIdle() still holds the old value.
  platform::Subscription subscribeWillChange(std::function<void()> observer) {
    return isIdle_.subscribeWillChange(std::move(observer));
  }
  platform::ContinuousClock::time_point lastMove() const { return lastMove_; }
  bool counting() const { return task_.has_value(); }

 private:
  void arm();
  void wake();
  void setIdle(bool idle);

  UiTimers& timers_;
  platform::Published<bool> isIdle_{false};
  platform::ContinuousClock::time_point lastMove_;
  std::optional<UiTimerId> task_;
  // The countdown holds this weakly: once the timer is gone it does nothing.
  std::shared_ptr<NativePointerIdleTimer*> self_;
};

}  // namespace qel::ui
