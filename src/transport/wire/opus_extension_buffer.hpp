// The receiver's holding area for the Opus extension stream.
//
// Besides its primary Opus stream a sender may attach to each audio frame a
// second block of Opus bytes. Those travel in their own packets (timed audio
// packets with stream number 0xFF, the frame's sequence number and
// timestamp), so they arrive independently of the transport audio packets.
// The buffer keeps them until the matching frame comes out of the recovery
// buffer and pairs the two into one AudioFrame. A frame without a usable
// extension packet is published without extension bytes, and the decoder
// plays the primary stream alone.
//
// A value owned by one receiver, used on the queue that also owns its
// recovery buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/wire/audio_frame.hpp"
#include "transport/wire/recovered_transport_audio_frame.hpp"
#include "transport/wire/timed_media_packet.hpp"

namespace qel::transport {

struct OpusExtensionBuffer {
  static constexpr std::uint8_t extensionStreamId = 0xFF;
  static constexpr std::uint32_t extensionDurationUs = 20'000;
  static constexpr std::size_t maximumPending = 8;

  std::vector<TimedAudioPacket> pending{};  // oldest first, at most maximumPending
  std::optional<std::uint32_t> lastDeliveredSequence{};

  friend bool operator==(const OpusExtensionBuffer&, const OpusExtensionBuffer&) = default;

  // The 41 + n byte extension packet for one frame; nothing when the bytes
  // are empty or longer than 49,999.
  static std::optional<std::vector<std::uint8_t>> makePacket(std::span<const std::uint8_t> extensionPayload,
                                                             std::uint32_t sequenceNumber, std::uint64_t timestampUs);

  // Keeps one received packet (type byte included) for pairing; anything not
  // an extension packet for a frame still to come is dropped silently.
  void ingest(std::span<const std::uint8_t> packet);

  // The published unit for a frame the recovery buffer delivered, with the
  // extension bytes of its packet when one is held. Call for every delivered
  // frame, in delivery order; the frame's payload moves into the result.
  AudioFrame extensionPayload(RecoveredTransportAudioFrame frame);
};

}  // namespace qel::transport
