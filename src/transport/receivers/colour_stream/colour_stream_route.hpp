// The leg a colour stream receiver routes through.
#pragma once

#include <cstdint>

namespace qel::transport {

enum class ColourStreamRoute : std::uint8_t { relay, direct };

}  // namespace qel::transport
