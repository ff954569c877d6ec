// Which receivers a join runs: the relay alone, the colour direct path
// alone, the colour direct path with a warm relay beside it, or nothing.
#pragma once

#include <cstdint>

namespace qel::transport {

enum class NativeStreamReceiverPlan : std::uint8_t { relayOnly, colourP2POnly, colourP2PWithWarmRelay, unavailable };

namespace NativeStreamReceiverPolicy {

constexpr NativeStreamReceiverPlan plan(bool colourP2PAllowed, bool warmRelayAvailable) {
  if (colourP2PAllowed) {
    return warmRelayAvailable ? NativeStreamReceiverPlan::colourP2PWithWarmRelay
                              : NativeStreamReceiverPlan::colourP2POnly;
  }
  return warmRelayAvailable ? NativeStreamReceiverPlan::relayOnly : NativeStreamReceiverPlan::unavailable;
}

}  // namespace NativeStreamReceiverPolicy

}  // namespace qel::transport
