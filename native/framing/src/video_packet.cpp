/*
 * Adapts the shared video chunk code of the transport to the framing types. The builders size a
 * buffer and let the shared writer fill it. The parse functions differ just in how they treat the
 * type byte: they share one helper, which copies the fields of the parsed view into a header or
 * has a refusal translated into a FramingError.
 */
#include "framing/video_packet.hpp"

#include "transport/wire/video_chunk_header.hpp"
#include "transport/wire/video_packet_chunk.hpp"

namespace qel::native::framing {

namespace {

using transport::VideoPacketChunkView;
using transport::VideoPacketCodecError;

// The shared parser checks in the core's order (length, type byte, total
// chunks, chunk index) and leaves the total size alone, as the core does;
// only the error values differ.
FramingError framingError(const VideoPacketCodecError& error) {
  using Kind = VideoPacketCodecError::Kind;
  // The meaning of first and second depends on the kind: first is the type byte found, the chunk
  // count, the chunk index or the packet length, and second is read just for a bad index, as the
  // total it was checked against.
  switch (error.kind) {
    case Kind::missingTypeByte:
      return {FramingError::UnexpectedType{videoRecordType, static_cast<std::uint8_t>(error.first)}};
    case Kind::invalidTotalChunks: return {FramingError::InvalidTotalChunks{static_cast<std::uint16_t>(error.first)}};
    case Kind::invalidChunkIndex:
      return {FramingError::InvalidChunkIndex{static_cast<std::uint16_t>(error.first),
                                              static_cast<std::uint16_t>(error.second)}};
    // A kind without a case of its own is reported as a size error, so a new refusal in the shared
    // parser needs a case above.
    default:
      // packetTooSmall, the one other refusal a parse gives.
      return {FramingError::TooSmall{static_cast<std::size_t>(error.first)}};
  }
}

std::expected<ParsedVideoPacket, FramingError> parse(std::span<const std::uint8_t> data,
                                                     transport::VideoPacketParseMode mode) {
  const auto chunk = VideoPacketChunkView::parse(data, mode);
  if (!chunk) return std::unexpected(framingError(chunk.error()));
  const VideoChunkHeader header{.frame_id = chunk->frameId,
                                .chunk_index = static_cast<std::uint16_t>(chunk->chunkIndex),
                                .total_chunks = static_cast<std::uint16_t>(chunk->totalChunks),
                                .keyframe = chunk->isKeyFrame,
                                .stream_id = chunk->streamId,
                                .timestamp_us = chunk->timestampUs,
                                .total_size = static_cast<std::uint32_t>(chunk->totalSize)};
  return ParsedVideoPacket{header, chunk->payload, chunk->includedTypeByte};
}

}  // namespace

// A bare header is a packet with an empty payload, which keeps a single layout for both builders.
std::vector<std::uint8_t> build_video_header(const VideoChunkHeader& header) { return build_video_packet(header, {}); }

std::vector<std::uint8_t> build_video_packet(const VideoChunkHeader& header, std::span<const std::uint8_t> payload) {
  // The writer gets a raw pointer and a size, so the vector must have its full length before the
  // call; reserving would not be enough.
  std::vector<std::uint8_t> bytes(transport::videoChunkHeaderSize + payload.size());
  // For a bare header the payload arguments are a null pointer and length 0.
  transport::video_chunk_write_packet(bytes.data(), bytes.size(), header.frame_id, header.chunk_index,
                                      header.total_chunks, header.keyframe ? 1 : 0, header.stream_id,
                                      header.timestamp_us, header.total_size, payload.data(), payload.size());
  return bytes;
}

// The caller states whether the type byte is there; the bytes are not used to guess it.
std::expected<ParsedVideoPacket, FramingError> parse_video_packet(std::span<const std::uint8_t> data, bool typed) {
  return parse(
      data, typed ? transport::VideoPacketParseMode::withTypeByte : transport::VideoPacketParseMode::withoutTypeByte);
}

// Leaves the decision about the type byte to the shared parser; the last field of the result tells
// the caller what it decided.
std::expected<ParsedVideoPacket, FramingError> parse_video_packet_auto(std::span<const std::uint8_t> data) {
  return parse(data, transport::VideoPacketParseMode::auto_);
}

}  // namespace qel::native::framing
