// The transport audio packet (type 0x02): one encoded audio frame, optionally
// followed by a copy of the frame before it, so that a single lost packet can
// be restored from the next one.
//
//   0  u8   type 0x02
//   1  u32  sequence number of the primary frame
//   5  u64  timestamp of the primary frame, microseconds
//   13 u32  primary length n, 1..49999
//   17 u8   redundancy count, 0 or 1
//   with count 0:  18 primary payload; the packet is exactly 18 + n bytes
//   with count 1:  18 u32 sequence number of the previous frame
//                  22 u32 previous length m, 1..49999
//                  26 primary payload, then the previous payload;
//                  the packet is exactly 26 + n + m bytes
//
// The redundant frame carries no timestamp: the receiver derives it from the
// primary's timestamp and the frame duration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::transport {

struct TransportAudioPacketFrame {
  std::uint32_t sequenceNumber = 0;
  std::uint64_t timestamp = 0;  // microseconds, the sender's audio clock
  std::vector<std::uint8_t> payload{};

  friend bool operator==(const TransportAudioPacketFrame&, const TransportAudioPacketFrame&) = default;
};

struct TransportAudioPacketRedundancy {
  std::uint32_t sequenceNumber = 0;
  std::vector<std::uint8_t> payload{};

  friend bool operator==(const TransportAudioPacketRedundancy&, const TransportAudioPacketRedundancy&) = default;
};

struct TransportAudioPacket {
  static constexpr std::uint8_t packetType = 0x02;
  // Payloads are 1 byte up to this many bytes, exclusive.
  static constexpr std::size_t payloadLimit = 50'000;
  static constexpr std::size_t headerSize = 18;
  static constexpr std::size_t redundantHeaderSize = 26;

  TransportAudioPacketFrame current{};
  std::optional<TransportAudioPacketRedundancy> previous{};

  friend bool operator==(const TransportAudioPacket&, const TransportAudioPacket&) = default;

  // True for a payload of 1 to 49,999 bytes.
  static bool isValidPayload(std::span<const std::uint8_t> payload);

  // The packet for one frame, carrying `previous` as its redundancy when
  // given; nothing when the primary payload or the previous frame's payload
  // is not valid. Whether `previous` really is the frame before is the
  // caller's business.
  static std::optional<std::vector<std::uint8_t>> encode(
      std::uint32_t sequenceNumber, std::uint64_t timestamp, std::span<const std::uint8_t> payload,
      const std::optional<TransportAudioPacketRedundancy>& previous = std::nullopt);

  // The packet in `bytes`, with its payloads copied out; nothing for
  // anything that is not exactly one well-formed packet.
  static std::optional<TransportAudioPacket> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace qel::transport
