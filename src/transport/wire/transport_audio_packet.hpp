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
#include <expected>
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

// The packet's fields with its payloads borrowed from the bytes they were
// read from: the layout above and nothing more. Lengths are taken as
// declared (0 and 50,000 or more included) and bytes after the declared
// payloads are left unread. TransportAudioPacket adds the payload limits and
// the exact-length rule on top of it; readers with rules of their own (the
// native transport core keeps what follows the payloads and reads untyped
// bodies) build on it the same way.
struct TransportAudioPacketView {
  struct Redundancy {
    std::uint32_t sequenceNumber = 0;
    std::span<const std::uint8_t> payload;
  };

  // Why a body could not be read.
  struct ReadError {
    enum class Kind : std::uint8_t {
      tooShort,                // fewer bytes than the header its redundancy count needs
      payloadOverrun,          // the declared payloads run past the end
      unknownRedundancyCount,  // neither 0 nor 1
    };
    Kind kind = Kind::tooShort;
    std::uint64_t declared = 0;        // payloadOverrun: both lengths together (may pass 32 bits)
    std::size_t available = 0;         // payloadOverrun: bytes after the header
    std::uint8_t redundancyCount = 0;  // unknownRedundancyCount
  };

  std::uint32_t sequenceNumber = 0;
  std::uint64_t timestamp = 0;
  std::span<const std::uint8_t> payload;
  std::optional<Redundancy> previous;

  // Type byte, header and payloads: 18 or 26 bytes plus the payloads.
  std::size_t encodedSize() const;
  // The packet's bytes, the lengths written as the payloads' sizes, unchecked.
  std::vector<std::uint8_t> encoded() const;

  // Reads the packet that follows the type byte. The checks run in this
  // order: the 17 header bytes; then for count 0 the primary payload; for
  // count 1 the 8 further header bytes, then both payloads; any other
  // count is refused.
  static std::expected<TransportAudioPacketView, ReadError> readBody(std::span<const std::uint8_t> body);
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
