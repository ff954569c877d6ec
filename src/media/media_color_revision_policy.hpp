// Which colour state a decoded picture was made under, so that a transfer
// detection from a picture of an older colour state is never applied.
//
// A new source colour state advances both revisions: every detection made
// before it is stale. Decoded pictures carry the current stamp as two
// attachments that stay on the picture they were set on.
//
// Threads: plain values; the owner locks (the player's video-state lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::media {

inline constexpr std::string_view kColorStateRevisionAttachment = "com.qel.player.color-state-revision";
inline constexpr std::string_view kDetectedTransferRevisionAttachment = "com.qel.player.detected-transfer-revision";

struct MediaColorRevisionStamp {
  std::uint64_t colorState = 0;
  std::uint64_t detectedTransfer = 0;
  friend bool operator==(const MediaColorRevisionStamp&, const MediaColorRevisionStamp&) = default;
};

struct MediaColorRevisionPolicy {
  MediaColorRevisionStamp current;

  // A new colour state: both revisions advance (wrapping).
  MediaColorRevisionStamp advanceColorState() {
    current.colorState += 1;
    current.detectedTransfer += 1;
    return current;
  }

  // A detection from a picture stamped `stamp`: applied (and the new
  // detected-transfer revision returned) only while that stamp is current.
  std::optional<std::uint64_t> advanceDetectedTransfer(const MediaColorRevisionStamp& stamp) {
    if (stamp != current) return std::nullopt;
    current.detectedTransfer += 1;
    return current.detectedTransfer;
  }

  bool isCurrent(const MediaColorRevisionStamp& stamp) const { return stamp == current; }
};

}  // namespace qel::media
