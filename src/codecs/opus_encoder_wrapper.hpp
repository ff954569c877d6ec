// Captured PCM to 20 ms Opus packets with media timestamps, on libopus: one
// single-stream encoder for mono and stereo, the multistream surround
// encoder for more channels or for channels kept discrete (family 255).
// Chunks of any length are collected and cut into exact frames; a change of
// channel count rebuilds the encoder; a source clock that jumps back
// re-anchors the timestamps. Also writes the identification header the
// receiving side configures its decoder from.
//
// Thread note: encode() and resetBuffer() are for one caller at a time (the
// sending side's encode loop). The mutex keeps the encoder handle, settings,
// counters and header fields consistent, so statistics(), makeOpusHead(),
// multistreamLayout(), setBitrate(), updateSettings() and close() may come
// from another thread; libopus encodes under it too, so close() never frees
// an encoder mid-packet.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/audio_encoder_statistics.hpp"
#include "core/audio_encoding_error.hpp"
#include "core/audio_encoding_settings.hpp"
#include "core/captured_audio.hpp"
#include "core/captured_audio_samples.hpp"
#include "core/encoded_audio.hpp"
#include "platform/media/media_time.hpp"

struct OpusEncoder;
struct OpusMSEncoder;
namespace spdlog {
class logger;
}

namespace qel::codecs {

struct MultistreamLayout {
  std::int64_t channelMappingFamily = 0;  // 0 single stream, 1 surround, 255 discrete
  std::int64_t streamCount = 1;
  std::int64_t coupledStreamCount = 0;
  std::vector<std::uint8_t> channelMapping{};
  friend bool operator==(const MultistreamLayout&, const MultistreamLayout&) = default;
};

// What one chunk gave: the packets completed, in order, and the error that
// stopped the chunk, if one did. Packets completed before an error are kept,
// so the caller sends them and still learns of the failure.
struct AudioEncodeResult {
  std::vector<core::EncodedAudio> packets{};
  std::optional<core::AudioEncodingError> error{};
};

class OpusEncoderWrapper {
 public:
  static std::expected<std::unique_ptr<OpusEncoderWrapper>, core::AudioEncodingError> create(
      const core::AudioEncodingSettings& settings, bool discreteChannels);
  ~OpusEncoderWrapper();
  OpusEncoderWrapper(const OpusEncoderWrapper&) = delete;
  OpusEncoderWrapper& operator=(const OpusEncoderWrapper&) = delete;

  AudioEncodeResult encode(const core::CapturedAudioSamples& chunk);
  // One packet per call: the oldest packet completed and not handed out yet
  // (by this call or an earlier one), else an empty packet with the input's
  // time. Fails with the chunk's error; packets completed before it wait for
  // the following calls.
  std::expected<core::EncodedAudio, core::AudioEncodingError> encode(const core::CapturedAudio& audio);

  std::vector<std::uint8_t> makeOpusHead() const;
  core::AudioEncoderStatistics statistics() const;
  MultistreamLayout multistreamLayout() const;
  void setBitrate(std::int64_t bitsPerSecond);
  std::expected<void, core::AudioEncodingError> updateSettings(const core::AudioEncodingSettings& settings);
  void resetBuffer();
  void close();

  std::int64_t frameSize() const;
  std::int64_t maxPacketSize() const;
  // Frames waiting for a full packet.
  std::int64_t bufferedFrames() const;
  // Packets encode(CapturedAudio) has yet to hand out.
  std::size_t queuedPackets() const { return queued_.size(); }

  // Tests only: a frame for whose packet number `refuse` answers true
  // fails as libopus's internal error, so a failure can land mid-chunk.
  void refuseFramesForTesting(std::function<bool(std::uint64_t frameNumber)> refuse) {
    refuseFrame_ = std::move(refuse);
  }

 private:
  struct EncoderDeleter {
    void operator()(OpusEncoder* encoder) const;
  };
  struct MultistreamEncoderDeleter {
    void operator()(OpusMSEncoder* encoder) const;
  };

  OpusEncoderWrapper() = default;
  // Caller holds lock_ (or is create()).
  std::expected<void, core::AudioEncodingError> buildEncoderLocked(std::int64_t channelCount);
  void applyControlsLocked(std::int64_t channelCount);
  // libopus's encode on whichever encoder exists; −1 (bad argument) without one.
  int encodeFrame(const float* samples, std::uint8_t* out);

  std::shared_ptr<spdlog::logger> logger_;
  bool discreteChannels_ = false;

  // Guarded by lock_.
  mutable std::mutex lock_;
  std::unique_ptr<OpusEncoder, EncoderDeleter> monoStereoEncoder_;
  std::unique_ptr<OpusMSEncoder, MultistreamEncoderDeleter> multistreamEncoder_;
  core::AudioEncodingSettings settings_{};
  core::AudioEncoderStatistics stats_{};
  std::int64_t frameSize_ = 0;
  std::int64_t maxPacketSize_ = 0;
  std::uint64_t frameNumber_ = 0;
  MultistreamLayout layout_{};
  std::uint16_t preSkipAt48k_ = 0;

  // The encode loop's own: not guarded.
  std::vector<float> pcmBuffer_;  // encoder channel order
  std::int64_t pcmChannels_ = 0;  // channels of the samples in pcmBuffer_
  std::optional<platform::MediaTime> pcmBufferAnchor_;
  std::deque<core::EncodedAudio> queued_;
  std::function<bool(std::uint64_t)> refuseFrame_;
};

}  // namespace qel::codecs
