// Which of a colour viewer's two paths feeds the player, and where a media
// item came from. The player reads the route to label its transport.
#pragma once

#include <cstdint>

namespace qel::transport {

enum class ColourReceiverRoute : std::uint8_t { awaitingP2P = 0, direct = 1, relay = 2 };

enum class ColourReceiverMediaSource : std::uint8_t { direct = 0, relay = 1 };

}  // namespace qel::transport
