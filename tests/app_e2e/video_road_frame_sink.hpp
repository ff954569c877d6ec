// The renderer's place in the end-to-end checks of the video road: records
// the frame number of each submitted picture, when it came, and whether its
// check byte was right. Optionally forwards each picture to the real GPU
// renderer.
//
// Given the display's refresh target (the time the refresh being prepared
// reaches the screen, read during the tick that submits), it also records
// when each picture is seen: a picture is submitted about a refresh ahead of
// that, so sound measured against the submit time would look a refresh late.
//
// Thread note: submit() runs on the display tick's thread; readers take
// copies under the sink's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/support/frame_sink_renderer.hpp"
#include "media/gpu_video_renderer.hpp"
#include "platform/runtime/clocks.hpp"
#include "support/video_material.hpp"

namespace qel::app {

class VideoRoadFrameSink final : public test::FrameSinkRenderer {
 public:
  using Clock = platform::MonotonicClock;

  std::vector<std::optional<std::uint32_t>> shown() const {
    const std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<Clock::time_point> times() const {
    const std::lock_guard lock(mutex_);
    return times_;
  }
  // Pictures whose code was read but whose check byte disagreed with it.
  std::size_t wrongChecks() const {
    const std::lock_guard lock(mutex_);
    return wrongChecks_;
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return shown_.size();
  }
  // Called on the tick's thread at each submit; none when it cannot say.
  using RefreshTarget = std::function<std::optional<double>()>;
  void setRefreshTarget(RefreshTarget target) {
    const std::lock_guard lock(mutex_);
    refreshTarget_ = std::move(target);
  }
  // The monotonic time, in seconds, at which each flash frame (every
  // `framesPerFlash`-th frame of the programme) was first shown: its
  // refresh's target where one was recorded, else its submit time.
  std::vector<double> flashSeconds(std::uint32_t framesPerFlash) const {
    const std::lock_guard lock(mutex_);
    std::vector<double> flashes;
    std::optional<std::uint32_t> last;
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      if (!shown_[i] || *shown_[i] % framesPerFlash != 0 || shown_[i] == last) continue;
      last = shown_[i];
      flashes.push_back(seenAt_[i] ? *seenAt_[i] : std::chrono::duration<double>(times_[i].time_since_epoch()).count());
    }
    return flashes;
  }
  // Each submitted picture also goes to the real GPU renderer.
  void forwardTo(std::shared_ptr<media::GpuVideoRenderer> renderer) {
    const std::lock_guard lock(mutex_);
    gpu_ = std::move(renderer);
  }
  void submit(std::shared_ptr<platform::PixelBuffer> buffer) override {
    const auto now = Clock::now();
    const auto code = test_support::readCheckedFrameNumber(*buffer);
    const std::lock_guard lock(mutex_);
    shown_.push_back(code ? std::optional(code->number) : std::nullopt);
    times_.push_back(now);
    seenAt_.push_back(refreshTarget_ ? refreshTarget_() : std::nullopt);
    if (code && !code->checkRight) ++wrongChecks_;
    if (gpu_) gpu_->submit(std::move(buffer));
  }
  std::uint64_t presentedFrameTotal() const override { return count(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::uint32_t>> shown_;
  std::vector<Clock::time_point> times_;
  std::vector<std::optional<double>> seenAt_;
  RefreshTarget refreshTarget_;
  std::size_t wrongChecks_ = 0;
  std::shared_ptr<media::GpuVideoRenderer> gpu_;
};

// What a run of shown frame numbers says: whether every code was read,
// whether they rose, and how many of the frames between the first and the
// last were shown.
struct VideoRoadShownSummary {
  bool everyCodeRead = true;
  bool strictlyRising = true;
  std::size_t distinct = 0;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  double share() const { return distinct == 0 ? 0 : double(distinct) / double(last - first + 1); }
};

inline VideoRoadShownSummary summariseShownFrames(const std::vector<std::optional<std::uint32_t>>& shown,
                                                  std::size_t from = 0) {
  VideoRoadShownSummary summary;
  std::optional<std::uint32_t> previous;
  for (std::size_t i = from; i < shown.size(); ++i) {
    if (!shown[i]) {
      summary.everyCodeRead = false;
      continue;
    }
    if (previous && *shown[i] <= *previous) summary.strictlyRising = false;
    if (!previous) summary.first = *shown[i];
    previous = shown[i];
    summary.last = *shown[i];
    ++summary.distinct;
  }
  return summary;
}

// The skips in a run of shown frame numbers, as "a->b" words, for a
// failure message.
inline std::string describeShownGaps(const std::vector<std::optional<std::uint32_t>>& shown) {
  std::string gaps;
  for (std::size_t i = 1; i < shown.size(); ++i)
    if (shown[i] && shown[i - 1] && *shown[i] != *shown[i - 1] + 1)
      gaps += std::to_string(*shown[i - 1]) + "->" + std::to_string(*shown[i]) + " ";
  return gaps;
}

}  // namespace qel::app
