// VideoEncoderConfig: everything that decides how one video stream is
// encoded, and the values the encoder derives from it for its compression
// session (average bitrate, data-rate limit, input pixel format, profile
// level). Old and new configurations are compared to decide whether the
// encoder must be rebuilt, so equality covers every field.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/codec_vocabulary.hpp"
#include "core/encoder_hdr_metadata.hpp"
#include "core/encoder_settings.hpp"
#include "platform/media/four_char_code.hpp"

namespace qel::core {

struct SessionProfile;
struct VideoSourceInfo;

struct VideoEncoderConfig {
  VideoCodec codec = VideoCodec::h264;
  std::int64_t width = 0;             // coded width, pixels
  std::int64_t height = 0;            // coded height, pixels
  double frameRate = 0.0;             // frames per second
  std::int64_t bitrate = 0;           // target, bits per second
  std::int64_t keyframeInterval = 0;  // frames from one keyframe to the next
  BitDepth bitDepth = BitDepth::bit8;
  ChromaSubsampling chromaSubsampling = ChromaSubsampling::yuv420;
  RateControl rateControl = RateControl::cbr;
  EncodingPreset encodingPreset = EncodingPreset::speed;
  EncoderBehaviorMode behaviorMode = EncoderBehaviorMode::lowLatency;
  SignalRange signalRange = SignalRange::video;
  bool allIntra = false;  // every frame a keyframe
  std::int64_t maxPendingFrames = 0;
  std::optional<double> dataRateLimitBurstMultiplier;
  std::optional<double> dataRateLimitWindowSeconds;
  std::optional<double> averageBitrateGain;       // how far a VBR average may exceed the target
  std::optional<std::int64_t> averageBitrateCap;  // bits per second
  VTColorPrimaries colorPrimaries = VTColorPrimaries::bt709;
  VTTransferFunction transferFunction = VTTransferFunction::bt709;
  VTMatrixCoefficients matrixCoefficients = VTMatrixCoefficients::bt709;
  std::optional<EncoderHDRMetadata> hdrMetadata;

  // Every field in declaration order. An all-intra configuration always gets
  // a keyframe interval of 1, whatever interval is passed; later assignments
  // to the fields are not checked.
  static VideoEncoderConfig make(VideoCodec codec, std::int64_t width, std::int64_t height, double frameRate,
                                 std::int64_t bitrate, std::int64_t keyframeInterval, BitDepth bitDepth,
                                 ChromaSubsampling chromaSubsampling, RateControl rateControl,
                                 EncodingPreset encodingPreset, EncoderBehaviorMode behaviorMode,
                                 SignalRange signalRange, bool allIntra, std::int64_t maxPendingFrames,
                                 std::optional<double> dataRateLimitBurstMultiplier,
                                 std::optional<double> dataRateLimitWindowSeconds,
                                 std::optional<double> averageBitrateGain,
                                 std::optional<std::int64_t> averageBitrateCap, VTColorPrimaries colorPrimaries,
                                 VTTransferFunction transferFunction, VTMatrixCoefficients matrixCoefficients,
                                 std::optional<EncoderHDRMetadata> hdrMetadata);

  // The room's video defaults at the source's size and rate (1920x1080 at
  // 25 fps without a source): VBR, quality preset, balanced behaviour, video
  // range, BT.709 tags, no HDR metadata. The profile's colour preset is not
  // consulted: colour follows the source, not the room.
  static VideoEncoderConfig fromProfile(const SessionProfile& profile, const VideoSourceInfo* source = nullptr);

  // Burst allowed above the average inside one data-rate window: 2.0 for VBR,
  // 1.0 otherwise; an explicit positive multiplier is clamped to [1, 4].
  double effectiveDataRateLimitBurstMultiplier() const;

  // Length of the data-rate window in seconds: 0.2, or 1.0 for the
  // fidelity HEVC 10-bit 4:4:4 VBR mastering case; an explicit positive
  // window is clamped to [0.05, 1].
  double effectiveDataRateLimitWindowSeconds() const;

  // The average bitrate to ask of the encoder for `target`: the target
  // (never below 0), raised by the VBR gain (at most 2x) and bounded by the
  // cap. A raised value beyond the int64 range saturates at its maximum.
  std::int64_t averageBitrate(std::int64_t target) const;

  // The average for `bitrate`, or the cap when a raised VBR average is
  // capped above it.
  std::int64_t peakBitrate() const;

  // Bytes the encoder may emit per data-rate window: window x burst x
  // average / 8, rounded; saturates at the ends of the int64 range.
  std::int64_t dataRateLimitBytesPerWindow() const;

  // The bi-planar YCbCr format the encoder is fed ('420v', 'x422', ...).
  platform::FourCharCode pixelFormat() const;

  // Name of the HEVC profile-level constant for this depth and chroma.
  std::string_view hevcProfileLevelName() const;

  VideoColorContract colorContract() const;

  friend bool operator==(const VideoEncoderConfig&, const VideoEncoderConfig&) = default;
};

}  // namespace qel::core
