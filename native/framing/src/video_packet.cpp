#include "framing/video_packet.hpp"

#include "platform/data/byte_reader.hpp"
#include "platform/data/byte_writer.hpp"

namespace qel::native::framing {

namespace {
constexpr std::uint8_t keyframeFlag = 0x01;
}

std::vector<std::uint8_t> build_video_header(const VideoChunkHeader& header) {
  platform::ByteWriter writer;
  writer.reserve(1 + videoHeaderLength);
  writer.writeU8(videoRecordType);
  writer.writeU32(header.frame_id);
  writer.writeU16(header.chunk_index);
  writer.writeU16(header.total_chunks);
  writer.writeU8(header.keyframe ? keyframeFlag : 0);
  writer.writeU8(header.stream_id);
  writer.writeZeros(2);
  writer.writeU64(header.timestamp_us);
  writer.writeU32(header.total_size);
  return writer.take();
}

std::vector<std::uint8_t> build_video_packet(const VideoChunkHeader& header, std::span<const std::uint8_t> payload) {
  auto bytes = build_video_header(header);
  bytes.reserve(bytes.size() + payload.size());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::expected<ParsedVideoPacket, FramingError> parse_video_packet(std::span<const std::uint8_t> data, bool typed) {
  const std::size_t offset = typed ? 1 : 0;
  if (data.size() < offset + videoHeaderLength) return std::unexpected(FramingError{FramingError::TooSmall{data.size()}});
  if (typed && data[0] != videoRecordType) {
    return std::unexpected(FramingError{FramingError::UnexpectedType{videoRecordType, data[0]}});
  }

  // The length check above guarantees every read below; value_or only keeps
  // the reads total.
  platform::ByteReader reader(data.subspan(offset));
  VideoChunkHeader header;
  header.frame_id = reader.readU32().value_or(0);
  header.chunk_index = reader.readU16().value_or(0);
  header.total_chunks = reader.readU16().value_or(0);
  const auto flags = reader.readU8().value_or(0);
  header.keyframe = (flags & keyframeFlag) != 0;
  header.stream_id = reader.readU8().value_or(0);
  (void)reader.skip(2);
  header.timestamp_us = reader.readU64().value_or(0);
  header.total_size = reader.readU32().value_or(0);

  if (header.total_chunks == 0) return std::unexpected(FramingError{FramingError::InvalidTotalChunks{0}});
  if (header.chunk_index >= header.total_chunks) {
    return std::unexpected(
        FramingError{FramingError::InvalidChunkIndex{header.chunk_index, header.total_chunks}});
  }
  return ParsedVideoPacket{header, reader.readRemaining(), typed};
}

std::expected<ParsedVideoPacket, FramingError> parse_video_packet_auto(std::span<const std::uint8_t> data) {
  const bool typed = !data.empty() && data[0] == videoRecordType && data.size() >= 1 + videoHeaderLength;
  return parse_video_packet(data, typed);
}

}  // namespace qel::native::framing
