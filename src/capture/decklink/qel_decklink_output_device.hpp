// The bridge to the output side of one DeckLink card: scheduled playback
// only. Every frame gets a slot on the card's own timeline and is handed
// over ahead of time; the card's clock starts once three frames wait, and
// new frames are refused while six do. Pictures are packed straight into
// reusable card frames (a pool of twelve) by the shared output converter,
// with static HDR metadata and RP188 or VITC timecode attached. Audio goes
// out as timestamped 32-bit samples through a delay line of up to two
// seconds.
//
// Threads: one owner calls everything under its own lock, except the
// completion path. The card reports completions on its own thread:
// recordFrameCompletion() touches the atomic counters and the handler slot
// (its own small lock, never held while calling out), nothing else. The
// counters and the stream time may be read from any thread.
//
// The bridge does not stop playback when it goes; its owner stops it first.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/base/bridge_error.hpp"
#include "capture/base/capture_lock_ranks.hpp"
#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_decklink_output_delegate.hpp"
#include "capture/decklink/qel_display_mode.hpp"
#include "capture/decklink/qel_hdr_metadata.hpp"
#include "platform/decklink/device_port.hpp"
#include "platform/decklink/output_port.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace spdlog {
class logger;
}

namespace qel::capture {

class QELDeckLinkOutputCallback;

// One slot of the output frame pool: the card frame and the metadata items
// it carries (1 transfer code and colourspace, 2 mastering display, 4
// MaxCLL, 8 MaxFALL), so that a frame with HDR items is never reused for a
// frame that would leave them stale.
struct PooledOutputFrame {
  std::shared_ptr<platform::decklink::MutableVideoFrame> frame;
  std::uint8_t hdrFields = 0;
};

class QELDeckLinkOutputDevice final : public std::enable_shared_from_this<QELDeckLinkOutputDevice> {
 public:
  using FrameCompletionHandler = std::function<void(std::uint32_t)>;
  using Result = std::expected<void, BridgeError>;

  // Embedded timecode modes.
  static constexpr std::int32_t kTimecodeOff = 0;
  static constexpr std::int32_t kTimecodeRP188 = 1;
  static constexpr std::int32_t kTimecodeVITC = 2;

  // Metadata item set bits of a pool frame.
  static constexpr std::uint8_t kHDRItemTransfer = 1;
  static constexpr std::uint8_t kHDRItemMasteringDisplay = 2;
  static constexpr std::uint8_t kHDRItemMaxCLL = 4;
  static constexpr std::uint8_t kHDRItemMaxFALL = 8;

  static constexpr std::size_t kPoolSize = 12;
  static constexpr double kMaximumAudioDelayMs = 2000.0;

  // Null when the card has no output or no configuration interface.
  static std::shared_ptr<QELDeckLinkOutputDevice> create(QELDeckLinkDevice device);

  ~QELDeckLinkOutputDevice();
  QELDeckLinkOutputDevice(const QELDeckLinkOutputDevice&) = delete;
  QELDeckLinkOutputDevice& operator=(const QELDeckLinkOutputDevice&) = delete;

  // --- configuration ---
  // In the iterator's order; empty when the card gives no iterator.
  std::vector<QELDisplayMode> getSupportedDisplayModes();
  // `connection` 0: the card's current output connection.
  bool supportsDisplayMode(std::int64_t displayMode, std::uint32_t pixelFormat, std::int64_t connection);
  bool setVideoOutputConnection(std::int64_t connection);
  void setRec709TransformEnabled(bool enabled);
  // kTimecodeOff, kTimecodeRP188 or kTimecodeVITC: the output flags of the
  // next start, and what every scheduled frame carries.
  void setEmbeddedTimecodeMode(std::int32_t mode);
  bool setRec2020OutputEnabled(bool enabled);
  // Switches the SDI 4:4:4 setting off again when this bridge switched it on.
  void restore444SDIOutput();

  // --- video ---
  Result startPlayback(std::int64_t displayMode, std::uint32_t pixelFormat);
  // With the hdrMetadata() property and no timecode.
  Result scheduleVideoFrame(const std::shared_ptr<platform::PixelBuffer>& buffer, platform::MediaTime timestamp);
  // No timecode.
  Result scheduleVideoFrame(const std::shared_ptr<platform::PixelBuffer>& buffer, platform::MediaTime timestamp,
                            const std::optional<QELHDRMetadata>& metadata);
  // Hours below 0: no timecode.
  Result scheduleVideoFrame(const std::shared_ptr<platform::PixelBuffer>& buffer, platform::MediaTime timestamp,
                            const std::optional<QELHDRMetadata>& metadata, std::int32_t hours, std::int32_t minutes,
                            std::int32_t seconds, std::int32_t frames, bool dropFrame);
  // Starts the card's clock once three frames have been scheduled.
  Result startScheduledPlaybackIfReady();
  // 0 when the card cannot say.
  std::uint32_t bufferedVideoFrameCount();
  // The card's stream time at `timescale`; invalid unless the clock runs.
  platform::MediaTime scheduledStreamTime(std::int32_t timescale);
  // The running mode's frame duration; invalid while not playing.
  platform::MediaTime frameDuration() const;
  // The display time of the next slot; invalid while not playing.
  platform::MediaTime nextVideoFrameTime() const;
  void stopPlayback();

  // --- audio ---
  Result enableAudioOutput(std::int32_t sampleRate, std::int32_t channelCount);
  void disableAudioOutput();
  // Non-finite values are ignored; others clamp to 0 ... 2000 ms.
  void setAudioDelayMilliseconds(double milliseconds);
  // `samples` interleaved, at least frameCount × channels of them;
  // `streamTime` in ticks of the sample rate. Answers the frames the card
  // took.
  std::expected<std::uint32_t, BridgeError> scheduleAudioSamples(std::span<const std::int32_t> samples,
                                                                 std::uint32_t frameCount, std::int64_t streamTime);
  // Float samples: non-finite ones become 0, the rest clamp to [-1, 1].
  std::expected<std::uint32_t, BridgeError> scheduleAudioFloatSamples(std::span<const float> samples,
                                                                      std::uint32_t frameCount,
                                                                      std::int64_t streamTime);
  // True when audio is not enabled.
  bool flushBufferedAudio();
  // 0 without audio.
  std::uint32_t bufferedAudioSampleCount();
  std::int32_t maximumAudioChannels();

  // --- completions (the card's thread) ---
  void recordFrameCompletion(std::uint32_t result);
  std::uint32_t lateFrameCount() const { return framesLate_.load(std::memory_order_relaxed); }
  std::uint32_t droppedOnAirFrameCount() const { return framesDroppedOnAir_.load(std::memory_order_relaxed); }
  std::uint32_t completedFrameCount() const { return framesCompletedOnAir_.load(std::memory_order_relaxed); }
  std::uint32_t scheduledVideoFrameCount() const { return totalFramesScheduled_; }

  bool supportsHDRMetadata() const { return supportsHDR_; }
  bool isPlaying() const { return isPlaying_.load(std::memory_order_acquire); }

  // --- properties ---
  const QELDeckLinkDevice& device() const { return device_; }
  std::shared_ptr<QELDeckLinkOutputDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<QELDeckLinkOutputDelegate>& delegate);
  FrameCompletionHandler frameCompletionHandler() const;
  void setFrameCompletionHandler(FrameCompletionHandler handler);
  const std::optional<QELHDRMetadata>& hdrMetadata() const { return hdrMetadata_; }
  void setHdrMetadata(std::optional<QELHDRMetadata> metadata) { hdrMetadata_ = std::move(metadata); }

 private:
  explicit QELDeckLinkOutputDevice(QELDeckLinkDevice device);

  // Start.
  Result require444SDIOutput();
  bool readRunningMode(std::int64_t displayMode);
  void unregisterCallback();

  // Scheduling.
  enum class Slot : std::uint8_t { use, skip };
  Slot frameIndexFor(platform::MediaTime timestamp, std::int64_t& index) const;
  std::shared_ptr<platform::decklink::MutableVideoFrame> dequeuePooledFrame(std::int32_t width, std::int32_t height,
                                                                            std::int32_t rowBytes, std::uint32_t flags,
                                                                            std::uint8_t hdrFields);
  void emptyPool();
  Result writeTimecode(platform::decklink::MutableVideoFrame& frame, std::int32_t hours, std::int32_t minutes,
                       std::int32_t seconds, std::int32_t frames, bool dropFrame);
  Result writeMetadata(platform::decklink::MutableVideoFrame& frame, const platform::PixelBuffer& buffer,
                       const QELHDRMetadata* hdr, std::uint8_t hdrFields);
  void logMetadataFailureOnce(platform::decklink::DeckLinkResult result);
  Result packInto(platform::decklink::MutableVideoFrame& frame, const platform::PixelBuffer& buffer);

  // Audio.
  std::span<const std::int32_t> delayedAudio(std::span<const std::int32_t> samples, std::uint32_t frames);
  void feedDelayHistory(std::span<const std::int32_t> samples);
  std::size_t delaySampleCount() const;

  std::shared_ptr<platform::decklink::Configuration> configuration() const { return deckLinkConfig_; }
  std::int64_t currentOutputConnection() const;

  QELDeckLinkDevice device_;
  std::shared_ptr<platform::decklink::Device> deckLink_;
  std::shared_ptr<platform::decklink::Output> deckLinkOutput_;
  std::shared_ptr<platform::decklink::Configuration> deckLinkConfig_;
  std::shared_ptr<platform::decklink::ProfileAttributes> deckLinkAttributes_;
  std::shared_ptr<QELDeckLinkOutputCallback> callback_;

  std::atomic<bool> isPlaying_{false};
  // Read by stream-time queries from completion handlers.
  std::atomic<bool> playbackStarted_{false};
  bool supportsHDR_ = false;
  bool frameMetadataFailureLogged_ = false;
  bool supportsHighFrameRateTimecode_ = false;
  std::int64_t frameTimescale_ = 0;
  std::int64_t frameDuration_ = 0;
  bool progressiveMode_ = true;
  std::uint32_t pixelFormat_;
  std::int64_t videoOutputConnection_ = 0;
  bool restore444SDIOutput_ = false;
  bool rec709TransformEnabled_ = false;
  std::int32_t timecodeMode_ = kTimecodeOff;
  std::uint32_t totalFramesScheduled_ = 0;
  std::int64_t frameIndex_ = 0;
  std::uint32_t prerollTarget_ = 3;
  std::uint32_t maxQueueDepth_ = 6;
  std::shared_ptr<platform::PixelBuffer> lastScheduledBuffer_;
  std::vector<PooledOutputFrame> framePool_;
  std::size_t framePoolIndex_ = 0;
  std::int32_t poolWidth_ = 0;
  std::int32_t poolHeight_ = 0;
  std::uint32_t poolFormat_ = 0;
  std::atomic<std::uint32_t> framesCompletedOnAir_{0};
  std::atomic<std::uint32_t> framesLate_{0};
  std::atomic<std::uint32_t> framesDroppedOnAir_{0};

  bool audioEnabled_ = false;
  bool audioPrerolling_ = false;
  double audioDelayMs_ = 0;
  std::size_t audioDelayCursor_ = 0;
  std::vector<std::int32_t> audioDelayHistory_;
  std::vector<std::int32_t> audioDelayedBuffer_;
  std::int32_t audioSampleRate_ = 48000;
  std::int32_t audioChannelCount_ = 2;
  std::vector<std::int32_t> audioConvBuffer_;

  // The handler slot: set by the owner, read on the card's thread. A
  // callable copied while another thread replaces it is a data race, so
  // both live behind a lock of their own, copied out and called after it is
  // released.
  mutable platform::OrderedMutex handlerMutex_{lock_rank::kDeckLinkBridgeHandlerSlot, "DeckLink bridge handler slot"};
  std::weak_ptr<QELDeckLinkOutputDelegate> delegate_;                // guarded by handlerMutex_
  std::shared_ptr<const FrameCompletionHandler> completionHandler_;  // guarded by handlerMutex_

  std::optional<QELHDRMetadata> hdrMetadata_;
};

// The bridge's logger ("qel.capture.decklink").
const std::shared_ptr<spdlog::logger>& deckLinkBridgeLogger();

}  // namespace qel::capture
