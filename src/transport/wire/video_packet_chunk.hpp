// One parsed video chunk packet (see video_chunk_header.hpp for the layout).
//
// Two forms of the same parse: VideoPacketChunk owns its payload and is the
// value callers keep and pass around (recovered chunks from FEC, tests);
// VideoPacketChunkView borrows the payload from the packet it was read from
// and is what the reassembler reads on its hot path, so a received packet's
// bytes are copied once, into the frame, and never into a chunk first.
//
// The parser checks the header only: it leaves totalSize and the payload's
// length to the reassembler. It never reads outside the packet and reports
// every refusal as a VideoPacketCodecError.
//
// Threads: values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "transport/wire/video_packet_codec_error.hpp"

namespace qel::transport {

// How the first bytes of a packet are read. `auto_` takes the 25-byte form
// when the packet has at least 25 bytes and starts with 0x01, else the
// 24-byte form; a 24-byte-form packet whose frameId starts with 0x01 and
// that carries a payload is therefore read as the 25-byte form.
enum class VideoPacketParseMode : std::uint8_t { withTypeByte, withoutTypeByte, auto_ };

struct VideoPacketChunkView {
  std::uint32_t frameId = 0;
  std::int64_t chunkIndex = 0;   // 16-bit wire value
  std::int64_t totalChunks = 0;  // 16-bit wire value, never 0 once parsed
  bool isKeyFrame = false;       // bit 0 of the flags byte
  std::uint8_t streamId = 0;
  std::uint64_t timestampUs = 0;
  std::int64_t totalSize = 0;             // 32-bit wire value
  std::span<const std::uint8_t> payload;  // borrowed from the packet
  bool includedTypeByte = false;          // parsed from the 25-byte form

  static std::expected<VideoPacketChunkView, VideoPacketCodecError> parse(std::span<const std::uint8_t> packet,
                                                                          VideoPacketParseMode mode);
};

struct VideoPacketChunk {
  std::uint32_t frameId = 0;
  std::int64_t chunkIndex = 0;
  std::int64_t totalChunks = 0;
  bool isKeyFrame = false;
  std::uint8_t streamId = 0;
  std::uint64_t timestampUs = 0;
  std::int64_t totalSize = 0;
  std::vector<std::uint8_t> payload;  // every packet byte after the header, possibly none
  bool includedTypeByte = false;

  // Errors: packetTooSmall, missingTypeByte (withTypeByte only),
  // invalidTotalChunks, invalidChunkIndex.
  static std::expected<VideoPacketChunk, VideoPacketCodecError> parse(std::span<const std::uint8_t> packet,
                                                                      VideoPacketParseMode mode);

  static VideoPacketChunk from(const VideoPacketChunkView& view);
  // Borrows this chunk's payload: valid while the chunk lives unchanged.
  VideoPacketChunkView view() const;

  friend bool operator==(const VideoPacketChunk&, const VideoPacketChunk&) = default;
};

}  // namespace qel::transport
