// What a sender may stream into a room: bit depth, chroma subsamplings,
// per-path bitrate ceilings and an optional height cap. The service hands it
// over with the room, the sender republishes it in its stream description and
// the stream contract checks streams against it. A received policy is only
// trusted when it agrees with the standard policy of its room type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/codec_vocabulary.hpp"
#include "core/session_profile.hpp"
#include "platform/data/json.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::core {

struct MediaPolicy {
  // The path a sender uses.
  enum class Transport : std::uint8_t { quicP2P, quicRelay };

  struct BitrateCeilings {
    std::optional<std::int64_t> quicP2P;  // bits/s; absent when the room has no direct path
    std::int64_t quicRelay = 0;           // bits/s

    friend bool operator==(const BitrateCeilings&, const BitrateCeilings&) = default;

    platform::Json toJson() const;
    // "quicRelay" required, "quicP2P" optional.
    static platform::JsonResult<BitrateCeilings> fromJson(const platform::Json& value, std::string_view path = {});
  };

  struct Dimensions {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const Dimensions&, const Dimensions&) = default;
  };

  std::int64_t version = 1;
  SessionType roomType = SessionType::editorial;
  std::int64_t maxBitDepth = 10;
  std::vector<ChromaSubsampling> allowedChromaSubsampling;
  BitrateCeilings bitrateCeilings;
  std::optional<Transport> activeTransport;
  std::optional<bool> relayFanoutActive;
  std::optional<std::int64_t> effectiveMaxBitrate;  // bits/s in force on the current path
  std::optional<std::int64_t> maxHeight;            // pixels

  friend bool operator==(const MediaPolicy&, const MediaPolicy&) = default;

  // The contract-version-1 policy of a room type, from the ceiling table.
  static MediaPolicy standard(SessionType roomType);

  // Exactly the standard limits and no height cap.
  bool isStandard() const;
  // The standard, or a standard tightened below its ceilings together with a
  // height cap. activeTransport, relayFanoutActive and effectiveMaxBitrate
  // describe the sender's state, not the room's limits, so they play no part.
  bool matchesStandard() const;

  // The ceiling in force on a path: the relay's while fanning out over the
  // relay (the relay leg is the narrowest), and the relay's when the direct
  // path has no ceiling of its own.
  std::int64_t bitrateCeiling(std::optional<Transport> transport, bool relayFanoutActive) const;

  // A copy that records the sender's current path and the ceiling it implies.
  MediaPolicy applying(std::optional<Transport> activeTransport, bool relayFanoutActive) const;

  // The picture size after the height cap, keeping the aspect ratio and even
  // dimensions (chroma subsampling needs them). Unchanged when there is no
  // usable cap or the picture is already within it.
  Dimensions constrainedDimensions(std::int64_t width, std::int64_t height) const;

  // Absent optionals are left out.
  platform::Json toJson() const;
  static platform::JsonResult<MediaPolicy> fromJson(const platform::Json& value, std::string_view path = {});
};

// The ceiling table behind the standard policies, in bits per second, by
// integer codes: room type 1 editorial, 2 colour; transport 1 peer-to-peer,
// 2 relay. Unknown room types have no ceiling (0); unknown transports get the
// relay's.
extern "C" std::uint32_t media_policy_bitrate_ceiling(std::int32_t room_type, std::int32_t transport);

}  // namespace qel::core

namespace qel::platform {
template <>
struct WireNames<core::MediaPolicy::Transport> {
  static constexpr std::array<std::string_view, 2> texts{"quic-p2p", "quic-relay"};
};
}  // namespace qel::platform
