/*
 * Maps encoder and output settings to labels, a keyframe distance in frames and a picture size.
 * Each function depends on its arguments alone. The switches have no default case, so the return
 * after each one serves a value outside the enumerators.
 */
#include "core/encoder_settings.hpp"

#include <algorithm>
#include <cmath>

#include "core/saturating_round.hpp"

namespace qel::core {

std::string_view displayName(EncoderBehaviorMode mode) {
  switch (mode) {
    case EncoderBehaviorMode::lowLatency: return "Low Latency";
    case EncoderBehaviorMode::balanced: return "Balanced";
    case EncoderBehaviorMode::fidelity: return "Fidelity";
  }
  return {};
}

std::string_view shortName(EncoderBehaviorMode mode) {
  switch (mode) {
    case EncoderBehaviorMode::lowLatency: return "Latency";
    case EncoderBehaviorMode::balanced: return "Balanced";
    case EncoderBehaviorMode::fidelity: return "Fidelity";
  }
  return {};
}

std::int64_t keyframeInterval(EncoderBehaviorMode mode, double frameRate) {
  // A source that has not reported its rate yet still needs a sane GOP.
  constexpr std::int64_t unknownRateInterval = 50;
  // Written as a negation so that NaN, which fails the comparison, also takes the fallback.
  if (!(frameRate > 0.0 && std::isfinite(frameRate))) return unknownRateInterval;
  // Balanced at 29.97 fps gives 59.94, rounded to 60. Low latency at 0.2 fps gives 0.3, which
  // rounds to 0 and is raised to 1.
  return std::max<std::int64_t>(1, roundedToInt64Saturating(keyframeIntervalSeconds(mode) * frameRate));
}

std::string_view displayName(OutputResolution resolution) { return platform::toWire(resolution); }

OutputDimensions dimensions(OutputResolution resolution, std::int64_t sourceWidth, std::int64_t sourceHeight) {
  switch (resolution) {
    case OutputResolution::sourceNative: return {sourceWidth, sourceHeight};
    case OutputResolution::hd1080p: return {1920, 1080};
    case OutputResolution::dci2k: return {2048, 1080};
    case OutputResolution::uhd: return {3840, 2160};
    case OutputResolution::dci4k: return {4096, 2160};
  }
  return {sourceWidth, sourceHeight};
}

}  // namespace qel::core
