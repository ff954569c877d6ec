// Decoding of timed media packets (layout in timed_media_packet.hpp). Pure
// functions: malformed input gives nothing, never an error, and the caller
// drops the packet. There is no writer here; the one packet this system sends
// in this form, the Opus extension packet, has its own (OpusExtensionBuffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "transport/wire/timed_media_packet.hpp"

namespace qel::transport {

struct TimedMediaPacketCodec {
  static constexpr std::uint8_t audioPacketType = 0x08;
  static constexpr std::uint8_t videoPacketType = 0x09;
  static constexpr std::uint8_t version = 0x01;

  // Payload lengths are 1 byte up to this many (64 MiB).
  static constexpr std::uint32_t maximumPayloadLength = 67'108'864;
  static constexpr std::size_t epochsEnd = 21;
  static constexpr std::size_t audioHeaderSize = 41;
  static constexpr std::size_t audioWithPreviousHeaderSize = 49;
  static constexpr std::size_t videoHeaderSize = 45;

  static std::optional<TimedAudioPacket> decodeAudio(std::span<const std::uint8_t> bytes);
  static std::optional<TimedVideoPacket> decodeVideo(std::span<const std::uint8_t> bytes);
  // The four epochs at offsets 5, 9, 13 and 17; nothing when the packet is
  // shorter than 21 bytes or any epoch is 0.
  static std::optional<TimedMediaEpochs> decodeEpochs(std::span<const std::uint8_t> bytes);

  // Big-endian reads at `offset`; nothing when the bytes end first.
  static std::optional<std::uint16_t> readU16(std::span<const std::uint8_t> bytes, std::size_t offset);
  static std::optional<std::uint32_t> readU32(std::span<const std::uint8_t> bytes, std::size_t offset);
  static std::optional<std::uint64_t> readU64(std::span<const std::uint8_t> bytes, std::size_t offset);
};

}  // namespace qel::transport
