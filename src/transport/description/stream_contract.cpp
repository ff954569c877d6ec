/*
 * Compares a stream description with two things: the media policy it carries, and the parameters
 * of an actual stream. The policy check collects texts and goes on after each broken rule. The
 * stream comparison reduces both sides to small codes and 32-bit numbers for a shared core
 * function, then decides again, on the full 64-bit values, whichever bits the narrowing could have
 * falsified. The profile label uses the same codes.
 */
#include "transport/description/stream_contract.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/stream_descriptor.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::transport::StreamContract {

namespace {

// These numbers are the codec arguments of both core functions called below, so the two calls must
// keep using the same pair.
constexpr std::int32_t kH264Code = 1;
constexpr std::int32_t kHEVCCode = 2;

// There is no failure value: 0 covers "4:2:0" and also empty or unknown text, so two different
// unknown texts compare as equal.
std::int32_t chromaCode(std::string_view text) {
  if (text == "4:2:2") return 1;
  if (text == "4:4:4") return 2;
  return 0;
}

std::int32_t chromaCode(core::ChromaSubsampling chroma) { return chromaCode(platform::toWire(chroma)); }

bool fitsInt32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Saturates instead of wrapping: 4294967304 becomes 2147483647, where a plain cast would give a
// believable 8.
std::int32_t clampedInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int64_t nonNegative(std::int64_t size) { return std::max<std::int64_t>(size, 0); }

// A negative size counts as fitting because it is first raised to 0, the same value
// clampedDimension passes on.
bool fitsUInt32(std::int64_t size) { return nonNegative(size) <= std::numeric_limits<std::uint32_t>::max(); }

std::uint32_t clampedDimension(std::int64_t size) {
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(nonNegative(size), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The limits are inclusive: a height of 1080 under a maximum of 1080 passes and 1081 is reported.
// An absent height or bitrate limit skips its rule. One description can therefore yield several
// messages, and the order of the checks is the order of the result.
std::vector<std::string> violations(const StreamMetadata& metadata, std::optional<core::SessionType> roomType) {
  if (!metadata.mediaPolicy) return {};
  const core::MediaPolicy& policy = *metadata.mediaPolicy;
  const VideoConfig& video = metadata.video;
  std::vector<std::string> messages;

  // Without a given room type this rule is skipped, but the remaining ones still run.
  if (roomType && policy.roomType != *roomType) {
    messages.push_back(
        fmt::format("room type {} does not match {}", platform::toWire(policy.roomType), platform::toWire(*roomType)));
  }
  if (!policy.matchesStandard()) messages.emplace_back("media policy does not match contract v1");
  if (video.bitDepth > policy.maxBitDepth) {
    messages.push_back(fmt::format("bit depth {} exceeds {}", video.bitDepth, policy.maxBitDepth));
  }
  if (policy.maxHeight && video.height > *policy.maxHeight) {
    messages.push_back(fmt::format("height {} exceeds {}", video.height, *policy.maxHeight));
  }
  // The policy and the video block use two enumerations with the same
  // texts, so they meet on the texts.
  const std::string_view chroma = platform::toWire(video.chromaSubsampling);
  // An empty list of allowed formats matches nothing, so it rejects every chroma.
  const bool chromaAllowed = std::ranges::any_of(policy.allowedChromaSubsampling, [&](core::ChromaSubsampling allowed) {
    return platform::toWire(allowed) == chroma;
  });
  if (!chromaAllowed) messages.push_back(fmt::format("chroma {} is not allowed", chroma));
  if (policy.effectiveMaxBitrate && video.bitrate > *policy.effectiveMaxBitrate) {
    messages.push_back(
        fmt::format("target bitrate {} exceeds effective ceiling {}", video.bitrate, *policy.effectiveMaxBitrate));
  }
  return messages;
}

ValidationIssue validationIssues(const StreamMetadata& metadata, core::VideoCodec codec, std::int64_t bitDepth,
                                 std::string_view chromaSubsampling, std::int64_t width, std::int64_t height) {
  const VideoConfig& video = metadata.video;
  // The description's five values go first and the actual stream's five second, in the same order:
  // codec, depth, chroma, width, height.
  ValidationIssue issues(core::stream_contract_diff(
      video.codec == SMVideoCodec::h264 ? kH264Code : kHEVCCode, clampedInt32(video.bitDepth),
      chromaCode(platform::toWire(video.chromaSubsampling)), clampedDimension(video.width),
      clampedDimension(video.height), codec == core::VideoCodec::h264 ? kH264Code : kHEVCCode, clampedInt32(bitDepth),
      chromaCode(chromaSubsampling), clampedDimension(width), clampedDimension(height)));

  // The description comes from a peer and may hold numbers wider than the
  // 32-bit fields of the comparison; clamping could make two different
  // values look equal, so those bits are decided on the full values.
  if (!fitsInt32(video.bitDepth) || !fitsInt32(bitDepth)) {
    // Depths 2147483648 and 2147483647 both clamp to 2147483647 and would pass as equal. The bit
    // is cleared before it is decided again, so the earlier answer cannot linger.
    issues.remove(ValidationIssue::bitDepthMismatch);
    if (video.bitDepth != bitDepth) issues.insert(ValidationIssue::bitDepthMismatch);
  }
  // One bit covers width and height together, so a single oversized number means both pairs are
  // compared again. Negative sizes still count as 0 here: -4 against 0 is no mismatch.
  if (!fitsUInt32(video.width) || !fitsUInt32(video.height) || !fitsUInt32(width) || !fitsUInt32(height)) {
    issues.remove(ValidationIssue::dimensionsMismatch);
    if (nonNegative(video.width) != nonNegative(width) || nonNegative(video.height) != nonNegative(height)) {
      issues.insert(ValidationIssue::dimensionsMismatch);
    }
  }
  return issues;
}

std::string_view profileLabel(core::VideoCodec codec, std::int64_t bitDepth, core::ChromaSubsampling chroma) {
  return core::stream_profile_name(codec == core::VideoCodec::h264 ? kH264Code : kHEVCCode, clampedInt32(bitDepth),
                                   chromaCode(chroma));
}

platform::JsonResult<StreamMetadata> decodeStreamMetadata(std::span<const std::uint8_t> payload) {
  return StreamMetadata::decode(payload);
}

}  // namespace qel::transport::StreamContract
