// One audio frame as the recovery buffer hands it on, in sequence order.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::transport {

struct RecoveredTransportAudioFrame {
  std::uint32_t sequenceNumber = 0;
  std::uint64_t timestamp = 0;  // microseconds
  std::vector<std::uint8_t> payload{};
  // True when the frame came from a later packet's redundancy; its timestamp
  // was then derived from that packet's timestamp and the frame duration.
  bool wasRecovered = false;

  friend bool operator==(const RecoveredTransportAudioFrame&, const RecoveredTransportAudioFrame&) = default;
};

}  // namespace qel::transport
