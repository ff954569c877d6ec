// One display captured for the sending side, as a pull source of pictures
// and, when asked, of the machine's sound in the same stream.
//
// The capture service (platform/screen) delivers samples on its own thread
// into a ring of four pictures and a list of at most 32 sound blocks; the
// pipeline's threads take them out with captureFrame() and nextSamples(),
// which wait at most about 0.1 s. When the oldest entry is dropped on
// overflow, a slow consumer always gets the newest material.
//
// HDR: a source created with the HDR request asks the service for its HDR
// preset. Should an HDR stream deliver a signal outside the set this source
// accepts, the source stops taking pictures, remembers that HDR is
// unsupported, and captures SDR from the next start on
// (stoppedForSDRFallback tells the owner to restart it).
//
// Threads: the owner calls start, stop, captureFrame, nextSamples and
// sourceInfo; samples and the stream's stop report arrive on the service's
// thread. Locks, outermost first: lifecycle_ (start and stop, held while
// they talk to the service), then one of captureModeLock_, videoLock_,
// the sound queue's own lock or a value box, never two of those at once. running_ is
// atomic and read without them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "capture/base/capture_locked_box.hpp"
#include "capture/capture_sample_queue.hpp"
#include "core/audio_source.hpp"
#include "core/video_source.hpp"
#include "platform/screen/screen_capture_port.hpp"

namespace spdlog {
class logger;
}

namespace qel::capture {

class ScreenCaptureStreamOutput;

class ScreenCaptureSource final : public core::VideoSource, public core::AudioSource {
 public:
  struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };

  static constexpr std::size_t videoCapacity = 4;
  static constexpr std::size_t maxAudioBuffered = 32;
  // Above this the service's frame interval (one microsecond-based period)
  // stops fitting its 32-bit timescale; no display refreshes that fast.
  static constexpr double maximumFrameRate = 1000;

  // A width or height of 0 or less means no size is asked for; a frame rate
  // of 0 or less means 60. displayID 0, or a display that is not active,
  // means the main display.
  ScreenCaptureSource(std::uint32_t displayID, std::int64_t width, std::int64_t height, std::string colorSpaceName,
                      bool tenBit, bool completeFramesOnly, bool requestHDR, double frameRate,
                      std::shared_ptr<platform::screen::ScreenCapturePort> port = nullptr);
  ~ScreenCaptureSource() override;

  std::string name() const override;
  // start(true).
  std::expected<void, core::SourceError> start() override;
  // Checks the permission (asking for it when `requestPermission`), then
  // starts capture; returns once capture runs or the start failed.
  std::expected<void, core::SourceError> start(bool requestPermission);
  // Runs in full whatever the state: the stream is stopped, the ring and
  // the sound list emptied, and waiting consumers woken.
  void stop() override;

  std::optional<core::CapturedVideoFrame> captureFrame() override;
  std::optional<core::VideoSourceInfo> sourceInfo() const override;
  std::optional<core::CapturedAudioSamples> nextSamples() override;
  // The configured values, not those of delivered blocks.
  std::int64_t sampleRate() const override { return audioSampleRate_; }
  std::int64_t channelCount() const override { return audioChannelCount_; }

  // Set by the owner before start; a change takes effect at the next start.
  void setExcludeSelf(bool value) { excludeSelf_ = value; }
  bool excludeSelf() const { return excludeSelf_; }
  void setCaptureSystemAudio(bool value) { captureSystemAudio_ = value; }
  bool captureSystemAudio() const { return captureSystemAudio_; }
  void setAudioChannelCount(std::int64_t value) { audioChannelCount_ = value; }
  void setAudioSampleRate(std::int64_t value) { audioSampleRate_ = value; }

  std::uint32_t displayID() const { return displayID_; }
  std::optional<Size> targetSize() const { return targetSize_; }
  double targetFrameRate() const { return targetFrameRate_; }

  bool hdrCaptureUnsupported() const;
  // Whether a stop came from the SDR fallback: the owner restarts the
  // source, which then captures SDR.
  bool stoppedForSDRFallback() const;
  // The owner's HDR input colour override cannot apply to SDR capture:
  // one warning for the life of the source.
  void noteHDRInputOverrideIgnored();

  // Told when the service ended the stream with an error and the source
  // halted (not for the SDR fallback, whose stop the owner's restart
  // undoes); on the service's thread, where stopping the source would wait
  // for itself. Set before start.
  void setOnStreamError(std::function<void(const core::SourceError& error)> handler) {
    onStreamError_ = std::move(handler);
  }

  // The service's own end of a stream.
  void streamDidStopWithError(platform::screen::CaptureStream& stream, const platform::screen::StreamError& error);
  // Samples from the service's thread.
  void handleVideoSample(const platform::screen::StreamSample& sample, platform::screen::CaptureStream& stream);
  void handleAudioSample(const platform::screen::StreamSample& sample);

  // Whether an HDR picture's signal is one the sending side can carry.
  static bool isSupportedHDRSignal(const platform::PixelBuffer& picture);

 private:
  struct CaptureMode {
    bool requested = false;
    std::shared_ptr<platform::screen::CaptureStream> stream;  // compared by identity
    bool hdr = false;
    bool hdrUnsupported = false;
    bool overrideNoted = false;
  };

  std::expected<void, core::SourceError> startLocked();
  std::expected<void, core::SourceError> startCapture();
  platform::screen::StreamConfiguration makeStreamConfiguration(std::int64_t width, std::int64_t height, bool hdr);
  Size captureSize(const platform::screen::ContentDisplay& display, const platform::screen::ContentFilter& filter);
  Size targetDisplayPixelSize() const;
  void fallBackToSDR(platform::screen::CaptureStream& stream, const platform::PixelBuffer& picture);
  void stopLocked();
  void releaseStream();
  void wakeConsumers();

  const std::string name_;
  const std::shared_ptr<platform::screen::ScreenCapturePort> port_;
  const std::shared_ptr<spdlog::logger> logger_;
  const std::uint32_t displayID_;
  const std::optional<Size> targetSize_;
  const double targetFrameRate_;
  std::atomic<bool> excludeSelf_{false};
  std::atomic<bool> captureSystemAudio_{false};
  std::atomic<std::int64_t> audioChannelCount_{2};
  std::atomic<std::int64_t> audioSampleRate_{48000};
  const std::string captureColorSpace_;
  const platform::FourCharCode capturePixelFormat_;
  const bool completeFramesOnly_;

  std::mutex lifecycle_;
  std::shared_ptr<platform::screen::CaptureStream> stream_;  // lifecycle_
  std::shared_ptr<ScreenCaptureStreamOutput> streamOutput_;  // lifecycle_
  bool excludeNoted_ = false;                                // lifecycle_
  std::atomic<bool> running_{false};

  std::mutex videoLock_;
  std::condition_variable videoChanged_;
  std::array<std::optional<core::CapturedVideoFrame>, videoCapacity> videoRing_{};
  std::size_t videoHead_ = 0;
  std::size_t videoTail_ = 0;
  std::size_t videoCount_ = 0;
  std::uint64_t frameNumber_ = 0;  // never reset

  CaptureSampleQueue<core::CapturedAudioSamples> audioRing_{maxAudioBuffered};

  mutable std::mutex captureModeLock_;
  CaptureMode captureMode_;

  std::function<void(const core::SourceError&)> onStreamError_;

  CaptureLockedBox<platform::FourCharCode> deliveredPixelFormat_;
  CaptureLockedBox<std::optional<Size>> detectedSize_{std::nullopt};
};

}  // namespace qel::capture
