// A picture source that needs no hardware: one of five still test patterns,
// drawn once at start into a ring of four buffers that captureFrame() then
// hands out in turn, timestamped from its own frame counter.
//
// There is no pacing inside: every call while running returns a frame, and
// the caller decides how often to call. captureFrame() draws nothing and
// allocates nothing, so the source keeps up at any frame rate.
//
// The buffers are the twelve bi-planar Y'CbCr formats ('420v' ... 'xf44');
// the ring of any other format is created but left undrawn. No buffer
// carries colour attachments: tagging is the caller's business.
//
// Threads: no lock. One owner at a time calls start, stop, captureFrame and
// sourceInfo (the capture side of the video pipeline).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/test_signal_pattern.hpp"
#include "core/video_encoder_config.hpp"
#include "core/video_source.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/runtime/clocks.hpp"

namespace spdlog {
class logger;
}

namespace qel::capture {

class TestSignalSource final : public core::VideoSource {
 public:
  using Pattern = TestSignalPattern;

  static constexpr std::size_t ringSize = 4;
  // Error codes of start() besides the buffer layer's own status: the
  // chosen size has no picture for the chosen pattern.
  static constexpr std::int64_t sizeTooSmallCode = -1;

  // Nothing is drawn until start(). `clocks` gives the start's host time
  // and must outlive the source.
  TestSignalSource(Pattern pattern, std::int64_t width, std::int64_t height, double frameRate,
                   platform::FourCharCode pixelFormat,
                   const platform::Clocks& clocks = platform::SystemClocks::instance());
  // The pixel format the encoder configuration asks for.
  TestSignalSource(Pattern pattern, std::int64_t width, std::int64_t height, double frameRate,
                   const core::VideoEncoderConfig& encoderConfig,
                   const platform::Clocks& clocks = platform::SystemClocks::instance());

  // The bi-planar format of a configuration's bit depth, chroma layout and
  // signal range.
  static platform::FourCharCode pixelFormatFor(const core::VideoEncoderConfig& config);

  std::string name() const override;
  // Draws a fresh ring and restarts the counter, whether running or not.
  // On failure nothing changes (a previous ring stays). Errors, domain
  // "TestSignalSource": a buffer that could not be created (code: the
  // buffer layer's status, counted from 1) and a width too narrow for the
  // pattern's bars (sizeTooSmallCode).
  std::expected<void, core::SourceError> start() override;
  // Releases the ring. The frame count keeps its value until the next start.
  void stop() override;

  std::optional<core::CapturedVideoFrame> captureFrame() override;
  std::optional<core::VideoSourceInfo> sourceInfo() const override;

  // frameCount × channelCount interleaved 32-bit float samples, all channels
  // of one frame before the next: sample i of every channel is
  // sin(frequency × 2π / sampleRate × i) × amplitude. Negative counts give
  // no samples.
  static std::vector<std::uint8_t> sineTone(std::int64_t frameCount, double sampleRate, std::int64_t channelCount,
                                            double frequency, float amplitude);

  Pattern pattern() const { return pattern_; }
  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  double frameRate() const { return frameRate_; }
  platform::FourCharCode pixelFormat() const { return pixelFormat_; }
  bool isRunning() const { return running_; }
  std::uint64_t frameCount() const { return frameCount_; }
  std::size_t bufferCount() const { return patternBuffers_.size(); }
  platform::MonotonicClock::time_point startTime() const { return startTime_; }

 private:
  std::expected<std::shared_ptr<platform::PixelBuffer>, core::SourceError> makePatternBuffer() const;

  const platform::Clocks& clocks_;
  const std::shared_ptr<spdlog::logger> logger_;
  const Pattern pattern_;
  const std::int64_t width_;
  const std::int64_t height_;
  const double frameRate_;
  const platform::FourCharCode pixelFormat_;
  bool running_ = false;
  std::uint64_t frameCount_ = 0;
  std::vector<std::shared_ptr<platform::PixelBuffer>> patternBuffers_;
  std::size_t bufferIndex_ = 0;
  platform::MonotonicClock::time_point startTime_{};
  bool loggedFirstFrame_ = false;
};

}  // namespace qel::capture
