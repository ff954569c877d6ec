/*
 * Lets one countdown chase the time of the last pointer movement: poke() stamps that time, and
 * wake() either re-arms for what is left or publishes idle.
 */
#include "ui/core/session/native_pointer_idle_timer.hpp"

namespace qel::ui {

NativePointerIdleTimer::NativePointerIdleTimer(UiTimers& timers)
    : timers_(timers), lastMove_(timers.now()), self_(std::make_shared<NativePointerIdleTimer*>(this)) {}

NativePointerIdleTimer::~NativePointerIdleTimer() {
  // Expires the weak handles first, so a wake that still arrives finds nothing to call.
  self_.reset();
  if (task_) timers_.cancel(*task_);
}

void NativePointerIdleTimer::poke() {
  lastMove_ = timers_.now();
  if (isIdle_.value()) setIdle(false);
  // A running countdown sees the new lastMove when it wakes.
  if (task_) return;
  arm();
}

void NativePointerIdleTimer::markIdle() {
  if (task_) timers_.cancel(*task_);
  task_.reset();
  if (!isIdle_.value()) setIdle(true);
}

void NativePointerIdleTimer::arm() {
  std::weak_ptr<NativePointerIdleTimer*> weak = self_;
  // A move 2 s into a countdown makes the wake at 3 s re-arm for 5 - 3 = 2 s.
  task_ = timers_.singleShot(lastMove_ + delay - timers_.now(), [weak] {
    if (auto self = weak.lock()) (*self)->wake();
  });
}

void NativePointerIdleTimer::wake() {
  if (timers_.now() < lastMove_ + delay) {
    arm();  // the pointer moved during the countdown
    return;
  }
  task_.reset();
  setIdle(true);
}

void NativePointerIdleTimer::setIdle(bool idle) { isIdle_.set(idle); }

}  // namespace qel::ui
