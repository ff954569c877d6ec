// Raw AAC access units (no ADTS header, 1024 samples per channel) to 32-bit
// float interleaved PCM in the player's channel order, on libavcodec's
// native AAC decoder. The rate and channel count come from the stream's
// AudioSpecificConfig when it can be read, else from the stream
// description; the decoder is opened with exactly that configuration, and
// its output is mapped onto the player's layout with the tables of
// aac_channel_map.hpp.
//
// Thread note: decode(), close() and statistics() hold the wrapper's mutex,
// so the player's ingest and its teardown may share one wrapper.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/audio_encoding_error.hpp"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
namespace spdlog {
class logger;
}

namespace qel::codecs {

class AACDecoderWrapper {
 public:
  struct Statistics {
    std::uint64_t frameNumber = 0;  // decode calls that reached the decoder
    std::uint64_t totalErrors = 0;  // of those, the ones that gave no audio
    friend bool operator==(const Statistics&, const Statistics&) = default;
  };

  // Rates of 7,350 to 96,000 Hz and 1 to 8 channels (7 excepted: AAC has
  // no configuration for it without a program config element) are
  // accepted; anything else, from the description or the configuration,
  // fails with initializationFailed.
  static std::expected<std::unique_ptr<AACDecoderWrapper>, core::AudioEncodingError> create(
      std::int64_t sampleRate, std::int64_t channelCount,
      std::optional<std::span<const std::uint8_t>> audioSpecificConfig);
  ~AACDecoderWrapper();
  AACDecoderWrapper(const AACDecoderWrapper&) = delete;
  AACDecoderWrapper& operator=(const AACDecoderWrapper&) = delete;

  // The unit's PCM (channelCount() floats per frame), or nothing when it
  // does not decode or the decoder is closed.
  std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> accessUnit);

  Statistics statistics() const;
  void close();

  std::int64_t sampleRate() const { return sampleRate_; }
  std::int64_t channelCount() const { return channelCount_; }

 private:
  struct ContextDeleter {
    void operator()(AVCodecContext* context) const;
  };
  struct PacketDeleter {
    void operator()(AVPacket* packet) const;
  };
  struct FrameDeleter {
    void operator()(AVFrame* frame) const;
  };

  AACDecoderWrapper() = default;
  // Adds the frame's samples, mapped to the player's layout, to `out`;
  // false when the frame is not in the shape the decoder was opened for.
  bool appendFrame(const AVFrame& frame, std::vector<std::uint8_t>& out) const;

  // Fixed at construction.
  std::shared_ptr<spdlog::logger> logger_;
  std::int64_t sampleRate_ = 0;
  std::int64_t channelCount_ = 0;
  int configuration_ = 0;

  // Guarded by lock_.
  mutable std::mutex lock_;
  std::unique_ptr<AVCodecContext, ContextDeleter> context_;
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_;
  std::uint64_t frameNumber_ = 0;
  std::uint64_t totalErrors_ = 0;
};

}  // namespace qel::codecs
