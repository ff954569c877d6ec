// Smooths the mapping from a stream's sample count to the host time at which
// each sample reaches the DAC.
//
// Each render callback gives one measurement: the callback's first sample and
// the host time it was computed to reach the DAC. Those measurements carry the
// scheduling jitter of the callback (an ALSA period's worth, at worst); a
// second-order delay-locked loop follows the device's true rate and phase
// underneath, so the mapping it gives moves by microseconds from callback to
// callback while still tracking the device's drift. The loop starts wide
// (1 Hz) to lock quickly and narrows to 0.1 Hz after a few seconds.
//
// Threads: one writer (the render callback); not shared.
#pragma once

#include <cstdint>

#include "platform/runtime/clocks.hpp"

namespace qel::platform::audio {

class DelayLockedLoop {
 public:
  explicit DelayLockedLoop(double nominalRate);

  // Sample `sample` was measured to reach the DAC at `hostTime`. A
  // measurement more than 50 ms off the prediction (a stream restart, an
  // overrun) restarts the loop from it.
  void update(std::int64_t sample, MonotonicClock::time_point hostTime);

  bool started() const { return started_; }
  // The smoothed host time of `sample` (meaningful once started).
  MonotonicClock::time_point hostTime(std::int64_t sample) const;
  double secondsPerFrame() const { return period_; }
  // The device's rate against the nominal one, in parts per million
  // (positive: the device runs fast).
  double driftPpm() const;

 private:
  double nominalRate_;
  bool started_ = false;
  MonotonicClock::time_point origin_{};
  std::int64_t baseSample_ = 0;
  double baseSeconds_ = 0;  // since origin_
  double period_;           // seconds per frame
  double lockedSeconds_ = 0;
};

}  // namespace qel::platform::audio
