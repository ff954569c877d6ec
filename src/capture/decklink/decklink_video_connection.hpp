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

namespace qel::capture {

// What the card API is given for a connection: one connection as it is;
// none, or several at once, as 0 (no particular connection).
constexpr std::int64_t videoConnectionForAPI(std::int64_t connection) {
  return connection > 0 && (connection & (connection - 1)) == 0 ? connection : 0;
}

}  // namespace qel::capture
