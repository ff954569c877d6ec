#include "transport/wire/video_packet_chunk.hpp"

#include "platform/byte_reader.hpp"
#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport {
namespace {

using Error = VideoPacketCodecError;

std::expected<std::size_t, Error> headerLength(std::span<const std::uint8_t> packet, VideoPacketParseMode mode) {
  const bool startsWithType = !packet.empty() && packet[0] == videoChunkTypeByte;
  switch (mode) {
    case VideoPacketParseMode::withTypeByte:
      if (packet.size() < videoChunkHeaderSize) {
        return std::unexpected(Error::packetTooSmall(static_cast<std::int64_t>(packet.size())));
      }
      if (!startsWithType) return std::unexpected(Error::missingTypeByte(packet[0]));
      return videoChunkHeaderSize;
    case VideoPacketParseMode::withoutTypeByte: return videoChunkHeaderSizeWithoutType;
    case VideoPacketParseMode::auto_:
      break;
  }
  return packet.size() >= videoChunkHeaderSize && startsWithType ? videoChunkHeaderSize
                                                                 : videoChunkHeaderSizeWithoutType;
}

}  // namespace

std::expected<VideoPacketChunkView, VideoPacketCodecError> VideoPacketChunkView::parse(
    std::span<const std::uint8_t> packet, VideoPacketParseMode mode) {
  auto length = headerLength(packet, mode);
  if (!length) return std::unexpected(length.error());
  const std::size_t h = *length;
  if (packet.size() < h) return std::unexpected(Error::packetTooSmall(static_cast<std::int64_t>(packet.size())));

  // The length check above covers every read below; value_or only keeps the
  // reads total.
  platform::ByteReader reader(packet.subspan(h - videoChunkHeaderSizeWithoutType, videoChunkHeaderSizeWithoutType));
  VideoPacketChunkView chunk;
  chunk.frameId = reader.readU32().value_or(0);
  chunk.chunkIndex = reader.readU16().value_or(0);
  chunk.totalChunks = reader.readU16().value_or(0);
  chunk.isKeyFrame = (reader.readU8().value_or(0) & 0x01) != 0;
  chunk.streamId = reader.readU8().value_or(0);
  (void)reader.skip(2);  // reserved
  chunk.timestampUs = reader.readU64().value_or(0);
  chunk.totalSize = reader.readU32().value_or(0);
  chunk.payload = packet.subspan(h);
  chunk.includedTypeByte = h == videoChunkHeaderSize;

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
