#include "platform/audio/delay_locked_loop.hpp"

#include <algorithm>
#include <cmath>

namespace qel::platform::audio {
namespace {

constexpr double kRestartError = 0.05;
// The loop never believes a device further off its nominal rate than this.
constexpr double kMaxDrift = 0.002;

double loopBandwidth(double lockedSeconds) {
  if (lockedSeconds < 2) return 1.0;
  if (lockedSeconds < 6) return 0.3;
  return 0.1;
}

}  // namespace

DelayLockedLoop::DelayLockedLoop(double nominalRate)
    : nominalRate_(nominalRate > 0 ? nominalRate : 48000), period_(1.0 / nominalRate_) {}

void DelayLockedLoop::update(std::int64_t sample, MonotonicClock::time_point hostTime) {
  const double measured = std::chrono::duration<double>(hostTime - origin_).count();
  const std::int64_t frames = sample - baseSample_;
  if (started_ && frames > 0) {
    const double predicted = baseSeconds_ + static_cast<double>(frames) * period_;
    const double error = measured - predicted;
    if (std::abs(error) <= kRestartError) {
      const double omega = 2 * M_PI * loopBandwidth(lockedSeconds_) * static_cast<double>(frames) * period_;
      const double b = std::sqrt(2.0) * std::min(omega, 0.5);
      const double c = std::min(omega, 0.5) * std::min(omega, 0.5);
      baseSeconds_ = predicted + b * error;
      baseSample_ = sample;
      const double nominal = 1.0 / nominalRate_;
      period_ = std::clamp(period_ + c * error / static_cast<double>(frames), nominal * (1 - kMaxDrift),
                           nominal * (1 + kMaxDrift));
      lockedSeconds_ += static_cast<double>(frames) * period_;
      return;
    }
  }
  if (started_ && frames == 0) return;
  started_ = true;
  origin_ = hostTime;
  baseSample_ = sample;
  baseSeconds_ = 0;
  lockedSeconds_ = 0;
}

MonotonicClock::time_point DelayLockedLoop::hostTime(std::int64_t sample) const {
  const double seconds = baseSeconds_ + static_cast<double>(sample - baseSample_) * period_;
  return origin_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

double DelayLockedLoop::driftPpm() const { return (1.0 / (period_ * nominalRate_) - 1.0) * 1e6; }

}  // namespace qel::platform::audio
