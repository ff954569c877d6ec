// The sender's numbering of audio frames: gives each frame the next sequence
// number and, while redundancy is on, attaches a copy of the frame before.
//
// Owned by one sender, which guards it with its own lock; starts at number 0
// with no previous frame at each stream start.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/wire/transport_audio_packet.hpp"

namespace qel::transport {

struct AudioPacketSendHistory {
  struct Packet {
    std::vector<std::uint8_t> bytes{};
    std::uint32_t sequenceNumber = 0;  // the number the packet's frame was given

    friend bool operator==(const Packet&, const Packet&) = default;
  };

  std::uint32_t nextSequenceNumber = 0;
  bool fecEnabled = false;
  // The last frame sent, remembered only while fecEnabled.
  std::optional<TransportAudioPacketRedundancy> previous{};

  // The packet for the next frame; nothing, and no change, when the payload
  // is not a valid audio payload.
  std::optional<Packet> nextPacket(std::span<const std::uint8_t> payload, std::uint64_t timestamp);

  // Switches redundancy. A change forgets the previous frame, so the first
  // packet after switching on never carries a frame sent without redundancy
  // in mind.
  void setFecEnabled(bool enabled);
};

}  // namespace qel::transport
