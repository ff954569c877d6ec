// The player's handle on one DeckLink output session: it claims its card for
// this output, opens the bridge with connection, colour transform, timecode
// mode and Rec.2020, starts video in the configured mode and opens audio over
// a fallback of channel counts. Afterwards the pipeline schedules frames and
// audio blocks through it; it maps bridge failures onto DeckLinkOutputError,
// counts scheduled and dropped frames, mixes audio to the channels the card
// took, and forwards hardware completions to one handler.
//
// Threads: `lock` (970) serialises every call that touches the session; the
// ownership registry, the bridge's handler slot and the converter nest inside
// it. Completions arrive on the card's thread and take only the completion
// slot's lock (972), which they release before calling the handler, so a
// handler may call straight back in. The slot is shared with the callable on
// the bridge, never the device itself: a completion can therefore never hold
// the last reference and stop the card inside the card's own callback.
// usesRGB10Output and the static helpers take no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capture/base/bridge_error.hpp"
#include "capture/base/capture_lock_ranks.hpp"
#include "capture/decklink/decklink_frame_completion_result.hpp"
#include "capture/decklink/decklink_output_config.hpp"
#include "capture/decklink/decklink_output_error.hpp"
#include "capture/decklink/decklink_timecode_components.hpp"
#include "capture/decklink/output_hdr_metadata.hpp"
#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_display_mode.hpp"
#include "capture/decklink/qel_hdr_metadata.hpp"
#include "capture/decklink_audio_mix.hpp"
#include "platform/data/uuid.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace spdlog {
class logger;
}

namespace qel::capture {

class QELDeckLinkDiscovery;
class QELDeckLinkOutputDevice;

// What a scheduling call says about the frame's colour. Without the Rec.2020
// part the frame carries the output's standing HDR metadata and the card's
// Rec.2020 state stays; with it the frame carries exactly `hdrMetadata` (none
// when absent) and the card's state follows the flag.
struct DeckLinkOutputFrameColor {
  std::optional<bool> rec2020;
  std::optional<OutputHDRMetadata> hdrMetadata;
};

struct DeckLinkOutputStatistics {
  std::uint64_t scheduled = 0;
  std::uint64_t dropped = 0;  // failed to schedule, plus dropped on air
  std::uint64_t late = 0;
  std::uint64_t buffered = 0;

  friend bool operator==(const DeckLinkOutputStatistics&, const DeckLinkOutputStatistics&) = default;
};

// The stream time the card's clock has reached and its frame duration.
struct DeckLinkHardwareTiming {
  platform::MediaTime streamTime;
  platform::MediaTime frameDuration;
};

// An audio call fails with the output's own error, or with the bridge's error
// passed on unchanged (also the partial write: "QELDeckLink" code 13).
using DeckLinkAudioFailure = std::variant<DeckLinkOutputError, BridgeError>;
std::string describe(const DeckLinkAudioFailure& failure);

class DeckLinkOutputDevice final {
 public:
  using CompletionHandler = std::function<void(DeckLinkFrameCompletionResult)>;

  // ("SDI", 1), ("HDMI", 2), ("Optical SDI", 4), ("Component", 8),
  // ("Composite", 16), ("S-Video", 32).
  using OutputConnection = std::pair<std::string_view, std::int64_t>;

  // `device` none: the first card of the process's discovery that answers
  // supportsOutput, chosen at each start.
  DeckLinkOutputDevice(DeckLinkOutputConfig config, std::optional<QELDeckLinkDevice> device);
  ~DeckLinkOutputDevice();
  DeckLinkOutputDevice(const DeckLinkOutputDevice&) = delete;
  DeckLinkOutputDevice& operator=(const DeckLinkOutputDevice&) = delete;

  static std::shared_ptr<DeckLinkOutputDevice> create(DeckLinkOutputConfig config,
                                                      std::optional<QELDeckLinkDevice> device = std::nullopt) {
    return std::make_shared<DeckLinkOutputDevice>(std::move(config), std::move(device));
  }

  // --- static helpers ---
  // The process's cards that answer supportsOutput, in discovery order.
  static std::vector<QELDeckLinkDevice> availableOutputDevices();
  // Empty when the card opens no bridge.
  static std::vector<QELDisplayMode> supportedDisplayModes(const QELDeckLinkDevice& device);
  static std::vector<OutputConnection> outputConnections(const QELDeckLinkDevice& device);
  // The ownership key of the card; a sub-device's key carries its index, so
  // the sub-devices of one card each run an output of their own.
  static std::string deviceKey(const QELDeckLinkDevice& device);
  // The channel counts tried in order when audio opens; formatMismatch when
  // none fits the card's maximum `maximumChannels` (0 or below: unknown).
  static std::expected<std::vector<std::int64_t>, DeckLinkOutputError> candidateChannelCounts(
      const DeckLinkOutputConfig& config, std::int64_t maximumChannels);
  // The bridge's form of `metadata`, with the card's luminance clamps.
  static QELHDRMetadata bridgeMetadata(const OutputHDRMetadata& metadata);
  static QELHDRMetadata bridgeMetadata(std::uint8_t eotf, const std::optional<color::MasteringDisplayInfo>& mastering,
                                       std::optional<std::uint16_t> maxContentLightLevel,
                                       std::optional<std::uint16_t> maxFrameAverageLightLevel);

  // --- session ---
  // Every failure after the claim gives back what was taken: the device
  // stays unclaimed and not running.
  std::expected<void, DeckLinkOutputError> start();
  // Nothing when not running. rec2020Output and the counters stay until the
  // next start.
  void stop();
  bool isRunning() const;

  bool usesRGB10Output() const;
  bool supportsDisplayMode(std::int64_t displayMode, std::int32_t pixelFormat);
  // Whether the running output can take a source's audio: a source without
  // audio (rate or count 0 or below) fits exactly when audio is off.
  bool acceptsAudio(std::int64_t sampleRate, std::int64_t channelCount);
  bool isAudioActive(std::int64_t sampleRate);
  void setHardwareFrameCompletionHandler(CompletionHandler handler);
  std::optional<DeckLinkHardwareTiming> hardwareTiming();
  platform::MediaTime nextVideoFrameTime();
  // Invalid without a bridge or before the card's clock runs.
  platform::MediaTime scheduledStreamTime(std::int32_t timescale);

  // --- video ---
  // True when the card took the frame; false when it was skipped (the same
  // buffer again, a slot already passed, a late frame). A failure counts one
  // dropped frame: queueFull or scheduleFailed.
  std::expected<bool, DeckLinkOutputError> schedule(const std::shared_ptr<platform::PixelBuffer>& pixelBuffer,
                                                    platform::MediaTime timestamp,
                                                    const std::optional<DeckLinkTimecodeComponents>& timecode,
                                                    const DeckLinkOutputFrameColor& color, bool startIfReady);
  std::expected<void, BridgeError> startScheduledPlaybackIfReady();

  // --- audio ---
  std::expected<void, DeckLinkOutputError> flushBufferedAudio();
  void setAudioDelay(double milliseconds);
  // `samples`: interleaved 32-bit floats; `streamTime` in ticks of the audio
  // rate; rate and channels none: the opened ones. A write the card took only
  // in part fails with "QELDeckLink" code 13.
  std::expected<void, DeckLinkAudioFailure> scheduleAudio(std::span<const std::uint8_t> samples,
                                                          std::int64_t frameCount, std::int64_t streamTime,
                                                          std::optional<std::int64_t> sampleRate,
                                                          std::optional<std::int64_t> channelCount);
  // The same with the source's speaker layout; answers the frames written.
  std::expected<std::int64_t, DeckLinkAudioFailure> scheduleAudio(std::span<const std::uint8_t> samples,
                                                                  std::int64_t frameCount, std::int64_t streamTime,
                                                                  std::optional<std::int64_t> sampleRate,
                                                                  std::optional<std::int64_t> channelCount,
                                                                  std::optional<AudioChannelLayoutTag> sourceLayout);

  // --- colour ---
  void setHDRMetadata(const OutputHDRMetadata& metadata);
  void clearHDRMetadata();
  bool setRec2020Output(bool enabled);
  bool supportsHDRMetadata();
  // The last Rec.2020 state the card accepted.
  std::optional<bool> rec2020Output();

  DeckLinkOutputStatistics statistics();

  const DeckLinkOutputConfig& config() const { return config_; }

 private:
  struct CompletionSlot;

  void undoStart();
  void openAudio(const std::vector<std::int64_t>& candidates);
  // The frames the card took; none when nothing was handed over.
  std::expected<std::optional<std::int64_t>, DeckLinkAudioFailure> scheduleAudioLocked(
      std::span<const std::uint8_t> samples, std::int64_t frameCount, std::int64_t streamTime,
      std::optional<std::int64_t> sampleRate, std::optional<std::int64_t> channelCount,
      std::optional<AudioChannelLayoutTag> layout);
  std::expected<std::span<const float>, DeckLinkOutputError> mapChannels(std::span<const float> source,
                                                                         std::int64_t frames,
                                                                         std::int64_t sourceChannels,
                                                                         std::optional<AudioChannelLayoutTag> layout);
  std::expected<void, BridgeError> scheduleOnBridge(const std::shared_ptr<platform::PixelBuffer>& pixelBuffer,
                                                    platform::MediaTime timestamp,
                                                    const std::optional<QELHDRMetadata>& metadata,
                                                    const std::optional<DeckLinkTimecodeComponents>& timecode);

  const std::shared_ptr<spdlog::logger> logger_;
  const DeckLinkOutputConfig config_;
  mutable platform::OrderedMutex lock_{lock_rank::kDeckLinkOutputDevice, "DeckLink output device"};
  bool isRunning_ = false;
  std::int64_t activeAudioSampleRate_ = 0;
  std::int64_t activeAudioChannelCount_ = 0;
  std::optional<DeckLinkAudioMix> audioMix_;
  std::optional<bool> rec2020Output_;
  const std::shared_ptr<CompletionSlot> completion_;
  std::uint64_t scheduledFrameCount_ = 0;
  std::uint64_t droppedFrameCount_ = 0;
  std::shared_ptr<QELDeckLinkOutputDevice> bridgeDevice_;
  std::shared_ptr<QELDeckLinkDiscovery> discovery_;
  const std::optional<QELDeckLinkDevice> explicitDevice_;
  const platform::Uuid outputOwner_;
  std::optional<std::string> claimedDeviceID_;
  bool timecodeRangeLogged_ = false;

  // Scratch for the audio path; they only grow, so a warm output allocates
  // nothing per block.
  std::vector<float> sourceScratch_;
  std::vector<float> mixScratch_;
  std::vector<float> mappedScratch_;
};

}  // namespace qel::capture
