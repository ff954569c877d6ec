// Single-shot timers on the GUI thread and "now" on the continuous clock.
// Programs use QtUiTimers (src/ui); tests use ManualUiTimers, on virtual time.
//
// Threads: the GUI thread only; callbacks run on it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/runtime/clocks.hpp"

namespace qel::ui {

using UiTimerId = std::uint64_t;

class UiTimers {
 public:
  virtual ~UiTimers() = default;
  virtual platform::ContinuousClock::time_point now() const = 0;
  // Runs `callback` once, `delay` from now (a negative delay counts as 0).
  virtual UiTimerId singleShot(platform::Duration delay, std::function<void()> callback) = 0;
  // A timer that has run or was cancelled is left alone.
  virtual void cancel(UiTimerId id) = 0;
};

}  // namespace qel::ui
