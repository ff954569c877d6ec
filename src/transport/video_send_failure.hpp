// What a failed send of a video chunk record tells its owner: which frame
// of which stream was lost, and whether it was a keyframe.
//
// Thread note: plain values; a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace qel::transport {

struct VideoSendFailure {
  std::uint32_t frameId = 0;
  std::uint8_t streamId = 0;
  bool isKeyFrame = false;

  friend bool operator==(const VideoSendFailure&, const VideoSendFailure&) = default;
};

// Nothing unless the record is a video chunk (first byte 0x01) with its
// whole 25-byte header: frame id from bytes 1-4 (big-endian), keyframe from
// bit 0 of byte 9, stream id from byte 10.
std::optional<VideoSendFailure> videoSendFailureFromPacket(std::span<const std::uint8_t> record);

}  // namespace qel::transport
