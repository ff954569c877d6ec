/*
 * Builds the player's JSON control messages as vectors of compact UTF-8 text. The builders put
 * their fields into a JSON object and pass it to bytesOf, so a text the writer refuses throws
 * before any bytes exist. The two codec messages combine the caller's hardware flags with lookups
 * in the format list. Nothing is kept between calls.
 */
#include "transport/control/native_playback_control_message.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::transport {

namespace {

using nlohmann::json;

std::vector<std::uint8_t> bytesOf(const json& message) {
  const std::string text = message.dump();  // compact; throws on text that is not UTF-8
  return {text.begin(), text.end()};
}

// All three properties must match exactly: a list with only 8-bit HEVC 4:2:0 answers false for 10
// bits, and so does an empty list.
bool holds(std::span<const codecs::HardwareVideoFormat> formats, std::string_view codec, std::string_view chroma,
           int bitDepth) {
  return std::ranges::any_of(formats, [&](const codecs::HardwareVideoFormat& f) {
    return f.codec == codec && f.chroma == chroma && f.bitDepth == bitDepth;
  });
}

const char* hardwareOr(bool hardware, const char* otherwise) { return hardware ? "hardware" : otherwise; }

}  // namespace

std::vector<std::uint8_t> NativePlaybackControlMessage::keyframeRequestData(std::string_view client, double timestamp) {
  return bytesOf({{"type", "keyframe-request"}, {"timestamp", timestamp}, {"client", client}});
}

std::vector<std::uint8_t> NativePlaybackControlMessage::metadataRequestData(std::string_view client) {
  return bytesOf({{"type", "metadata-request"}, {"client", client}});
}

std::vector<std::uint8_t> NativePlaybackControlMessage::codecCapabilitiesData(
    std::string_view client, bool av1Hardware, bool hevcHardware, bool h264Hardware, std::int64_t maxVideoBitrate,
    std::span<const codecs::HardwareVideoFormat> formats) {
  // Starts as an explicit array because a default JSON value is null; with no formats the field is
  // then written as [].
  json videoFormats = json::array();
  for (const auto& format : formats) {
    videoFormats.push_back({{"codec", format.codec}, {"chroma", format.chroma}, {"bit_depth", format.bitDepth}});
  }
  // Here the bit depth does not matter, so a lone 8-bit HEVC 4:4:4 entry is enough, while the
  // 4:2:2 field insists on 10 bits.
  const bool anyHevc444 = std::ranges::any_of(
      formats, [](const codecs::HardwareVideoFormat& f) { return f.codec == "hevc" && f.chroma == "4:4:4"; });
  return bytesOf({
      {"type", "codec-capabilities"},
      {"client", client},
      {"video_formats", std::move(videoFormats)},
      {"h264444", hardwareOr(holds(formats, "h264", "4:4:4", 8), "none")},
      {"hevcRext422", hardwareOr(holds(formats, "hevc", "4:2:2", 10), "none")},
      {"hevcRext444", hardwareOr(anyHevc444, "none")},
      {"hevcMain10", hardwareOr(holds(formats, "hevc", "4:2:0", 10), "none")},
      {"hevcMain", hardwareOr(hevcHardware, "software")},
      {"h264", hardwareOr(h264Hardware, "software")},
      {"av1", hardwareOr(av1Hardware, "none")},
      {"preferredCodec", av1Hardware ? "av1" : (hevcHardware ? "hevc" : "h264")},
      {"preferredChroma", "420"},
      {"mediaPolicyVersion", 1},
      {"maxVideoBitrate", maxVideoBitrate},
      {"verifiedCodecStrings", {"hvc1.2.4.L153.B0", "hvc1.1.6.L153.B0", "avc1.640028"}},
  });
}

std::vector<std::uint8_t> NativePlaybackControlMessage::codecRequestData(
    std::string_view client, int sourceBitDepth, bool hevcHardware,
    std::span<const codecs::HardwareVideoFormat> formats) {
  // Ten bits only where the source has them and HEVC 4:2:0 10-bit decodes
  // in hardware here.
  int bitDepth = 8;
  // A 10-bit source asks for 10 only if both the flag and the list agree; with the list entry
  // missing it asks for 8. The H.264 request therefore stays at 8 bits whatever the source has.
  if (hevcHardware && sourceBitDepth >= 9 && holds(formats, "hevc", "4:2:0", 10)) bitDepth = 10;
  return bytesOf({
      {"type", "codec-request"},
      {"client", client},
      {"codec", hevcHardware ? "hevc" : "h264"},
      {"chroma", "420"},
      {"bitDepth", bitDepth},
      {"reason", "unsupported-av1"},
  });
}

}  // namespace qel::transport
