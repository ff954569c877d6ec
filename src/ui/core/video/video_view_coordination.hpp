// What a video view's coordinator decides without a display: when the
// owner's layer configuration runs, which draws re-classify the dynamic
// range, and when a classified state is reported.
//
// Threads: the GUI thread only, but for VideoDrawCounter (any thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/media/presentation_layer.hpp"
#include "ui/core/video/video_dynamic_range_presentation_state.hpp"
#include "ui/core/video/video_pixel_format_hint.hpp"

namespace qel::ui {

// The owner's current layer configuration.
struct VideoLayerConfiguration {
  // Names the configuration; none: it runs on every update.
  std::optional<std::string> key;
  VideoPixelFormatHint format = VideoPixelFormatHint::sdr8Bit;
  std::function<void(platform::PresentationLayer&)> apply;
};

class VideoLayerConfigurationRecord {
 public:
  void setConfiguration(std::optional<VideoLayerConfiguration> configuration);
  // Runs the configuration's callback on `layer` unless, without `force`,
  // the configuration has a key and layer, key and format all match the
  // last run. Returns whether the configuration counted as run (also
  // without a callback); false when there is none.
  bool apply(platform::PresentationLayer& layer, bool force);

 private:
  std::optional<VideoLayerConfiguration> configuration_;
  // The layer's identity stands in for a weak reference: identities are
  // never reused, so a new layer never matches an old one.
  std::optional<std::uint64_t> configuredLayer_;
  std::optional<std::string> configuredKey_;
  std::optional<VideoPixelFormatHint> configuredFormat_;
};

// Counts draws; every 30th asks for one classification. The count is
// unsigned and wraps (a signed count's overflow would be undefined). Draws
// come from the frame clock's loop and, during a live resize, from the GUI
// thread, so the count is atomic.
class VideoDrawCounter {
 public:
  static constexpr std::uint64_t kClassifyEvery = 30;
  // Returns whether this draw queues a classification.
  bool countDraw() { return (count_.fetch_add(1, std::memory_order_relaxed) + 1) % kClassifyEvery == 0; }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  void setCountForTesting(std::uint64_t count) { count_.store(count, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Reports a classified state when it differs from the last one; the first
// always reports.
class VideoDynamicRangeReporter {
 public:
  using Callback = std::function<void(VideoDynamicRangePresentationState)>;
  void setCallback(Callback callback) { callback_ = std::move(callback); }
  void setPresentationState(VideoDynamicRangePresentationState state);
  std::optional<VideoDynamicRangePresentationState> lastState() const { return lastState_; }

 private:
  Callback callback_;
  std::optional<VideoDynamicRangePresentationState> lastState_;
};

}  // namespace qel::ui
