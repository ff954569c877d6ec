/*
 * Turns a session's video summary and colour block into the values that go on the wire.
 * wireVideoConfig translates codec, chroma, bit depth and frame rate in that order and stops at
 * the first it cannot carry, so its text names one field even when several are wrong; the rate
 * goes through frameRateFraction. colorMetadataMessage works from the colour block alone and asks
 * hdrMetadata for the HDR part only when the block's configuration is HDR. Nothing is remembered
 * between calls.
 */
#include "services/streamer/stream_description_conversion.hpp"

#include <cmath>
#include <numeric>

#include "platform/data/wire_enum.hpp"
#include "transport/wire/stream_description_enums.hpp"

namespace qel::services {
namespace {

constexpr double kMaxFrameRate = 1'000'000.0;
constexpr double kNTSCTolerance = 0.001;

std::optional<color::HDRMetadata> hdrMetadata(const transport::ColorConfig& block) {
  const auto& max = block.maxMasteringLuminance;
  const auto& min = block.minMasteringLuminance;
  // Written so that NaN fails: the fields are public and may have been set
  // past the block's own rules.
  const bool luminance = max && min && *min >= 0 && *max <= transport::kMaxMasteringLuminance && *min < *max;
  // Mastering primaries alone do not make metadata: without a usable luminance pair or a light
  // level they are dropped too. A light level that is present as 0 still counts as present.
  if (!luminance && !block.maxContentLightLevel && !block.maxFrameAverageLightLevel) return std::nullopt;
  color::HDRMetadata metadata;
  metadata.maxContentLightLevel = block.maxContentLightLevel.value_or(0);
  metadata.maxFrameAverageLightLevel = block.maxFrameAverageLightLevel.value_or(0);
  if (luminance) {
    // The maximum is kept in whole units and the minimum in steps of 0.0001, so 1000 and 0.005
    // become 1000 and 50. The exact code holds the maximum in the fine step as well (10000000),
    // which keeps a fraction the whole number loses.
    metadata.maxDisplayMasteringLuminance = static_cast<std::uint32_t>(std::round(*max));
    metadata.minDisplayMasteringLuminance = static_cast<std::uint32_t>(std::round(*min * 10000));
    metadata.exactMaxLuminanceCode = static_cast<std::uint32_t>(std::round(*max * 10000));
  }
  if (const auto& mastering = block.masteringDisplayPrimaries) {
    metadata.displayPrimaries = mastering->displayPrimaries;
    metadata.masteringWhitePoint = mastering->whitePoint;
  }
  return metadata;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> frameRateFraction(double frameRate) {
  // The negated range also refuses NaN, which fails both comparisons.
  if (!(frameRate > 0 && frameRate <= kMaxFrameRate)) return std::nullopt;
  const double whole = std::round(frameRate);
  // Has to run before the NTSC test: 1 lies within 0.001 of 1000/1001 and would otherwise travel
  // as that fraction.
  if (std::abs(frameRate - whole) < 1e-9 * frameRate) return std::pair{static_cast<std::int64_t>(whole), 1};
  // Multiplying by 1.001 finds the nominal rate: 29.97 gives 29.99997, rounds to 30, and
  // 30000/1001 is 29.97003, close enough to match.
  const double ntsc = std::round(frameRate * 1.001);
  if (ntsc >= 1 && std::abs(frameRate - ntsc * 1000 / 1001) < kNTSCTolerance) {
    return std::pair{static_cast<std::int64_t>(ntsc) * 1000, 1001};
  }
  auto numerator = static_cast<std::int64_t>(std::round(frameRate * 1000));
  // Rates below 0.0005 round to no thousandths at all and would give a zero fraction.
  if (numerator == 0) return std::nullopt;
  std::int64_t denominator = 1000;
  // 12.5 becomes 12500/1000, the divisor is 500, and the result is 25/2.
  const auto divisor = std::gcd(numerator, denominator);
  return std::pair{numerator / divisor, denominator / divisor};
}

std::expected<transport::VideoConfig, std::string> wireVideoConfig(const core::StreamMetadata::VideoMetadata& video,
                                                                   const transport::ColorConfig& block) {
  const auto codec = platform::fromWire<transport::SMVideoCodec>(video.codec);
  if (!codec) return std::unexpected("unknown video codec '" + video.codec + "'");
  const auto chroma = platform::fromWire<transport::ChromaSubsampling>(video.chromaSubsampling);
  if (!chroma) return std::unexpected("unknown chroma subsampling '" + video.chromaSubsampling + "'");
  if (video.bitDepth != 8 && video.bitDepth != 10) {
    return std::unexpected("unsupported bit depth " + std::to_string(video.bitDepth));
  }
  const auto rate = frameRateFraction(video.frameRate);
  if (!rate) return std::unexpected("unsupported frame rate " + std::to_string(video.frameRate));
  transport::VideoConfig wire(*codec, video.width, video.height, rate->first, rate->second, video.bitDepth, *chroma,
                              false, false, video.bitrate, block);
  // Copied as the summary has them; no limits are checked here.
  wire.maxBitrate = video.maxBitrate;
  wire.vbvBufferSize = video.vbvBufferSize;
  wire.keyframeInterval = video.keyframeInterval;
  wire.rateControl = video.rateControl;
  wire.lookaheadFrames = video.lookaheadFrames;
  wire.maxPendingFrames = video.maxPendingFrames;
  wire.maxFrameDelayCount = video.maxFrameDelayCount;
  return wire;
}

color::ColorMetadataMessage colorMetadataMessage(const transport::ColorConfig& block) {
  const auto base = block.colorConfiguration();
  const auto whitePoint =
      block.whitePoint == transport::SMWhitePoint::dci ? color::kDCIWhitePoint : color::WhitePoint::d65;
  // Light levels set on an SDR block say nothing a receiver could use.
  const auto hdr = base.isHDR() ? hdrMetadata(block) : std::nullopt;
  return color::ColorMetadataMessage(color::ColorConfiguration(base.primaries, base.transfer, base.matrix, base.range,
                                                               hdr, whitePoint, block.signalColor));
}

}  // namespace qel::services
