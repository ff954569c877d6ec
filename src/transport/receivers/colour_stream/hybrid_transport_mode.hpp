// The mode a colour stream receiver reports: which leg carries the pictures.
#pragma once

#include <cstdint>

namespace qel::transport {

enum class HybridTransportMode : std::uint8_t { disconnected, connecting, quicP2P, quicRelay };

// The leg a colour stream receiver routes through.
enum class ColourStreamRoute : std::uint8_t { relay, direct };

}  // namespace qel::transport
