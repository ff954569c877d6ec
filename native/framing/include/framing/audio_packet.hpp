// Transport audio records: type byte 0x02, sequence, timestamp, primary
// payload and an optional redundant copy of an earlier frame. The layout is
// transport::TransportAudioPacketView's; the core reads it under its own
// rules: bodies with or without the type byte, any payload length, bytes
// after the declared payloads ignored, and FramingError for every refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "framing/framing_error.hpp"
#include "transport/wire/transport_audio_packet.hpp"

namespace qel::native::framing {

inline constexpr std::uint8_t audioRecordType = transport::TransportAudioPacket::packetType;

// A frame repeated from earlier so that one lost record costs no audio.
struct RedundantAudioFrame {
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> payload;
};

struct ParsedAudioPacket {
  std::uint32_t sequence = 0;
  std::uint64_t timestamp_us = 0;
  std::span<const std::uint8_t> payload;  // borrowed from the parsed input
  std::optional<RedundantAudioFrame> redundant;
  bool typed = false;
};

// An empty redundant payload is written as no redundancy.
std::vector<std::uint8_t> build_audio_packet(std::uint32_t sequence, std::uint64_t timestamp_us,
                                             std::span<const std::uint8_t> payload,
                                             std::optional<RedundantAudioFrame> redundant = std::nullopt);

std::expected<ParsedAudioPacket, FramingError> parse_audio_packet(std::span<const std::uint8_t> data, bool typed);
// Typed whenever the input starts with 0x02.
std::expected<ParsedAudioPacket, FramingError> parse_audio_packet_auto(std::span<const std::uint8_t> data);

}  // namespace qel::native::framing
