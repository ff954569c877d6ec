/*
 * Chains single-shot timers: each firing reads the wall clock once, stores that date and its
 * frame, and arms the next shot.
 */
#include "ui/core/overlays/viewer_watermark_timeline.hpp"

#include <chrono>
#include <utility>

namespace qel::ui {

ViewerWatermarkTimeline::ViewerWatermarkTimeline(core::ViewerWatermarkPolicy policy, UiTimers& timers,
                                                 const platform::Clocks& clocks, std::function<void()> onFire)
    : policy_(std::move(policy)), timers_(timers), clocks_(clocks), onFire_(std::move(onFire)) {
  if (policy_.isEnforceable()) fire();
}

// The pending callback captures `this`, so it must not outlive the object.
ViewerWatermarkTimeline::~ViewerWatermarkTimeline() {
  if (timer_) timers_.cancel(*timer_);
}

void ViewerWatermarkTimeline::fire() {
  const platform::WallClock::time_point now = clocks_.wallNow();
  lastFiring_ = now;
  frame_ = watermarkFrame(policy_, now);
  timer_ =
      timers_.singleShot(std::chrono::seconds(policy_.effectiveMovementIntervalSeconds()), [this] { fireAndTell(); });
}

void ViewerWatermarkTimeline::fireAndTell() {
  // The new frame is stored first, so that onFire_ reads this firing's labels.
  fire();
  if (onFire_) onFire_();
}

}  // namespace qel::ui
