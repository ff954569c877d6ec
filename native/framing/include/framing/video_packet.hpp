// Video chunk records: the 25-byte chunk header (type byte 0x01 included)
// followed by the chunk payload. Written and read by the transport's own
// chunk code (transport/wire/video_chunk_header.hpp, video_packet_chunk.hpp);
// this is the core's face on it: its header value and FramingError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "framing/framing_error.hpp"
#include "transport/wire/video_chunk_header.hpp"

namespace qel::native::framing {

inline constexpr std::uint8_t videoRecordType = transport::videoChunkTypeByte;
inline constexpr std::size_t videoHeaderLength = transport::videoChunkHeaderSizeWithoutType;  // after the type byte

struct VideoChunkHeader {
  std::uint32_t frame_id = 0;
  std::uint16_t chunk_index = 0;
  std::uint16_t total_chunks = 0;
  bool keyframe = false;
  std::uint8_t stream_id = 0;
  std::uint64_t timestamp_us = 0;
  std::uint32_t total_size = 0;

  friend bool operator==(const VideoChunkHeader&, const VideoChunkHeader&) = default;
};

struct ParsedVideoPacket {
  VideoChunkHeader header;
  std::span<const std::uint8_t> payload;  // borrowed from the parsed input
  bool typed = false;
};

// The 25 header bytes, type byte first; reserved bytes zero.
std::vector<std::uint8_t> build_video_header(const VideoChunkHeader& header);
std::vector<std::uint8_t> build_video_packet(const VideoChunkHeader& header, std::span<const std::uint8_t> payload);

// `typed`: the input starts with the type byte 0x01.
std::expected<ParsedVideoPacket, FramingError> parse_video_packet(std::span<const std::uint8_t> data, bool typed);
// Typed when the input starts with 0x01 and holds a whole typed header.
std::expected<ParsedVideoPacket, FramingError> parse_video_packet_auto(std::span<const std::uint8_t> data);

}  // namespace qel::native::framing
