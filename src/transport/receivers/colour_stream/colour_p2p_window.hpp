// The colour receiver's P2P first window: armed by the first sign of a
// stream, at most once per bound streamer, and what it has seen.
#pragma once

#include <cstdint>

namespace qel::transport {

enum class ColourP2PWindowTrigger : std::uint8_t {
  streamDescription = 1,
  firstRelayVideoFrame = 2,
  directNegotiation = 3
};

struct ColourP2PWindowArmingPolicy {
  bool isArmed = false;              // the window has been started
  bool receivedDirectOffer = false;  // a targeted direct negotiation began
  bool elapsed = false;              // the window ran out
  friend bool operator==(const ColourP2PWindowArmingPolicy&, const ColourP2PWindowArmingPolicy&) = default;
};

}  // namespace qel::transport
