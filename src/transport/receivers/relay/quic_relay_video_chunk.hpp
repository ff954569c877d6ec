// One relay video chunk record, read and checked for the relay receiver's
// reassembly buffer.
//
// The record is the 25-byte video chunk header (transport/wire/
// video_chunk_header.hpp draws it) followed by a slice of the frame. The
// header is read by the wire module's own chunk parser; this layer adds the
// relay's bounds on top, so that nothing a peer declares -- chunk count,
// frame size, payload size -- can make the receiver hold more than its
// limits, and so that a chunk whose layout cannot add up to its frame is
// refused before it takes any memory.
//
// The chunk borrows its payload from the record: the reassembly buffer
// copies what it keeps, so each received byte is copied once.
//
// Threads: values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "transport/receivers/relay/quic_relay_video_reassembly_error.hpp"

namespace qel::transport {

// Every field of the header but the type byte and the chunk index: all the
// chunks of one frame carry the same one, and a chunk whose header differs
// from its frame's is refused.
struct QUICRelayVideoFrameHeader {
  std::uint32_t frameId = 0;
  std::int64_t totalChunks = 0;  // 1 ... maxChunkCount once parsed
  std::uint8_t flags = 0;        // bit 0: key frame; the other bits are carried, not read
  std::uint8_t streamId = 0;
  std::uint8_t reserved1 = 0;
  std::uint8_t reserved2 = 0;
  std::uint64_t timestamp = 0;  // the sender's, microseconds, carried unchanged
  std::int64_t totalSize = 0;   // 1 ... maxFrameBytes once parsed

  bool isKeyFrame() const { return (flags & 0x01) != 0; }

  friend bool operator==(const QUICRelayVideoFrameHeader&, const QUICRelayVideoFrameHeader&) = default;
};

struct QUICRelayVideoReassemblyLimits {
  std::int64_t maxFrameBytes = 16777216;  // largest totalSize
  std::int64_t maxChunkCount = 4096;      // largest totalChunks
  // Largest payload of one chunk of a frame of two or more chunks (a
  // single-chunk frame is bounded by maxFrameBytes alone).
  std::int64_t maxChunkPayloadBytes = 65536;
  std::int64_t maxAggregatePartialBytes = 67108864;  // every partial frame together
  std::int64_t maxPartialFrames = 30;

  // The limits moved into the ranges the wire can express (a chunk count
  // fits 16 bits, a frame size 32), so that no sum or product of them can
  // overflow. Negative limits become 0, which refuses everything they bound.
  QUICRelayVideoReassemblyLimits clamped() const;

  friend bool operator==(const QUICRelayVideoReassemblyLimits&, const QUICRelayVideoReassemblyLimits&) = default;
};

struct QUICRelayVideoChunk {
  QUICRelayVideoFrameHeader header;
  std::int64_t chunkIndex = 0;            // 0 <= chunkIndex < totalChunks
  std::span<const std::uint8_t> payload;  // at least one byte; borrowed from the record
};

// Reads one chunk record (from its type byte on). The checks run in a fixed
// order and the first that fails is reported: packetTooSmall,
// invalidFrameType, invalidTotalChunks, tooManyChunks, invalidChunkIndex,
// invalidTotalSize, frameTooLarge, emptyPayload, then the layout checks
// (impossibleChunkLayout, payloadTooLarge). Only maxFrameBytes,
// maxChunkCount and maxChunkPayloadBytes of `limits` are used.
std::expected<QUICRelayVideoChunk, QUICRelayVideoReassemblyError> parseRelayVideoChunk(
    std::span<const std::uint8_t> record, const QUICRelayVideoReassemblyLimits& limits = {});

}  // namespace qel::transport
