/*
 * Turns a viewer's codec request into an encoder configuration, fits a requested configuration to
 * the merged capability record, and queues the result for a running encoder. Parsing settles on a
 * format the codec has before viewerFormatConfiguration applies it to the running configuration.
 * The later steps take the requested and the adapted configuration side by side: their difference
 * decides the reason text, and queueViewerConfiguration takes the configured average cap from the
 * first and the format from the second.
 */
#include "services/streamer/viewer_configuration_request.hpp"

#include <algorithm>
#include <cctype>

#include "codecs/encoder/video_encoder.hpp"

namespace qel::services {
namespace {

using codecs::VTSessionError;
using core::BitDepth;
using core::ChromaSubsampling;
using core::VideoCodec;
using core::VideoEncoderConfig;

VTSessionError requestRefusal(std::string_view text) { return VTSessionError::invalidConfiguration(std::string(text)); }

// Gives the log line for codec requests its own spelling, "yuv422", where formatDescription writes
// "4:2:2".
std::string_view chromaCaseName(ChromaSubsampling chroma) {
  switch (chroma) {
    case ChromaSubsampling::yuv420: return "yuv420";
    case ChromaSubsampling::yuv422: return "yuv422";
    case ChromaSubsampling::yuv444: return "yuv444";
  }
  return "yuv420";
}

}  // namespace

std::expected<ViewerCodecRequest, VTSessionError> parseViewerCodecRequest(std::string_view codec,
                                                                          std::string_view chroma,
                                                                          std::int64_t bitDepth) {
  std::string lower(codec);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  ViewerCodecRequest request;
  if (lower == "h264") {
    request.codec = VideoCodec::h264;
  } else if (lower == "hevc" || lower == "h265") {
    request.codec = VideoCodec::hevc;
  } else {
    return std::unexpected(requestRefusal("unknown requested codec"));
  }
  // Unlike the codec, the chroma must match exactly and has no colons: "4:2:0" is refused.
  if (chroma == "420") {
    request.chroma = ChromaSubsampling::yuv420;
  } else if (chroma == "422") {
    request.chroma = ChromaSubsampling::yuv422;
  } else if (chroma == "444") {
    request.chroma = ChromaSubsampling::yuv444;
  } else {
    return std::unexpected(requestRefusal("unknown requested chroma"));
  }
  // Checked before the codec adjusts the depth, so an H.264 request for 12 bits is refused
  // although its depth would be overwritten below.
  if (bitDepth != 8 && bitDepth != 10) return std::unexpected(requestRefusal("requested depth must be 8 or 10"));
  request.bitDepth = bitDepth == 10 ? BitDepth::bit10 : BitDepth::bit8;

  // Only these formats exist for each codec (the encoder's candidates).
  if (request.codec == VideoCodec::h264) {
    // Adjusts the request instead of refusing it: H.264 4:4:4 10-bit becomes 4:2:0 8-bit, and HEVC
    // 4:2:2 8-bit becomes 10-bit. Only HEVC 4:2:0 keeps the depth asked for.
    request.chroma = ChromaSubsampling::yuv420;
    request.bitDepth = BitDepth::bit8;
  } else if (request.chroma != ChromaSubsampling::yuv420) {
    request.bitDepth = BitDepth::bit10;
  }
  return request;
}

std::expected<VideoEncoderConfig, VTSessionError> viewerRequestedConfiguration(const VideoEncoderConfig& running,
                                                                               std::string_view codec,
                                                                               std::string_view chroma,
                                                                               std::int64_t bitDepth,
                                                                               bool allowHDRToSDRFallback) {
  const auto request = parseViewerCodecRequest(codec, chroma, bitDepth);
  if (!request) return std::unexpected(request.error());
  // Fields other than codec, chroma and depth start from the running configuration. No capability
  // record is consulted here.
  return viewerFormatConfiguration(running, request->codec, request->chroma, request->bitDepth, allowHDRToSDRFallback);
}

std::string viewerCodecRequestLogLine(const VideoEncoderConfig& requested) {
  return "Applying viewer codec request: " + std::string(platform::toWire(requested.codec)) + " " +
         std::string(chromaCaseName(requested.chromaSubsampling)) + " " +
         std::to_string(core::rawValue(requested.bitDepth)) + "-bit";
}

std::expected<VideoEncoderConfig, VTSessionError> adaptRequestedConfiguration(
    const VideoEncoderConfig& requested, const std::optional<ViewerCapabilityRecord>& record,
    bool allowHDRToSDRFallback) {
  // Validated before the record is looked at, so an invalid request fails with its own error even
  // when a record exists to adapt it to.
  if (auto valid = codecs::VideoEncoder::validateConfiguration(requested); !valid) {
    return std::unexpected(valid.error());
  }
  // Without a record there is nothing to adapt to, so the request comes back unchanged and the HDR
  // flag is not used.
  if (!record) return requested;
  return adaptToViewerCapabilities(requested, *record, allowHDRToSDRFallback);
}

std::optional<std::string> viewerConfigurationReason(const VideoEncoderConfig& requested,
                                                     const VideoEncoderConfig& adapted,
                                                     const std::optional<std::string>& reason) {
  // Compares whole configurations, not just formats, so any adapted field adds the compatibility
  // reason after the caller's own.
  if (adapted == requested) return reason;
  if (!reason) return std::string(kViewerCompatibilityReason);
  return *reason + "; " + std::string(kViewerCompatibilityReason);
}

std::optional<VideoEncoderConfig> queueViewerConfiguration(const SessionBitratePolicy& policy,
                                                           SessionBitratePolicy::State& state,
                                                           const VideoEncoderConfig& requested,
                                                           VideoEncoderConfig adapted, bool running,
                                                           core::EncoderUpdateChannel& channel) {
  // Taken from the request because the adapted cap may be cleared below, and stored before the
  // policy is called with this state. It is kept even when no encoder is running.
  state.configuredAverageBitrateCap = requested.averageBitrateCap;
  // Only HEVC 4:2:0 keeps an average gain and cap. There a set gain makes the policy's effective
  // cap replace the configured one; without a gain the cap stays as it came.
  if (adapted.codec == VideoCodec::h264 || adapted.chromaSubsampling != ChromaSubsampling::yuv420) {
    adapted.averageBitrateGain.reset();
    adapted.averageBitrateCap.reset();
  } else if (adapted.averageBitrateGain) {
    adapted.averageBitrateCap = policy.effectiveAverageBitrateCap(state);
  }
  // An empty result tells the caller that nothing was sent, though the state above has already
  // changed.
  if (!running) return std::nullopt;
  // A viewer change moves the format, not the rate: the encoder keeps the
  // bitrate the policy last gave it.
  if (state.lastEncoderBitrateBps && *state.lastEncoderBitrateBps >= 1) adapted.bitrate = *state.lastEncoderBitrateBps;
  channel.send(core::EncoderUpdate::configure(adapted));
  // Returns the configuration as sent, with the policy's bitrate and average cap, which can differ
  // from the one passed in.
  return adapted;
}

}  // namespace qel::services
