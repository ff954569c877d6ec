/*
 * Builds the colour configuration for playback from a stream's colour block, and a second one for
 * signalling HDR output. make takes primaries, transfer, matrix and range from the block's own
 * conversion and attaches what admittedHDRMetadata lets through. That function checks for PQ, then
 * validates the luminance pair, and without a valid pair falls back to the content light levels.
 * The once flag behind the rejection log is the only state kept between calls.
 */
#include "transport/playback/native_playback_color_configuration.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "color/color_log.hpp"

namespace qel::transport::NativePlaybackColorConfiguration {

namespace {

constexpr double kMaxCode = 4294967295.0;  // 2^32 - 1

// Halves away from zero.
double nearest(double value) { return std::round(value); }

bool withinCode(double code) { return code >= 0 && code <= kMaxCode; }

struct LuminanceCodes {
  std::uint32_t maxWhole;
  std::uint32_t minCode;
  std::uint32_t maxCode;
};

// Every comparison is written so that NaN fails it.
std::optional<LuminanceCodes> acceptedPair(double max, double min) {
  if (!(min >= 0 && max <= kMaxMasteringLuminance && min < max)) return std::nullopt;
  const double maxWhole = nearest(max);
  // Codes count ten-thousandths: a max of 1000 becomes 10000000 and a min of 0.005 becomes 50.
  const double maxCode = nearest(max * 10000);
  const double minCode = nearest(min * 10000);
  // A max of 0.4 rounds to 0 and is refused, while 0.5 rounds to 1 and passes. The upper bound
  // keeps the cast to 32 bits defined.
  if (!(maxWhole >= 1 && maxWhole < 4294967296.0)) return std::nullopt;
  // Compared again after rounding, because distinct inputs can share a code: 1.00001 and 1.00002
  // both become 10000.
  if (!withinCode(maxCode) || !withinCode(minCode) || !(minCode < maxCode)) return std::nullopt;
  return LuminanceCodes{static_cast<std::uint32_t>(maxWhole), static_cast<std::uint32_t>(minCode),
                        static_cast<std::uint32_t>(maxCode)};
}

void logRejectedLuminanceOnce() {
  static std::once_flag once;
  std::call_once(once, [] { color::colorLogger()->error("{}", kRejectedLuminanceMessage); });
}

bool isPQ(const ColorConfig& config) {
  if (config.signalColor) return config.signalColor->transfer == core::VTTransferFunction::pq;
  return config.transferFunction == SMTransferFunction::pq;
}

}  // namespace

std::optional<color::HDRMetadata> admittedHDRMetadata(const ColorConfig& config) {
  if (!isPQ(config)) return std::nullopt;

  std::optional<LuminanceCodes> luminance;
  const auto& max = config.maxMasteringLuminance;
  const auto& min = config.minMasteringLuminance;
  if (max || min) {
    // Half a pair leaves luminance empty and is logged like an invalid one; a block with neither
    // value logs nothing.
    if (max && min) luminance = acceptedPair(*max, *min);
    if (!luminance) logRejectedLuminanceOnce();
  }

  color::HDRMetadata metadata;
  metadata.maxContentLightLevel = config.maxContentLightLevel.value_or(0);
  metadata.maxFrameAverageLightLevel = config.maxFrameAverageLightLevel.value_or(0);
  // Primaries and white point are not copied on this path. An absent light level and an explicit
  // zero count the same, so two zeros mean no metadata.
  if (!luminance) {
    if (metadata.maxContentLightLevel == 0 && metadata.maxFrameAverageLightLevel == 0) return std::nullopt;
    return metadata;
  }
  // The whole-number max loses fractions that the exact code keeps: 1000.5 gives 1001 here and
  // 10005000 there.
  metadata.maxDisplayMasteringLuminance = luminance->maxWhole;
  metadata.minDisplayMasteringLuminance = luminance->minCode;
  metadata.exactMaxLuminanceCode = luminance->maxCode;
  if (const auto& mastering = config.masteringDisplayPrimaries) {
    metadata.displayPrimaries = mastering->displayPrimaries;
    metadata.masteringWhitePoint = mastering->whitePoint;
  }
  return metadata;
}

color::ColorConfiguration make(const ColorConfig& config, NativePlaybackHDRMetadataPolicy) { return make(config); }

color::ColorConfiguration make(const ColorConfig& config) {
  const auto base = config.colorConfiguration();
  const auto whitePoint = config.whitePoint == SMWhitePoint::dci ? color::kDCIWhitePoint : color::WhitePoint::d65;
  // With a contract the constructor derives everything but the metadata
  // from the contract, and keeps the metadata only for an HDR contract.
  return color::ColorConfiguration(base.primaries, base.transfer, base.matrix, base.range, admittedHDRMetadata(config),
                                   whitePoint, config.signalColor);
}

color::ColorConfiguration makeOutputSignalingConfiguration(const color::ColorConfiguration& configuration) {
  if (!configuration.isHDR()) return configuration;
  return color::ColorConfiguration(color::ColorPrimaries::rec2020, configuration.transfer, configuration.matrix,
                                   configuration.range, configuration.hdrMetadata, configuration.whitePoint);
}

}  // namespace qel::transport::NativePlaybackColorConfiguration
