/*
 * Merges viewer reports into a record, then derives an encoder configuration and a bitrate ceiling
 * from it. planViewerCapabilityChange needs a record that mergeViewerCapabilities has already
 * narrowed with the same report: the format comes from the record, the bitrate limit and the
 * logged levels from the report alone. Both ways of choosing a format end in
 * viewerFormatConfiguration, which applies the HDR gate and the encoder's validation. Nothing is
 * kept between calls, so the caller must store the record and the ceiling.
 */
#include "services/streamer/viewer_capability_negotiation.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "codecs/encoder/video_encoder.hpp"
#include "services/streamer/hdr_to_sdr_fallback.hpp"
#include "transport/viewer_video_format_capabilities.hpp"

namespace qel::services {
namespace {

using codecs::HardwareVideoFormat;
using codecs::VTSessionError;
using core::BitDepth;
using core::ChromaSubsampling;
using core::VideoCodec;
using core::VideoEncoderConfig;

struct Format {
  VideoCodec codec;
  ChromaSubsampling chroma;
  BitDepth depth;
};

// Needs the enumerators to run from the least to the most chroma; another order would change what
// exactFormat takes for a downgrade.
int chromaRank(ChromaSubsampling chroma) { return static_cast<int>(chroma) + 1; }

// Empty for a codec or chroma text without an enumerator and for a depth other than 8 or 10;
// exactFormat then skips the candidate.
std::optional<Format> formatOf(const HardwareVideoFormat& candidate) {
  const auto codec = platform::fromWire<VideoCodec>(candidate.codec);
  const auto chroma = platform::fromWire<ChromaSubsampling>(candidate.chroma);
  if (!codec || !chroma || (candidate.bitDepth != 8 && candidate.bitDepth != 10)) return std::nullopt;
  return Format{*codec, *chroma, candidate.bitDepth == 10 ? BitDepth::bit10 : BitDepth::bit8};
}

DecodeSupportLevel levelIn(const ViewerCapabilityRecord& record, std::string_view key) {
  const auto it = record.find(std::string(key));
  if (it == record.end()) return DecodeSupportLevel::none;
  return decodeSupportLevel(std::string_view(it->second));
}

// One such key is enough, because a merge writes a key for each candidate, "none" included. A
// record that refuses them all is therefore still decided by exact keys.
bool hasExactFormatKeys(const ViewerCapabilityRecord& record) {
  return std::ranges::any_of(record, [](const auto& entry) { return entry.first.starts_with(kExactFormatKeyPrefix); });
}

VTSessionError refusal(std::string_view text) { return VTSessionError::invalidConfiguration(std::string(text)); }

// Tests the formats from the richest down and returns the first one allowed. A 4:4:4 10-bit HEVC
// target with hevcRext444 "none" and hevcRext422 "hardware" gets 4:2:2 10-bit; with hevcRext422
// only "software" it goes on to the 4:2:0 tests.
std::expected<Format, VTSessionError> profileFormat(const VideoEncoderConfig& config,
                                                    const ViewerCapabilityRecord& record) {
  using enum DecodeSupportLevel;
  const auto h264 = levelIn(record, "h264");
  if (config.codec == VideoCodec::h264) {
    if (h264 == none) return std::unexpected(refusal("viewer cannot decode H.264"));
    return Format{VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8};
  }
  const auto chroma = config.chromaSubsampling;
  // Range Extensions need a hardware decoder; the others play in software too.
  if (chroma == ChromaSubsampling::yuv444 && levelIn(record, "hevcRext444") == hardware) {
    return Format{VideoCodec::hevc, ChromaSubsampling::yuv444, BitDepth::bit10};
  }
  // Tests for anything but 4:2:0, so a 4:4:4 target that failed the step above is tried as 4:2:2
  // too.
  if (chroma != ChromaSubsampling::yuv420 && levelIn(record, "hevcRext422") == hardware) {
    return Format{VideoCodec::hevc, ChromaSubsampling::yuv422, BitDepth::bit10};
  }
  // An 8-bit target skips this step, so 4:2:0 never gains depth; the two richer formats above are
  // 10-bit whatever depth the target has.
  if (config.bitDepth == BitDepth::bit10 && levelIn(record, "hevcMain10") != none) {
    return Format{VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit10};
  }
  if (levelIn(record, "hevcMain") != none) return Format{VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit8};
  if (h264 != none) return Format{VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8};
  return std::unexpected(refusal("viewer cannot decode the requested profile and has no supported fallback"));
}

std::expected<Format, VTSessionError> exactFormat(const VideoEncoderConfig& config,
                                                  const ViewerCapabilityRecord& record) {
  std::vector<Format> choices;
  for (const auto& candidate : codecs::HardwareVideoFormats::candidates()) {
    const auto format = formatOf(candidate);
    const auto it = record.find(exactFormatKey(candidate));
    // The format must be known to exist before the filters below dereference it. The level is
    // compared exactly, in the lower case that mergeViewerCapabilities writes.
    if (!format || it == record.end() || it->second != "hardware") continue;
    // Chroma may stay or drop but not rise. Depth is not filtered, only ranked, so an 8-bit target
    // can end up with a 10-bit format.
    if (chromaRank(format->chroma) > chromaRank(config.chromaSubsampling)) continue;
    // An H.264 target never moves to HEVC; an HEVC target may fall back to H.264.
    if (format->codec != config.codec && format->codec != VideoCodec::h264) continue;
    choices.push_back(*format);
  }
  if (choices.empty()) return std::unexpected(refusal("viewer has no compatible exact video format"));
  // The target's codec first, then the richest chroma, then the target's
  // depth (chroma detail matters more to a review than the extra bits);
  // among equals the candidates' own order.
  const auto rank = [&](std::size_t i) {
    // The smallest tuple wins: false sorts before true, and the negated chroma rank puts richer
    // chroma first. For an HEVC 4:2:2 8-bit target, HEVC 4:2:2 10-bit beats HEVC 4:2:0 8-bit,
    // since chroma is compared before depth.
    const auto& format = choices[i];
    return std::tuple(format.codec != config.codec, -chromaRank(format.chroma), format.depth != config.bitDepth, i);
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < choices.size(); ++i) {
    if (rank(i) < rank(best)) best = i;
  }
  return choices[best];
}

// The config's codec name and chroma text, as descriptions and keys spell them.
std::string_view codecText(VideoCodec codec) { return platform::toWire(codec); }
std::string_view chromaText(ChromaSubsampling chroma) { return platform::toWire(chroma); }

}  // namespace

DecodeSupportLevel decodeSupportLevel(std::optional<std::string_view> value) {
  if (!value) return DecodeSupportLevel::none;
  std::string lower(*value);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // non-ASCII byte can have as a plain char.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "hardware") return DecodeSupportLevel::hardware;
  if (lower == "software") return DecodeSupportLevel::software;
  return DecodeSupportLevel::none;
}

DecodeSupportLevel decodeSupportLevel(const platform::Json& report, std::string_view key) {
  if (!report.is_object()) return DecodeSupportLevel::none;
  const auto it = report.find(key);
  if (it == report.end() || !it->is_string()) return DecodeSupportLevel::none;
  return decodeSupportLevel(std::string_view(it->get_ref<const std::string&>()));
}

// Writing and looking up a record both go through this spelling, so a change here makes the keys
// of a record already held unreachable.
std::string exactFormatKey(const HardwareVideoFormat& format) {
  return std::string(kExactFormatKeyPrefix) + format.codec + "/" + format.chroma + "/" +
         std::to_string(format.bitDepth);
}

// planViewerCapabilityChange compares these texts to decide whether the format changed, so a
// difference in bitrate alone does not count.
std::string formatDescription(const VideoEncoderConfig& config) {
  return std::string(codecText(config.codec)) + " " + std::string(chromaText(config.chromaSubsampling)) + " " +
         std::to_string(core::rawValue(config.bitDepth)) + "-bit";
}

ViewerCapabilityRecord mergeViewerCapabilities(const std::optional<ViewerCapabilityRecord>& previous,
                                               const platform::Json& report) {
  ViewerCapabilityRecord merged;
  for (const auto key : kViewerProfileCapabilityKeys) {
    auto level = decodeSupportLevel(report, key);
    // std::min works because the levels are declared weakest first. An earlier "software" and a
    // reported "hardware" stay "software", so a later, stronger viewer cannot raise the record.
    if (previous) level = std::min(level, levelIn(*previous, key));
    merged.emplace(std::string(key), std::string(platform::toWire(level)));
  }

  const bool reportsFormats = report.is_object() && report.contains("video_formats");
  // Once the record has exact keys, a report without the list still goes through the loop below,
  // so it cannot return the session to the profile keys.
  if (!reportsFormats && !(previous && hasExactFormatKeys(*previous))) return merged;

  const auto named = transport::ViewerVideoFormatCapabilities::parseFormats(report);
  for (const auto& candidate : codecs::HardwareVideoFormats::candidates()) {
    const auto key = exactFormatKey(candidate);
    bool decodes = std::ranges::find(named, candidate) != named.end();
    if (decodes && previous) {
      const auto earlier = previous->find(key);
      // A key missing from the earlier record counts as a refusal, because the reports before this
      // one did not name that format.
      decodes = earlier != previous->end() && earlier->second == "hardware";
    }
    merged.emplace(key, decodes ? "hardware" : "none");
  }
  return merged;
}

std::expected<VideoEncoderConfig, VTSessionError> adaptToViewerCapabilities(const VideoEncoderConfig& config,
                                                                            const ViewerCapabilityRecord& record,
                                                                            bool allowHDRToSDRFallback) {
  // The two ways are not mixed: when exact keys leave no usable format, the refusal is returned
  // and the profile keys are not tried.
  const auto chosen = hasExactFormatKeys(record) ? exactFormat(config, record) : profileFormat(config, record);
  if (!chosen) return std::unexpected(chosen.error());
  return viewerFormatConfiguration(config, chosen->codec, chosen->chroma, chosen->depth, allowHDRToSDRFallback);
}

std::expected<core::VideoEncoderConfig, codecs::VTSessionError> viewerFormatConfiguration(
    const core::VideoEncoderConfig& config, core::VideoCodec codec, core::ChromaSubsampling chroma,
    core::BitDepth bitDepth, bool allowHDRToSDRFallback) {
  auto changed = config;
  changed.codec = codec;
  changed.chromaSubsampling = chroma;
  changed.bitDepth = bitDepth;
  // The gate sees the new format, not the old one, and validation sees the gate's result, so the
  // configuration returned is the one that was checked.
  auto gated = applyHDRToSDRFallback(changed, allowHDRToSDRFallback);
  if (!gated) return std::unexpected(gated.error());
  if (auto valid = codecs::VideoEncoder::validateConfiguration(*gated); !valid) return std::unexpected(valid.error());
  return gated;
}

std::int64_t viewerBitrateLimit(const platform::Json& report) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> limit;
  // For a report that is not an object both iterators are end(), which skips the parsing and leads
  // to the default.
  const auto it = report.is_object() ? report.find("maxVideoBitrate") : report.end();
  if (it != report.end()) {
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      // Clamped before the cast: a value above the signed range would turn negative and be taken
      // below for no usable limit.
      limit = value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
    } else if (it->is_number_integer()) {
      limit = it->get<std::int64_t>();
    } else if (it->is_number_float()) {
      // Converting a value outside the range (or NaN) to an integer is
      // undefined, so the double is checked before it narrows.
      const double value = std::trunc(it->get<double>());
      // 0x1p63 is one above kMax and exact as a double, while kMax itself is not. A value such as
      // 0.9 truncates to 0 and so gets the default.
      if (std::isfinite(value)) limit = value >= 0x1p63 ? kMax : value < 1 ? 0 : static_cast<std::int64_t>(value);
    }
  }
  // Zero and negative limits get the default, not the floor: a report of 0 gives 60,000,000, a
  // report of 1 gives 500,000.
  if (!limit || *limit < 1) return kDefaultViewerBitrateLimitBps;
  return std::max(*limit, kMinimumViewerBitrateCeilingBps);
}

std::int64_t viewerBitrateCap(const VideoEncoderConfig& adapted, std::int64_t profileMaxBitrateBps,
                              std::int64_t viewerLimitBps) {
  auto cap = std::min(profileMaxBitrateBps, viewerLimitBps);
  // H.264 leaves before the switch, whose limits are for HEVC. With a profile maximum of 80 Mbit/s
  // and a viewer limit of 60, H.264 gets 20, HEVC 4:2:2 gets 45 and HEVC 4:4:4 keeps 60.
  if (adapted.codec == VideoCodec::h264) return std::min<std::int64_t>(cap, 20'000'000);
  switch (adapted.chromaSubsampling) {
    case ChromaSubsampling::yuv420: return std::min<std::int64_t>(cap, 25'000'000);
    case ChromaSubsampling::yuv422: return std::min<std::int64_t>(cap, 45'000'000);
    case ChromaSubsampling::yuv444: return cap;
  }
  return cap;
}

std::string viewerCapabilitiesLogLine(const platform::Json& report, const VideoEncoderConfig& before,
                                      const VideoEncoderConfig& after, std::int64_t capBps) {
  // Paired by index with kViewerProfileCapabilityKeys, so both arrays must change together or
  // levels appear under the wrong label.
  constexpr std::array<std::string_view, 5> labels{"RExt444=", " RExt422=", " Main10=", " Main=", " H264="};
  std::string line = "Viewer caps: ";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    line += labels[i];
    line += platform::toWire(decodeSupportLevel(report, kViewerProfileCapabilityKeys[i]));
  }
  const auto old = formatDescription(before);
  const auto now = formatDescription(after);
  line += old == now ? " -> keep " + old : " -> DOWNGRADE " + old + " -> " + now;
  // Integer division drops the fraction: 45,900,000 is logged as 45Mbps and the 500,000 floor as
  // 0Mbps.
  return line + ", cap=" + std::to_string(capBps / 1'000'000) + "Mbps";
}

std::expected<ViewerCapabilityChange, VTSessionError> planViewerCapabilityChange(const VideoEncoderConfig& running,
                                                                                 const ViewerCapabilityRecord& record,
                                                                                 const platform::Json& report,
                                                                                 std::int64_t profileMaxBitrateBps,
                                                                                 bool allowHDRToSDRFallback) {
  auto adapted = adaptToViewerCapabilities(running, record, allowHDRToSDRFallback);
  if (!adapted) return std::unexpected(adapted.error());
  ViewerCapabilityChange change;
  change.bitrateCapBps = viewerBitrateCap(*adapted, profileMaxBitrateBps, viewerBitrateLimit(report));
  change.formatUnchanged = formatDescription(running) == formatDescription(*adapted);
  change.logLine = viewerCapabilitiesLogLine(report, running, *adapted, change.bitrateCapBps);
  change.reason = "Viewer capability: " + formatDescription(running) + " -> " + formatDescription(*adapted);
  // The move must follow the cap, the comparison and both texts, which still read the adapted
  // configuration.
  change.config = std::move(*adapted);
  // Only lowers the rate: 20 Mbit/s under a cap of 45 stays 20, while 60 becomes 45.
  change.config.bitrate = std::min(change.config.bitrate, change.bitrateCapBps);
  return change;
}

// The first report sets the ceiling; after that, 45 Mbit/s followed by a cap of 60 stays 45.
std::int64_t narrowedReceiverCeiling(std::optional<std::int64_t> previousBps, std::int64_t capBps) {
  return previousBps ? std::min(*previousBps, capBps) : capBps;
}

}  // namespace qel::services
