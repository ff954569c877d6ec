/*
 * Decodes a received chunk packet into header fields and a payload. headerLength first settles
 * which of the two header forms applies, then VideoPacketChunkView::parse checks the size, reads
 * the fields at fixed offsets and validates the chunk numbering. The owning VideoPacketChunk goes
 * through the same parse and copies the payload afterwards, so both types accept and refuse the
 * same packets. from and view convert between the two, and a new field has to be added to both by
 * hand.
 */
#include "transport/wire/video_packet_chunk.hpp"

#include <bit>
#include <cstring>

#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport {
namespace {

using Error = VideoPacketCodecError;

// A big-endian field of a header whose length has been checked once as a
// whole: the parser runs once per received chunk, so it reads the 24 bytes
// directly instead of bounds-checking each field again.
template <class T>
T loadBigEndian(const std::uint8_t* at) {
  // memcpy because the field may sit at any alignment, as it does after a type byte, where a cast
  // pointer read would be undefined.
  T value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  return value;
}

std::expected<std::size_t, Error> headerLength(std::span<const std::uint8_t> packet, VideoPacketParseMode mode) {
  const bool startsWithType = !packet.empty() && packet[0] == videoChunkTypeByte;
  switch (mode) {
    case VideoPacketParseMode::withTypeByte:
      // Runs before the type test so that packet[0] in the error below exists; an empty packet
      // ends here as too small.
      if (packet.size() < videoChunkHeaderSize) {
        return std::unexpected(Error::packetTooSmall(static_cast<std::int64_t>(packet.size())));
      }
      if (!startsWithType) return std::unexpected(Error::missingTypeByte(packet[0]));
      return videoChunkHeaderSize;
    // No size check in this mode or in auto_; parse compares the packet with the returned length.
    case VideoPacketParseMode::withoutTypeByte: return videoChunkHeaderSizeWithoutType;
    case VideoPacketParseMode::auto_: break;
  }
  // A packet of exactly 24 bytes starting with 0x01 takes the short form, as the long one would
  // not fit.
  return packet.size() >= videoChunkHeaderSize && startsWithType ? videoChunkHeaderSize
                                                                 : videoChunkHeaderSizeWithoutType;
}

}  // namespace

std::expected<VideoPacketChunkView, VideoPacketCodecError> VideoPacketChunkView::parse(
    std::span<const std::uint8_t> packet, VideoPacketParseMode mode) {
  auto length = headerLength(packet, mode);
  if (!length) return std::unexpected(length.error());
  const std::size_t h = *length;
  // Every read below relies on this one check, since loadBigEndian has no bounds of its own.
  if (packet.size() < h) return std::unexpected(Error::packetTooSmall(static_cast<std::int64_t>(packet.size())));

  // Offsets within the 24 bytes that follow the type byte, if any; the two
  // reserved bytes at 10 are skipped.
  const std::uint8_t* header = packet.data() + (h - videoChunkHeaderSizeWithoutType);
  VideoPacketChunkView chunk;
  // In the 25-byte form `header` points at packet byte 1, so 01 00 00 00 07 reads as frame 7; in
  // the 24-byte form it points at byte 0.
  chunk.frameId = loadBigEndian<std::uint32_t>(header);
  chunk.chunkIndex = loadBigEndian<std::uint16_t>(header + 4);
  chunk.totalChunks = loadBigEndian<std::uint16_t>(header + 6);
  // The other flag bits are ignored, so a packet that sets them still parses.
  chunk.isKeyFrame = (header[8] & 0x01) != 0;
  chunk.streamId = header[9];
  chunk.timestampUs = loadBigEndian<std::uint64_t>(header + 12);
  chunk.totalSize = loadBigEndian<std::uint32_t>(header + 20);
  // Empty when the packet ends with its header, which is not an error here.
  chunk.payload = packet.subspan(h);
  chunk.includedTypeByte = h == videoChunkHeaderSize;

  // Tested before the index: with a total of 0 every index would fail the next check and be
  // reported as the wrong error.
  if (chunk.totalChunks == 0) return std::unexpected(Error::invalidTotalChunks(0));
  if (chunk.chunkIndex >= chunk.totalChunks) {
    return std::unexpected(Error::invalidChunkIndex(chunk.chunkIndex, chunk.totalChunks));
  }
  return chunk;
}

std::expected<VideoPacketChunk, VideoPacketCodecError> VideoPacketChunk::parse(std::span<const std::uint8_t> packet,
                                                                               VideoPacketParseMode mode) {
  auto view = VideoPacketChunkView::parse(packet, mode);
  if (!view) return std::unexpected(view.error());
  return from(*view);
}

// Copies the payload, so the result stays valid after the packet buffer is reused.
VideoPacketChunk VideoPacketChunk::from(const VideoPacketChunkView& view) {
  return VideoPacketChunk{
      .frameId = view.frameId,
      .chunkIndex = view.chunkIndex,
      .totalChunks = view.totalChunks,
      .isKeyFrame = view.isKeyFrame,
      .streamId = view.streamId,
      .timestampUs = view.timestampUs,
      .totalSize = view.totalSize,
      .payload = std::vector<std::uint8_t>(view.payload.begin(), view.payload.end()),
      .includedTypeByte = view.includedTypeByte,
  };
}

VideoPacketChunkView VideoPacketChunk::view() const {
  return VideoPacketChunkView{
      .frameId = frameId,
      .chunkIndex = chunkIndex,
      .totalChunks = totalChunks,
      .isKeyFrame = isKeyFrame,
      .streamId = streamId,
      .timestampUs = timestampUs,
      .totalSize = totalSize,
      .payload = payload,
      .includedTypeByte = includedTypeByte,
  };
}

}  // namespace qel::transport
