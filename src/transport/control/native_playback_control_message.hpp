// The small JSON messages the player sends the sending application on the
// stream's control topic. The sender dispatches on "type"; readers find
// fields by name (no key order is promised).
//
// Each builder throws the JSON writer's error (a text that is not UTF-8)
// and then nothing is sent.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/hardware_video_format.hpp"

namespace qel::transport {

struct NativePlaybackControlMessage {
  // "keyframe-request": `timestamp` in seconds since 1970 (the current time).
  static std::vector<std::uint8_t> keyframeRequestData(std::string_view client, double timestamp);
  // "metadata-request": the player has no stream description yet.
  static std::vector<std::uint8_t> metadataRequestData(std::string_view client);
  // "codec-capabilities": what this machine decodes in hardware.
  static std::vector<std::uint8_t> codecCapabilitiesData(std::string_view client, bool av1Hardware, bool hevcHardware,
                                                         bool h264Hardware, std::int64_t maxVideoBitrate,
                                                         std::span<const codecs::HardwareVideoFormat> formats);
  // "codec-request": the AV1 stream cannot be decoded here.
  static std::vector<std::uint8_t> codecRequestData(std::string_view client, int sourceBitDepth, bool hevcHardware,
                                                    std::span<const codecs::HardwareVideoFormat> formats);
};

}  // namespace qel::transport
