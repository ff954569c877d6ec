// What a simulated card airs of the development publisher's programme, kept
// as marks only: the stream time of each flash frame that aired on time (a
// flash every `framesPerFlash` frames, by the number burnt into the
// picture) and of each click in its audio (the first loud sample after half
// a second of quiet: the programme's tone stays at 0.1, a click reaches
// 0.8). Nothing of a frame or a block is copied, and at most kMarkLimit
// marks of each kind are kept, so a run of any length holds a few
// kilobytes.
//
// Marks count only while measuring, and only on one card. An output that
// starts again (its stream times going back) drops the marks of the one
// before: flashes and clicks of two outputs share no time base.
//
// Thread note: the simulator calls frameAired and audioAired on its clock's
// thread; everything else takes the same mutex.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/media/pixel_format.hpp"
#include "publish/frame_pattern.hpp"

namespace qel::bench {

class DeckLinkAirMarks final : public platform::decklink::SimulatedAirWatcher {
 public:
  static constexpr std::size_t kMarkLimit = 4096;

  struct Counts {
    std::uint64_t framesAired = 0;
    std::uint64_t framesOnTime = 0;
    std::uint64_t framesNumbered = 0;  // of those on time
    std::uint64_t outputsStarted = 0;  // while measuring, after the first
  };

  DeckLinkAirMarks(std::size_t device, std::uint32_t framesPerFlash) : device_(device), framesPerFlash_(framesPerFlash) {
    flashes_.reserve(kMarkLimit);
    clicks_.reserve(kMarkLimit);
  }

  void startMeasuring() {
    const std::lock_guard lock(mutex_);
    measuring_ = true;
    flashes_.clear();
    clicks_.clear();
    counts_ = {};
  }
  void stopMeasuring() {
    const std::lock_guard lock(mutex_);
    measuring_ = false;
  }

  std::vector<double> flashSeconds() const {
    const std::lock_guard lock(mutex_);
    return flashes_;
  }
  std::vector<double> clickSeconds() const {
    const std::lock_guard lock(mutex_);
    return clicks_;
  }
  Counts counts() const {
    const std::lock_guard lock(mutex_);
    return counts_;
  }

  void frameAired(std::size_t device, const platform::decklink::SimulatedAiredFrame& frame,
                  const Picture& picture) override {
    if (device != device_ || frame.timeScale <= 0) return;
    const double seconds = static_cast<double>(frame.displayTime) / static_cast<double>(frame.timeScale);
    const std::lock_guard lock(mutex_);
    if (seconds < lastFrameSeconds_) restart();
    lastFrameSeconds_ = seconds;
    if (!measuring_) return;
    ++counts_.framesAired;
    // A late frame showed after its time: it says nothing of where the
    // road put it.
    if (frame.result != platform::decklink::kFrameCompleted) return;
    ++counts_.framesOnTime;
    const auto number = frameNumber(picture);
    if (!number) return;
    ++counts_.framesNumbered;
    if (*number % framesPerFlash_ == 0 && flashes_.size() < kMarkLimit) flashes_.push_back(seconds);
  }

  void audioAired(std::size_t device, std::int64_t streamTime, std::uint32_t sampleRate, std::uint32_t channels,
                  std::span<const std::int32_t> samples) override {
    if (device != device_ || sampleRate == 0 || channels == 0) return;
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i + channels <= samples.size(); i += channels) {
      const double at =
          static_cast<double>(streamTime + static_cast<std::int64_t>(i / channels)) / static_cast<double>(sampleRate);
      if (std::abs(static_cast<double>(samples[i])) < 0.5 * 2147483647.0) continue;
      if (at - lastLoud_ > 0.5 && measuring_ && clicks_.size() < kMarkLimit) clicks_.push_back(at);
      lastLoud_ = at;
    }
  }

 private:
  // The burnt-in number with its check byte, read in place from 'v210'
  // rows; none for another format or a number whose check fails.
  static std::optional<std::uint32_t> frameNumber(const Picture& picture) {
    if (picture.pixelFormat != platform::decklink::fourCC("v210") || picture.width < 1 || picture.height < 1)
      return std::nullopt;
    const auto width = static_cast<int>(picture.width);
    const auto height = static_cast<int>(picture.height);
    const auto rowBytes = static_cast<std::size_t>(picture.rowBytes);
    const std::size_t groups = (static_cast<std::size_t>(width) + 5) / 6;
    if (rowBytes < groups * platform::kV210GroupBytes ||
        picture.bytes.size() < rowBytes * static_cast<std::size_t>(height))
      return std::nullopt;
    const auto lumaAt = [&](int x, int y) -> int {
      const auto g = static_cast<std::size_t>(x) / platform::kV210GroupPixels;
      const auto* at = picture.bytes.data() + rowBytes * static_cast<std::size_t>(y) + g * platform::kV210GroupBytes;
      const auto group =
          platform::unpackV210Group(std::span<const std::uint8_t, platform::kV210GroupBytes>(at, platform::kV210GroupBytes));
      return group.y[static_cast<std::size_t>(x) % platform::kV210GroupPixels];
    };
    const auto reading = publish::readCheckedFrameCode(width, height, 10, lumaAt);
    if (!reading || !reading->checkRight()) return std::nullopt;
    return reading->number;
  }

  void restart() {
    if (measuring_) ++counts_.outputsStarted;
    flashes_.clear();
    clicks_.clear();
    lastLoud_ = -10;
  }

  const std::size_t device_;
  const std::uint32_t framesPerFlash_;
  mutable std::mutex mutex_;
  bool measuring_ = false;
  double lastFrameSeconds_ = 0;
  double lastLoud_ = -10;
  std::vector<double> flashes_;
  std::vector<double> clicks_;
  Counts counts_;
};

// |click − flash| in seconds for each click whose nearest flash lies within
// half a second (a flash a second: a farther one belongs to another click).
inline std::vector<double> deckLinkAirOffsets(const std::vector<double>& clicks, const std::vector<double>& flashes) {
  std::vector<double> offsets;
  for (const double click : clicks) {
    const auto nearest = std::ranges::min_element(flashes, {}, [click](double flash) { return std::abs(flash - click); });
    if (nearest != flashes.end() && std::abs(*nearest - click) < 0.5) offsets.push_back(std::abs(*nearest - click));
  }
  return offsets;
}

}  // namespace qel::bench
