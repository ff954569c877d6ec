// Opus packets to 32-bit float interleaved PCM in the player's channel
// order, on libopus: a single-stream decoder for mono and stereo, a
// multistream decoder for surround (3 to 8 channels without a header, any
// count a header describes). Drops the encoder's priming (pre-skip),
// applies the header's output gain and conceals lost packets.
//
// Thread note: the counters and close() take the wrapper's mutex; libopus
// runs outside it. One decode at a time, and never a decode beside close():
// the programme decoder holds its own lock around every call.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "codecs/opus_head.hpp"
#include "core/audio_encoding_error.hpp"
#include "core/captured_audio.hpp"
#include "core/encoded_audio.hpp"

struct OpusDecoder;
struct OpusMSDecoder;
namespace spdlog {
class logger;
}

namespace qel::codecs {

// Why a decoder could not be built.
using OpusDecoderCreationError = std::variant<core::AudioEncodingError, MissingOpusHead>;
// The text the system shows for it.
std::string description(const OpusDecoderCreationError& error);

class OpusDecoderWrapper {
 public:
  struct Statistics {
    std::uint64_t totalFrames = 0;  // packets decoded plus frames concealed
    std::uint64_t totalErrors = 0;  // failed decodes
    friend bool operator==(const Statistics&, const Statistics&) = default;
  };

  // `opusHead` holds the identification header's bytes, when the stream
  // sent one.
  static std::expected<std::unique_ptr<OpusDecoderWrapper>, OpusDecoderCreationError> create(
      std::int64_t sampleRate, std::int64_t channelCount, std::optional<std::span<const std::uint8_t>> opusHead);
  ~OpusDecoderWrapper();
  OpusDecoderWrapper(const OpusDecoderWrapper&) = delete;
  OpusDecoderWrapper& operator=(const OpusDecoderWrapper&) = delete;

  // Reads the packet's audioData, timestamp and frameNumber. With
  // `retainingPriming` no priming frames are dropped by this call.
  std::expected<core::CapturedAudio, core::AudioEncodingError> decode(const core::EncodedAudio& packet,
                                                                      bool retainingPriming = false);
  // One synthesised 20 ms frame standing in for a lost packet.
  std::expected<core::CapturedAudio, core::AudioEncodingError> concealLostPacket();

  Statistics statistics() const;
  void close();

  std::int64_t sampleRate() const { return sampleRate_; }
  std::int64_t channelCount() const { return channelCount_; }
  std::int64_t frameSize() const { return frameSize_; }
  std::int64_t preSkipFrames() const { return preSkipFrames_; }
  bool usesDiscreteMapping() const { return usesDiscreteMapping_; }
  float outputGainLinear() const { return outputGainLinear_; }
  bool isMultistream() const;

 private:
  struct DecoderDeleter {
    void operator()(OpusDecoder* decoder) const;
  };
  struct MultistreamDecoderDeleter {
    void operator()(OpusMSDecoder* decoder) const;
  };

  OpusDecoderWrapper() = default;
  // libopus's decode on whichever handle exists; `data` null conceals.
  int decodeInto(const std::uint8_t* data, std::size_t size, float* out, int frameLimit);
  void finishSamples(std::span<float> samples) const;
  core::CapturedAudio makeOutput(std::span<const float> samples, platform::MediaTime timestamp,
                                 std::uint64_t frameNumber) const;

  // Fixed at construction.
  std::int64_t sampleRate_ = 48000;
  std::int64_t channelCount_ = 0;
  std::shared_ptr<spdlog::logger> logger_;
  std::int64_t frameSize_ = 0;            // 20 ms per channel
  std::int64_t maxDecodedFrameSize_ = 0;  // 120 ms per channel
  std::int64_t preSkipFrames_ = 0;
  bool usesDiscreteMapping_ = false;
  float outputGainLinear_ = 1.0f;

  // Guarded by lock_: the counters, and the handles while close() clears them.
  mutable std::mutex lock_;
  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder_;
  std::unique_ptr<OpusMSDecoder, MultistreamDecoderDeleter> multistreamDecoder_;
  std::int64_t skippedFrames_ = 0;
  std::uint64_t totalFrames_ = 0;
  std::uint64_t totalErrors_ = 0;
};

}  // namespace qel::codecs
