// The streamer's encoder configuration as compression-session properties:
// profile and level, latency behaviour, rate control, keyframe cadence,
// colour description and HDR metadata, and the rate change of a running
// session. Each setter failure is a propertyRejected error with the key and
// the session's status. Logs through "qel.codecs.vt-props".
//
// Thread note: stateless but for the two process-wide overrides, which are
// atomic; the session calls serialise on the session.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "codecs/encoder/vt_session_error.hpp"
#include "codecs/video_compression_session.hpp"
#include "core/video_encoder_config.hpp"

namespace qel::platform {
class VideoFormatDescription;
}  // namespace qel::platform

namespace qel::codecs::VTPropertySet {

using Result = std::expected<void, VTSessionError>;

// The two process-wide overrides of the automatic RealTime and speed rules;
// unset (the default), the rules decide.
std::optional<bool> realTimeOverride();
void setRealTimeOverride(std::optional<bool> value);
std::optional<bool> prioritizeSpeedOverride();
void setPrioritizeSpeedOverride(std::optional<bool> value);

// The five groups below, in this order, stopping at the first error.
Result apply(const core::VideoEncoderConfig& config, VideoCompressionSession& session);

Result applyProfileLevel(const core::VideoEncoderConfig& config, VideoCompressionSession& session);
Result applyLatencyProperties(const core::VideoEncoderConfig& config, VideoCompressionSession& session);
Result applyRateControl(const core::VideoEncoderConfig& config, VideoCompressionSession& session);
Result applyKeyframeProperties(const core::VideoEncoderConfig& config, VideoCompressionSession& session);
Result applyColorProperties(const core::VideoEncoderConfig& config, VideoCompressionSession& session);

// A new bit rate for a running session (quality for "crf"); logs nothing.
Result updateRateControl(std::int64_t bitrate, const core::VideoEncoderConfig& config,
                         VideoCompressionSession& session);

// Sets the maximum frame delay to `requested` (unless the session says it is
// read-only) and reads it back: it must be 0...requested. Errors:
// invalidConfiguration "Encoder cannot verify MaxFrameDelayCount <= R", or
// propertyRejected for any other refusal.
Result setMaxFrameDelay(std::int64_t requested, VideoCompressionSession& session);

// 0 for "low-latency", 2 for "balanced", 4 for "fidelity".
std::int64_t requestedMaxFrameDelay(const core::VideoEncoderConfig& config);

// H.264 4:2:0 of at most 1920 × 1080 pixels.
bool defaultRealTime(const core::VideoEncoderConfig& config);
// 4:2:0 and either low latency, or balanced above 3 × 10^8 pixels a second.
bool defaultPrioritizeSpeed(const core::VideoEncoderConfig& config);
// 0.20 ... 0.85 by the bits per pixel and frame.
float constantQuality(std::int64_t bitrate, std::int64_t width, std::int64_t height, double frameRate);

// [bytes per window, window seconds] for the average rate A.
std::vector<double> dataRateLimits(std::int64_t average, const core::VideoEncoderConfig& config);

struct HDRSEIPayloads {
  std::optional<std::vector<std::uint8_t>> masteringDisplay;   // 24 bytes
  std::optional<std::vector<std::uint8_t>> contentLightLevel;  // 4 bytes
  friend bool operator==(const HDRSEIPayloads&, const HDRSEIPayloads&) = default;
};
// HEVC PQ only: the description's extensions when the colour module accepts
// them, else the configuration's metadata when accepted, else nothing.
HDRSEIPayloads hdrSEIPayloads(const platform::VideoFormatDescription* formatDescription,
                              const core::VideoEncoderConfig& config);
// Green, blue, red and white x, y; maximum luminance × 10000 (saturating);
// minimum luminance as given.
std::array<std::uint8_t, 24> masteringDisplayPayload(const core::EncoderHDRMetadata& metadata);

// "VT rate control: cbr target=10000kbps encoder=10000kbps limit=250000B/0.20s burst=1.00x".
void logRateControl(const core::VideoEncoderConfig& config, const std::vector<double>& limits);

// The colour texts of the session properties.
std::string_view colorPrimariesProperty(core::VTColorPrimaries primaries);
std::string_view transferFunctionProperty(core::VTTransferFunction transfer);
std::string_view yCbCrMatrixProperty(core::VTMatrixCoefficients matrix);

}  // namespace qel::codecs::VTPropertySet
