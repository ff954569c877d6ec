/*
 * Decides whether settings and source pictures can go into colour conversion, and words the
 * refusal. validate checks luminances, CDL and LUT in turn and stops at the first failure, so one
 * call reports one problem; an absent CDL or LUT passes. sourceColorIssue does not inspect the
 * picture's colour itself: it reports a text that was attached to the buffer earlier.
 */
#include "color/managed_frame_validation.hpp"

#include <cmath>
#include <utility>

#include "color/video_color_signal.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::color {

namespace {

constexpr std::int64_t kMinimumLUTSize = 2;
constexpr std::int64_t kMaximumLUTSize = 256;

bool usableLuminances(const VideoProcessingSettings& settings) {
  const float white = settings.sdrReferenceWhiteNits;
  const float hlgPeak = settings.hlgDisplayPeakNits;
  return std::isfinite(white) && white > 0 && std::isfinite(hlgPeak) && hlgPeak >= 400 && hlgPeak <= 2000;
}

bool usableCDL(const VideoCDL& cdl) {
  for (int channel = 0; channel < 3; ++channel) {
    const float slope = cdl.slope[channel];
    const float power = cdl.power[channel];
    if (!std::isfinite(slope) || slope < 0) return false;
    if (!std::isfinite(cdl.offset[channel])) return false;
    // A power of 0 would turn every channel into 1, so it is refused, whereas a slope of 0 is
    // allowed.
    if (!std::isfinite(power) || !(power > 0)) return false;
  }
  return std::isfinite(cdl.saturation) && cdl.saturation >= 0;
}

bool usableLUT(const CubeLUT& lut) {
  // The range test comes before the cast to unsigned, where a negative size would become huge. A
  // size of 33 needs 4 × 35937 = 143748 floats.
  if (lut.size < kMinimumLUTSize || lut.size > kMaximumLUTSize) return false;
  // size ≤ 256, so 4 × size³ fits easily.
  const auto entries = static_cast<std::uint64_t>(lut.size);
  if (lut.data.size() != 4 * entries * entries * entries) return false;
  for (int channel = 0; channel < 3; ++channel) {
    const float low = lut.domainMin[channel];
    const float high = lut.domainMax[channel];
    // lookUpCubeLUT divides by high - low, so equal bounds have to be refused along with reversed
    // ones.
    if (!std::isfinite(low) || !std::isfinite(high) || !(low < high)) return false;
  }
  return true;
}

}  // namespace

ManagedVideoProcessingError ManagedVideoProcessingError::unsupportedSource(std::string detail) {
  return {Kind::unsupportedSource, std::move(detail)};
}
ManagedVideoProcessingError ManagedVideoProcessingError::invalidSettings(std::string detail) {
  return {Kind::invalidSettings, std::move(detail)};
}
ManagedVideoProcessingError ManagedVideoProcessingError::processingFailed(std::string detail) {
  return {Kind::processingFailed, std::move(detail)};
}
ManagedVideoProcessingError ManagedVideoProcessingError::hdrHighlightPolicyRequired() {
  return {Kind::hdrHighlightPolicyRequired, {}};
}

std::string ManagedVideoProcessingError::description() const {
  switch (kind) {
    case Kind::unsupportedSource: return "Unsupported source colour: " + detail;
    case Kind::invalidSettings: return "Invalid video processing settings: " + detail;
    case Kind::processingFailed: return "Video colour processing failed: " + detail;
    case Kind::hdrHighlightPolicyRequired: return "HDR to SDR requires an explicit highlight mapping policy";
  }
  // Reached only when kind holds a value outside the enumerators; it is then worded as a
  // processing failure.
  return "Video colour processing failed: " + detail;
}

std::expected<VideoProcessingSettings, ManagedVideoProcessingError> validate(const VideoProcessingSettings& settings) {
  if (!usableLuminances(settings)) {
    return std::unexpected(ManagedVideoProcessingError::invalidSettings(
        "reference white must be positive and HLG display peak must be 400...2000 nits"));
  }
  if (settings.cdl && !usableCDL(*settings.cdl)) {
    return std::unexpected(ManagedVideoProcessingError::invalidSettings(
        "CDL needs finite nonnegative slopes/saturation and positive powers"));
  }
  if (settings.lut && !usableLUT(*settings.lut)) {
    return std::unexpected(ManagedVideoProcessingError::invalidSettings("invalid LUT dimensions, domain or samples"));
  }
  return settings;
}

std::optional<ManagedVideoProcessingError> sourceColorIssue(const platform::PixelBuffer& pixelBuffer) {
  auto issue = pixelBuffer.attachments().text(VideoColorSignal::issueAttachmentKey);
  if (!issue) return std::nullopt;
  // A buffer carrying "NDI declares unsupported range" ends up described as "Unsupported source
  // colour: NDI declares unsupported range; select a supported source override".
  return ManagedVideoProcessingError::unsupportedSource(*issue + "; select a supported source override");
}

}  // namespace qel::color
