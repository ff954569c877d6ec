// Captured PCM to raw AAC LC access units of 1024 frames, on libavcodec's
// native "aac" encoder, and the two-byte AudioSpecificConfig the receiving
// side opens its decoder with. Chunks of any length, sample format and
// channel count are collected and cut into 1024-frame chunks; a change of
// the input's rate or channel count rebuilds the encoder; a source clock
// that jumps back re-anchors the timestamps. AAC without a program config
// element carries at most six channels: wider input is coded as its first
// six. The encoder's priming delay means the first chunks give no packet;
// every packet is stamped with the time of its own first sample.
//
// Thread note: no lock; one caller at a time (the sending side's capture
// thread).
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codecs/opus_encoder_wrapper.hpp"
#include "core/audio_encoder_statistics.hpp"
#include "core/audio_encoding_error.hpp"
#include "core/audio_encoding_settings.hpp"
#include "core/captured_audio_samples.hpp"
#include "core/encoded_audio.hpp"
#include "platform/media/media_time.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
namespace spdlog {
class logger;
}

namespace qel::codecs {

// The name a libavcodec status is logged under: invalid argument
// "ParamErr", unsupported "FormatNotSupported", anything else "?".
std::string_view aacStatusName(int status);

class AACEncoderWrapper {
 public:
  struct Config {
    std::int64_t sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t bitrate = 0;  // bits per second
    friend bool operator==(const Config&, const Config&) = default;
  };
  // Whether the encoder can honour a bitrate at a rate and channel count.
  // libavcodec takes any number and quietly clamps it, so the check is ours.
  using BitrateCheck = std::function<bool(std::int64_t bitrate, std::int64_t sampleRate, std::int64_t channelCount)>;
  // From 8 kbit/s per channel up to the 6144 bits per channel and frame
  // that AAC's bit reservoir allows (6 × rate per channel).
  static bool encoderCanHonour(std::int64_t bitrate, std::int64_t sampleRate, std::int64_t channelCount);

  // `bitrateCheck` replaces encoderCanHonour (tests refuse through it).
  static std::expected<std::unique_ptr<AACEncoderWrapper>, core::AudioEncodingError> create(
      const core::AudioEncodingSettings& settings, BitrateCheck bitrateCheck = {});
  ~AACEncoderWrapper();
  AACEncoderWrapper(const AACEncoderWrapper&) = delete;
  AACEncoderWrapper& operator=(const AACEncoderWrapper&) = delete;

  // The packets completed by the chunk, and the error that stopped it, if
  // any (packets completed before the error are kept).
  AudioEncodeResult encode(const core::CapturedAudioSamples& chunk);
  // Exactly 1024 frames of float PCM in `config().channelCount` channels,
  // whose first sample is at `timestamp`; one packet or, while the encoder
  // primes or after a failure, none. A packet carries the time of its own
  // first sample (from the chunk that sample came in), not the time of the
  // chunk that released it.
  std::expected<std::optional<core::EncodedAudio>, core::AudioEncodingError> encodeChunk(std::span<const float> chunk,
                                                                                         platform::MediaTime timestamp);

  std::vector<std::uint8_t> audioSpecificConfig();
  std::expected<void, core::AudioEncodingError> updateSettings(const core::AudioEncodingSettings& settings);
  core::AudioEncoderStatistics statistics() const;
  void close();

  const Config& config() const { return config_; }
  std::int64_t bufferedFrames() const;

 private:
  struct ContextDeleter {
    void operator()(AVCodecContext* context) const;
  };
  struct FrameDeleter {
    void operator()(AVFrame* frame) const;
  };
  struct PacketDeleter {
    void operator()(AVPacket* packet) const;
  };

  AACEncoderWrapper() = default;
  std::expected<void, core::AudioEncodingError> rebuildConverter();
  void noteFailure(int status);

  std::shared_ptr<spdlog::logger> logger_;
  BitrateCheck bitrateCheck_;
  std::unique_ptr<AVCodecContext, ContextDeleter> context_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_;
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
  Config config_{};
  core::AudioEncodingSettings initialSettings_{};
  std::uint64_t frameNumber_ = 0;
  std::uint64_t totalBytesEncoded_ = 0;
  double totalEncodeTime_ = 0;
  std::uint32_t errorCount_ = 0;
  int lastLoggedErrorStatus_ = 0;
  std::int64_t samplesSent_ = 0;  // presentation counter handed to libavcodec
  // Each chunk in libavcodec's hands: its presentation counter and time.
  std::deque<std::pair<std::int64_t, platform::MediaTime>> chunkTimes_;
  std::vector<float> pcmBuffer_;  // interleaved, config_.channelCount channels, player order
  std::optional<platform::MediaTime> pcmBufferAnchor_;
  std::optional<std::vector<std::uint8_t>> cachedASC_;
};

}  // namespace qel::codecs
