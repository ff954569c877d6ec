// Cutting an encoded frame into video chunk packets.
//
// The sender and the relay publisher build each packet with writeChunk into a
// buffer of exactly its length; packetize() is the whole-frame form used by
// tests, tools and the reference reassembly path. Every chunk but the last
// carries exactly maxPayloadBytes.
//
// A frame of 2^32 bytes or more has no totalSize to describe it and is
// refused (frameTooLarge) rather than sent with a wrong one.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "transport/wire/video_chunk_packets.hpp"
#include "transport/wire/video_packet_codec_error.hpp"

namespace qel::transport {

struct VideoPacketizer {
  // Writes header and payload into the first 25 + payload.size() bytes of
  // `buffer` and leaves any later bytes alone. A buffer shorter than that
  // gets nothing written and the call returns false.
  [[nodiscard]] static bool writeChunk(std::span<std::uint8_t> buffer, std::uint32_t frameId, std::uint16_t chunkIndex,
                                       std::uint16_t totalChunks, bool isKeyFrame, std::uint8_t streamId,
                                       std::uint64_t timestampUs, std::uint32_t totalSize,
                                       std::span<const std::uint8_t> payload);

  // The number of chunks a frame of `frameBytes` bytes needs, checked the
  // way packetize() checks it. Errors, in this order: emptyPayload (no
  // bytes, whatever the maximum), invalidMaxPayloadBytes (maximum < 1),
  // tooManyChunks (more than 65535), frameTooLarge (2^32 bytes or more: the
  // totalSize field cannot say so).
  static std::expected<std::size_t, VideoPacketCodecError> chunkCount(std::size_t frameBytes,
                                                                      std::int64_t maxPayloadBytes);

  // The frame's chunk packets in index order, each exactly its length, all
  // in one buffer. Errors as chunkCount().
  static std::expected<VideoChunkPackets, VideoPacketCodecError> packetize(std::span<const std::uint8_t> frame,
                                                                           std::uint32_t frameId, bool isKeyFrame,
                                                                           std::uint8_t streamId,
                                                                           std::uint64_t timestampUs,
                                                                           std::int64_t maxPayloadBytes);
};

}  // namespace qel::transport
