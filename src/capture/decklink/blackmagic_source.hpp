// Programme picture and sound from one input of a DeckLink capture card.
//
// start() picks the card the selection names among the input-capable cards
// discovery lists, chooses a display mode it can capture in 10-bit Y'CbCr
// 4:2:2 (the preferred size and rate, progressive before interlaced, else
// the card's first capturable mode) and opens the input bridge with format
// detection and 48 kHz 32-bit audio. Frames and audio blocks wait in two
// small buffers (3 and 32, the oldest dropped when full) until the pipelines
// take them; captureFrame() and nextSamples() wait at most 0.1 s for one.
// Pixel buffers pass through untouched; audio is copied once, out of the
// card's memory.
//
// Threads: start, stop, the two takers, sourceInfo and discovery from any
// caller thread; delivery on the card's capture thread (and with it the
// timecode and HDR callbacks); format changes and capture errors on the
// bridge's control queue (and with them the other two callbacks).
// Callbacks run outside every lock; set them before start().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/base/capture_lock_ranks.hpp"
#include "capture/decklink/blackmagic_device_info.hpp"
#include "capture/decklink/blackmagic_error.hpp"
#include "capture/decklink/blackmagic_input_selection.hpp"
#include "capture/decklink/qel_decklink_discovery.hpp"
#include "capture/decklink/qel_decklink_input_device.hpp"
#include "core/audio_source.hpp"
#include "core/video_source.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace spdlog {
class logger;
}

namespace qel::capture {

class BlackmagicSource final : public core::VideoSource,
                               public core::AudioSource,
                               public QELDeckLinkInputDelegate,
                               public std::enable_shared_from_this<BlackmagicSource> {
 public:
  using Environment = QELDeckLinkInputEnvironment;

  static constexpr std::size_t kVideoBufferCapacity = 3;
  static constexpr std::size_t kAudioBufferCapacity = 32;

  // Touches no hardware. `environment` reaches the discovery and the bridge.
  static std::shared_ptr<BlackmagicSource> create(std::string name, BlackmagicDisplayMode initialDisplayMode,
                                                  BlackmagicInputSelection selection, Environment environment = {});
  ~BlackmagicSource() override;

  // A discovery of the source's own, replacing any earlier one.
  void startDiscovery();
  // The listed cards that have a device identifier, in discovery order.
  std::vector<BlackmagicDeviceInfo> availableDevices();

  std::string name() const override { return name_; }
  // Already running: nothing. Errors as startCapture() reports them.
  std::expected<void, core::SourceError> start() override;
  std::expected<void, BlackmagicError> startCapture();
  void stop() override;
  std::optional<core::CapturedVideoFrame> captureFrame() override;
  std::optional<core::VideoSourceInfo> sourceInfo() const override;
  std::optional<core::CapturedAudioSamples> nextSamples() override;
  std::int64_t sampleRate() const override { return 48000; }
  std::int64_t channelCount() const override;

  std::function<void(const std::string& timecode)> onTimecodeUpdate;
  std::function<void(std::int32_t width, std::int32_t height, double frameRate)> onFormatChange;
  std::function<void(const std::string& colorspace, const std::string& transfer, bool present)> onHDRMetadata;
  std::function<void(const std::string& message)> onCaptureError;

  void inputDeviceDidOutputVideoFrame(QELDeckLinkInputDevice& device,
                                      const std::shared_ptr<QELVideoFrame>& frame) override;
  void inputDeviceDidOutputAudioPacket(QELDeckLinkInputDevice& device, const QELAudioPacket& packet) override;
  void inputDeviceDidDetectFormatChange(QELDeckLinkInputDevice& device, const QELDisplayMode& mode) override;
  void inputDeviceDidEncounterError(QELDeckLinkInputDevice& device, const BridgeError& error) override;

 private:
  struct Token {};

 public:
  BlackmagicSource(Token, std::string name, BlackmagicDisplayMode initialDisplayMode,
                   BlackmagicInputSelection selection, Environment environment);

 private:
  std::optional<QELDisplayMode> chooseMode(QELDeckLinkInputDevice& bridge) const;
  // Under condition_.
  std::shared_ptr<QELDeckLinkInputDevice> detach(const QELDeckLinkInputDevice* expected);
  template <class Entry>
  std::optional<Entry> take(std::deque<Entry>& buffer);

  const std::string name_;
  const std::shared_ptr<spdlog::logger> logger_;
  const Environment environment_;
  std::shared_ptr<QELDeckLinkDiscovery> discovery_;
  const BlackmagicInputSelection selection_;
  const BlackmagicDisplayMode initialDisplayMode_;

  // Taken before condition_; held across the bridge's open and close.
  platform::OrderedMutex lifecycleLock_{lock_rank::kBlackmagicSourceLifecycle, "BlackmagicSource lifecycle"};
  mutable platform::OrderedMutex conditionLock_{lock_rank::kBlackmagicSourceCondition, "BlackmagicSource condition"};
  std::condition_variable_any condition_;
  // Under conditionLock_.
  std::shared_ptr<QELDeckLinkInputDevice> inputDevice_;
  std::deque<core::CapturedVideoFrame> videoFrameBuffer_;
  std::deque<core::CapturedAudioSamples> audioSampleBuffer_;
  std::uint64_t frameCount_ = 0;
  std::int64_t detectedWidth_ = 1920;
  std::int64_t detectedHeight_ = 1080;
  double detectedFrameRate_ = 25.0;
  std::optional<std::int64_t> detectedNativeBitDepth_;
  std::uint32_t detectedPixelFormat_ = 0;
  std::atomic<std::int64_t> channelCount_{2};
};

}  // namespace qel::capture
