// The viewer watermark's clock: fires once when it starts and then every
// movement interval, each time with the wall-clock date of the firing, so
// the labels move to the next slot's places and the printed minute follows
// the calendar. Nothing happens between firings.
//
// Threads: the GUI thread only (UiTimers run their callbacks there).
#pragma once

#include <functional>
#include <optional>

#include "core/viewer_watermark_policy.hpp"
#include "platform/runtime/clocks.hpp"
#include "ui/core/overlays/viewer_watermark_layout.hpp"
#include "ui/core/ui_timers.hpp"

namespace qel::ui {

class ViewerWatermarkTimeline {
 public:
  // Fires at once (with no timer) when the policy can be enforced; otherwise
  // stays idle for good. `onFire` runs after each later firing's frame is
  // stored (the owner reads the first one when it is built). `timers` and
  // `clocks` outlive the timeline.
  ViewerWatermarkTimeline(core::ViewerWatermarkPolicy policy, UiTimers& timers, const platform::Clocks& clocks,
                          std::function<void()> onFire);
  ~ViewerWatermarkTimeline();
  ViewerWatermarkTimeline(const ViewerWatermarkTimeline&) = delete;
  ViewerWatermarkTimeline& operator=(const ViewerWatermarkTimeline&) = delete;

  const core::ViewerWatermarkPolicy& policy() const { return policy_; }
  // The frame of the last firing; none while the policy cannot be enforced.
  const std::optional<WatermarkFrame>& frame() const { return frame_; }
  std::optional<platform::WallClock::time_point> lastFiring() const { return lastFiring_; }

 private:
  void fire();
  void fireAndTell();

  const core::ViewerWatermarkPolicy policy_;
  UiTimers& timers_;
  const platform::Clocks& clocks_;
  std::function<void()> onFire_;
  std::optional<WatermarkFrame> frame_;
  std::optional<platform::WallClock::time_point> lastFiring_;
  std::optional<UiTimerId> timer_;
};

}  // namespace qel::ui
