// The card API's video-connection bits, as DeckLinkOutputConfig and the
// bridge carry them. 0 leaves the device on the connection it is set to.
#pragma once

#include <cstdint>

namespace qel::capture {

struct DeckLinkVideoConnection {
  static constexpr std::int64_t sdi = 1;
  static constexpr std::int64_t hdmi = 2;
  static constexpr std::int64_t opticalSDI = 4;
  static constexpr std::int64_t component = 8;
  static constexpr std::int64_t composite = 16;
  static constexpr std::int64_t sVideo = 32;
};

}  // namespace qel::capture
