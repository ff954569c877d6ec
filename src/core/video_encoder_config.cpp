/*
 * Assembles encoder settings and derives from them the rates, window size, pixel format and
 * profile name an encoder session needs. fromProfile goes through make, which settles the keyframe
 * interval. The rate methods build on each other: averageBitrate feeds both peakBitrate and
 * dataRateLimitBytesPerWindow, and the latter also multiplies in the effective burst and window.
 * The derived values are computed afresh on each call and nothing is cached, so changing a field
 * takes effect at the next call.
 */
#include "core/video_encoder_config.hpp"

#include <algorithm>
#include <cmath>

#include "core/saturating_round.hpp"
#include "core/session_profile.hpp"
#include "core/video_source_info.hpp"

namespace qel::core {

namespace {

// NaN fails the first comparison and infinity the second, so callers can pass an accepted value to
// std::clamp without a NaN reaching it.
bool isPositiveFinite(double value) { return value > 0.0 && std::isfinite(value); }

// The mastering case (fidelity HEVC 10-bit 4:4:4 VBR) runs at bitrates where
// a short window would clip every large intra frame, so it gets a one-second
// window.
bool isMasteringConfiguration(const VideoEncoderConfig& config) {
  // Every condition must hold; changing just one, such as VBR to CBR, brings the default window
  // back from 1.0 to 0.2 s.
  return config.behaviorMode == EncoderBehaviorMode::fidelity && config.codec == VideoCodec::hevc &&
         config.bitDepth == BitDepth::bit10 && config.chromaSubsampling == ChromaSubsampling::yuv444 &&
         config.rateControl == RateControl::vbr;
}

}  // namespace

VideoEncoderConfig VideoEncoderConfig::make(
    VideoCodec codec, std::int64_t width, std::int64_t height, double frameRate, std::int64_t bitrate,
    std::int64_t keyframeInterval, BitDepth bitDepth, ChromaSubsampling chromaSubsampling, RateControl rateControl,
    EncodingPreset encodingPreset, EncoderBehaviorMode behaviorMode, SignalRange signalRange, bool allIntra,
    std::int64_t maxPendingFrames, std::optional<double> dataRateLimitBurstMultiplier,
    std::optional<double> dataRateLimitWindowSeconds, std::optional<double> averageBitrateGain,
    std::optional<std::int64_t> averageBitrateCap, VTColorPrimaries colorPrimaries, VTTransferFunction transferFunction,
    VTMatrixCoefficients matrixCoefficients, std::optional<EncoderHDRMetadata> hdrMetadata) {
  // Designated initialisers must follow the declaration order of the fields, so a field moved in
  // the header has to move here too.
  return VideoEncoderConfig{
      .codec = codec,
      .width = width,
      .height = height,
      .frameRate = frameRate,
      .bitrate = bitrate,
      .keyframeInterval = allIntra ? 1 : keyframeInterval,
      .bitDepth = bitDepth,
      .chromaSubsampling = chromaSubsampling,
      .rateControl = rateControl,
      .encodingPreset = encodingPreset,
      .behaviorMode = behaviorMode,
      .signalRange = signalRange,
      .allIntra = allIntra,
      .maxPendingFrames = maxPendingFrames,
      .dataRateLimitBurstMultiplier = dataRateLimitBurstMultiplier,
      .dataRateLimitWindowSeconds = dataRateLimitWindowSeconds,
      .averageBitrateGain = averageBitrateGain,
      .averageBitrateCap = averageBitrateCap,
      .colorPrimaries = colorPrimaries,
      .transferFunction = transferFunction,
      .matrixCoefficients = matrixCoefficients,
      .hdrMetadata = hdrMetadata,
  };
}

VideoEncoderConfig VideoEncoderConfig::fromProfile(const SessionProfile& profile, const VideoSourceInfo* source) {
  const VideoProfile& video = profile.video;
  // Only the flag is derived here; the profile's keyframe interval is still passed on, and make
  // replaces it with 1 when the flag is set.
  const bool allIntra = video.defaultGOP == GOPStructure::allIntra;
  return make(video.defaultCodec, source ? source->width : 1920, source ? source->height : 1080,
              source ? source->frameRate : 25.0, video.defaultBitrate, video.defaultKeyframeInterval,
              video.defaultBitDepth, video.defaultChroma, RateControl::vbr, EncodingPreset::quality,
              EncoderBehaviorMode::balanced, SignalRange::video, allIntra, 3, std::nullopt, std::nullopt, std::nullopt,
              std::nullopt, VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709,
              std::nullopt);
}

// An unusable multiplier (zero, negative, NaN or infinite) counts as not set and takes the default
// instead of being clamped. So 0.5 becomes 1.0 and 6.0 becomes 4.0, but infinity under VBR gives
// 2.0.
double VideoEncoderConfig::effectiveDataRateLimitBurstMultiplier() const {
  if (dataRateLimitBurstMultiplier && isPositiveFinite(*dataRateLimitBurstMultiplier)) {
    return std::clamp(*dataRateLimitBurstMultiplier, 1.0, 4.0);
  }
  return rateControl == RateControl::vbr ? 2.0 : 1.0;
}

// Follows the same rule as the burst multiplier: 0.01 is lifted to 0.05 and 3.0 cut to 1.0, while
// zero or NaN selects the default. A usable explicit window also overrides the mastering default.
double VideoEncoderConfig::effectiveDataRateLimitWindowSeconds() const {
  if (dataRateLimitWindowSeconds && isPositiveFinite(*dataRateLimitWindowSeconds)) {
    return std::clamp(*dataRateLimitWindowSeconds, 0.05, 1.0);
  }
  return isMasteringConfiguration(*this) ? 1.0 : 0.2;
}

// The gain counts only under VBR, when finite and above 1.0; otherwise the target is returned and
// the cap is not looked at. A target of 8,000,000 with gain 1.5 gives 12,000,000, or 10,000,000 if
// that is the cap. A gain of 3.0 acts as 2.0.
std::int64_t VideoEncoderConfig::averageBitrate(std::int64_t target) const {
  const std::int64_t clampedTarget = std::max<std::int64_t>(target, 0);
  const bool raised = rateControl == RateControl::vbr && averageBitrateGain && std::isfinite(*averageBitrateGain) &&
                      *averageBitrateGain > 1.0;
  if (!raised) return clampedTarget;
  const std::int64_t average =
      roundedToInt64Saturating(std::min(*averageBitrateGain, 2.0) * static_cast<double>(clampedTarget));
  return averageBitrateCap ? std::min(average, *averageBitrateCap) : average;
}

std::int64_t VideoEncoderConfig::peakBitrate() const {
  const std::int64_t average = averageBitrate(bitrate);
  // Unlike the average, the peak does not ask for a finite gain: an infinite
  // gain leaves the average at the target but still lets the cap be the peak.
  const bool capped = rateControl == RateControl::vbr && averageBitrateGain && *averageBitrateGain > 1.0 &&
                      averageBitrateCap.has_value();
  // With a bitrate of 8,000,000, gain 1.5 and cap 20,000,000, the average is 12,000,000 and the
  // peak 20,000,000. With a cap of 10,000,000 both are 10,000,000.
  return capped ? std::max(average, *averageBitrateCap) : average;
}

std::int64_t VideoEncoderConfig::dataRateLimitBytesPerWindow() const {
  const double average = static_cast<double>(averageBitrate(bitrate));
  // The factor 0.125 turns bits into bytes. An average of 12,000,000, burst 2.0 and window 0.2 s
  // give 3,000,000 bytes per second, hence 600,000 per window.
  const double bytes =
      effectiveDataRateLimitWindowSeconds() * ((effectiveDataRateLimitBurstMultiplier() * average) * 0.125);
  return roundedToInt64Saturating(bytes);
}

platform::FourCharCode VideoEncoderConfig::pixelFormat() const {
  using platform::fourCC;
  const bool full = signalRange == SignalRange::full;
  if (bitDepth == BitDepth::bit10) {
    switch (chromaSubsampling) {
      case ChromaSubsampling::yuv420: return full ? fourCC("xf20") : fourCC("x420");
      case ChromaSubsampling::yuv422: return full ? fourCC("xf22") : fourCC("x422");
      case ChromaSubsampling::yuv444: return full ? fourCC("xf44") : fourCC("x444");
    }
  } else {
    switch (chromaSubsampling) {
      case ChromaSubsampling::yuv420: return full ? fourCC("420f") : fourCC("420v");
      case ChromaSubsampling::yuv422: return full ? fourCC("422f") : fourCC("422v");
      case ChromaSubsampling::yuv444: return full ? fourCC("444f") : fourCC("444v");
    }
  }
  // The switches return for each named chroma value, so this line is reached only by a value
  // outside the enumeration, and then gives 8-bit 4:2:0 whatever the depth.
  return full ? fourCC("420f") : fourCC("420v");
}

std::string_view VideoEncoderConfig::hevcProfileLevelName() const {
  const bool tenBit = bitDepth == BitDepth::bit10;
  switch (chromaSubsampling) {
    case ChromaSubsampling::yuv420: return tenBit ? "HEVC_Main10_AutoLevel" : "HEVC_Main_AutoLevel";
    // 4:2:2 has one name for both depths, so an 8-bit configuration also gets the 10-bit profile
    // here.
    case ChromaSubsampling::yuv422: return "HEVC_Main42210_AutoLevel";
    case ChromaSubsampling::yuv444: return tenBit ? "HEVC_Main44410_AutoLevel" : "HEVC_Main444_AutoLevel";
  }
  return "HEVC_Main_AutoLevel";
}

// signalRange also picks the full or video variant in pixelFormat(), so the contract and the
// buffer format agree on range.
VideoColorContract VideoEncoderConfig::colorContract() const {
  return VideoColorContract{colorPrimaries, transferFunction, matrixCoefficients, signalRange};
}

}  // namespace qel::core
