#include "transport/receivers/relay/quic_relay_video_chunk.hpp"

#include <algorithm>

#include "transport/wire/video_chunk_header.hpp"
#include "transport/wire/video_packet_chunk.hpp"

namespace qel::transport {
namespace {

using Error = QUICRelayVideoReassemblyError;

// The header bytes the wire parser does not hand on: the whole flags byte
// (it gives only the key-frame bit) and the two reserved bytes. The relay
// compares them between the chunks of a frame.
constexpr std::size_t flagsOffset = 9;
constexpr std::size_t reserved1Offset = 11;
constexpr std::size_t reserved2Offset = 12;

// The wire parser's refusals in the relay's terms. It checks the chunk index
// before any bound on the count, so an index past a count that is itself too
// large is reported as the count.
Error fromWireError(const VideoPacketCodecError& error, const QUICRelayVideoReassemblyLimits& limits) {
  switch (error.kind) {
    case VideoPacketCodecError::Kind::packetTooSmall: return Error::packetTooSmall(error.first);
    case VideoPacketCodecError::Kind::missingTypeByte:
      return Error::invalidFrameType(static_cast<std::uint8_t>(error.first));
    case VideoPacketCodecError::Kind::invalidTotalChunks: return Error::invalidTotalChunks(error.first);
    case VideoPacketCodecError::Kind::invalidChunkIndex:
      if (error.second > limits.maxChunkCount) return Error::tooManyChunks(error.second, limits.maxChunkCount);
      return Error::invalidChunkIndex(error.first, error.second);
    default: break;
  }
  // The header parser reports nothing else for a record read with its type byte.
  return Error::packetTooSmall(0);
}

}  // namespace

QUICRelayVideoReassemblyLimits QUICRelayVideoReassemblyLimits::clamped() const {
  constexpr std::int64_t largestFrame = 0xFFFF'FFFFll;  // the 32-bit totalSize field
  constexpr std::int64_t largestCount = 0xFFFF;         // the 16-bit totalChunks field
  constexpr std::int64_t largestAggregate = 1ll << 48;  // far beyond any memory, far below overflow
  constexpr std::int64_t largestFrameCount = 1ll << 20;
  return {
      .maxFrameBytes = std::clamp<std::int64_t>(maxFrameBytes, 0, largestFrame),
      .maxChunkCount = std::clamp<std::int64_t>(maxChunkCount, 0, largestCount),
      .maxChunkPayloadBytes = std::clamp<std::int64_t>(maxChunkPayloadBytes, 0, largestFrame),
      .maxAggregatePartialBytes = std::clamp<std::int64_t>(maxAggregatePartialBytes, 0, largestAggregate),
      .maxPartialFrames = std::clamp<std::int64_t>(maxPartialFrames, 0, largestFrameCount),
  };
}

std::expected<QUICRelayVideoChunk, QUICRelayVideoReassemblyError> parseRelayVideoChunk(
    std::span<const std::uint8_t> record, const QUICRelayVideoReassemblyLimits& requested) {
  const QUICRelayVideoReassemblyLimits limits = requested.clamped();
  const auto view = VideoPacketChunkView::parse(record, VideoPacketParseMode::withTypeByte);
  if (!view) return std::unexpected(fromWireError(view.error(), limits));

  // From here the record holds the whole 25-byte header.
  QUICRelayVideoChunk chunk{
      .header =
          {
              .frameId = view->frameId,
              .totalChunks = view->totalChunks,
              .flags = record[flagsOffset],
              .streamId = view->streamId,
              .reserved1 = record[reserved1Offset],
              .reserved2 = record[reserved2Offset],
              .timestamp = view->timestampUs,
              .totalSize = view->totalSize,
          },
      .chunkIndex = view->chunkIndex,
      .payload = view->payload,
  };
  const std::int64_t chunks = chunk.header.totalChunks;
  const std::int64_t size = chunk.header.totalSize;
  const auto payloadBytes = static_cast<std::int64_t>(chunk.payload.size());

  if (chunks > limits.maxChunkCount) return std::unexpected(Error::tooManyChunks(chunks, limits.maxChunkCount));
  if (size == 0) return std::unexpected(Error::invalidTotalSize(0));
  if (size > limits.maxFrameBytes) return std::unexpected(Error::frameTooLarge(size, limits.maxFrameBytes));
  if (payloadBytes < 1) return std::unexpected(Error::emptyPayload());

  // A frame of one chunk is bounded by the frame limit alone; its one
  // payload must be the whole frame.
  if (chunks == 1) {
    if (payloadBytes != size) return std::unexpected(Error::impossibleChunkLayout(size, 1, payloadBytes));
    return chunk;
  }
  if (payloadBytes > limits.maxChunkPayloadBytes) {
    return std::unexpected(Error::payloadTooLarge(payloadBytes, limits.maxChunkPayloadBytes));
  }
  // Every chunk carries at least one byte, and no chunk is larger than the
  // limit: a layout that cannot add up to the frame is refused here, before
  // it takes any memory. The product is below 2^48 with clamped limits.
  if (size < chunks || payloadBytes > size - chunks + 1 || limits.maxChunkPayloadBytes * chunks < size) {
    return std::unexpected(Error::impossibleChunkLayout(size, chunks, payloadBytes));
  }
  return chunk;
}

}  // namespace qel::transport
