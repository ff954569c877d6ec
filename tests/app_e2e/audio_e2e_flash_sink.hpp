// The renderer's place in the audio end-to-end checks: the monotonic time
// each flash frame of the programme (every `framesPerFlash`-th frame, by the
// frame number drawn into the picture) reached it, and the pairing of those
// times with the clicks the virtual device played. Given the display's
// refresh target (read during the tick that submits), a flash's time is
// that of the refresh that shows it, not the submit's, a refresh earlier.
//
// Thread note: submit() runs on the display tick's thread; readers take
// copies under the sink's mutex.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/support/frame_sink_renderer.hpp"
#include "platform/runtime/clocks.hpp"
#include "support/video_material.hpp"

namespace qel::app {

class AudioE2EFlashSink final : public test::FrameSinkRenderer {
 public:
  explicit AudioE2EFlashSink(std::uint32_t framesPerFlash = 30) : framesPerFlash_(framesPerFlash) {}

  std::vector<double> flashSeconds() const {
    const std::lock_guard lock(mutex_);
    return flashes_;
  }
  // Called on the tick's thread at each submit; none when it cannot say.
  using RefreshTarget = std::function<std::optional<double>()>;
  void setRefreshTarget(RefreshTarget target) {
    const std::lock_guard lock(mutex_);
    refreshTarget_ = std::move(target);
  }
  void submit(std::shared_ptr<platform::PixelBuffer> buffer) override {
    const auto now =
        std::chrono::duration<double>(platform::SystemClocks::instance().monotonicNow().time_since_epoch());
    const auto number = test_support::readFrameNumber(*buffer);
    const std::lock_guard lock(mutex_);
    ++submitted_;
    if (number && *number % framesPerFlash_ == 0 && *number != lastFlash_) {
      lastFlash_ = *number;
      const auto seen = refreshTarget_ ? refreshTarget_() : std::nullopt;
      flashes_.push_back(seen.value_or(now.count()));
    }
  }
  std::uint64_t presentedFrameTotal() const override {
    const std::lock_guard lock(mutex_);
    return submitted_;
  }

 private:
  const std::uint32_t framesPerFlash_;
  mutable std::mutex mutex_;
  std::uint64_t submitted_ = 0;
  std::uint32_t lastFlash_ = 0xFFFFFFFF;
  std::vector<double> flashes_;
  RefreshTarget refreshTarget_;
};

// |click - flash| in seconds when the flash nearest the click lies within
// half a second of it (a flash a second: farther ones belong to another).
inline std::optional<double> audioE2EClickFlashOffset(double click, const std::vector<double>& flashes) {
  const auto nearest = std::min_element(flashes.begin(), flashes.end(), [click](double a, double b) {
    return std::fabs(a - click) < std::fabs(b - click);
  });
  if (nearest == flashes.end() || std::fabs(*nearest - click) >= 0.5) return std::nullopt;
  return std::fabs(*nearest - click);
}

// The offsets of the clicks that have a flash to pair with.
inline std::vector<double> audioE2EClickFlashOffsets(const std::vector<double>& clicks,
                                                     const std::vector<double>& flashes) {
  std::vector<double> offsets;
  for (const double click : clicks) {
    if (const auto offset = audioE2EClickFlashOffset(click, flashes)) offsets.push_back(*offset);
  }
  return offsets;
}

}  // namespace qel::app
