// The video codecs the player's decoder takes.
//
// Thread note: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/data/wire_enum.hpp"

namespace qel::codecs {

enum class DecoderCodec : std::uint8_t { h264, hevc, av1 };

}  // namespace qel::codecs

namespace qel::platform {
template <>
struct WireNames<codecs::DecoderCodec> {
  static constexpr std::array<std::string_view, 3> texts{"h264", "hevc", "av1"};
};
}  // namespace qel::platform
