/*
 * Cuts one encoded frame into packets, each a header followed by a slice of the frame.
 * chunkCount() does the validation and packetize() runs it first, so the narrowing casts and
 * offsets that follow need no checks of their own. The packets then sit in one buffer at a fixed
 * stride, and writeChunk() fills them one by one through spans onto that buffer.
 */
#include "transport/wire/video_packetizer.hpp"

#include <algorithm>
#include <limits>

#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport {
namespace {

// The chunk total travels as a 16-bit value, so 65535 is the most it can say; the highest index is
// then 65534.
constexpr std::size_t maxChunks = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t maxFrameBytes = std::numeric_limits<std::uint32_t>::max();

}  // namespace

bool VideoPacketizer::writeChunk(std::span<std::uint8_t> buffer, std::uint32_t frameId, std::uint16_t chunkIndex,
                                 std::uint16_t totalChunks, bool isKeyFrame, std::uint8_t streamId,
                                 std::uint64_t timestampUs, std::uint32_t totalSize,
                                 std::span<const std::uint8_t> payload) {
  const std::size_t packetLength = videoChunkHeaderSize + payload.size();
  if (buffer.size() < packetLength) return false;
  video_chunk_write_packet(buffer.data(), packetLength, frameId, chunkIndex, totalChunks, isKeyFrame ? 1 : 0, streamId,
                           timestampUs, totalSize, payload.data(), payload.size());
  return true;
}

std::expected<std::size_t, VideoPacketCodecError> VideoPacketizer::chunkCount(std::size_t frameBytes,
                                                                              std::int64_t maxPayloadBytes) {
  // Refusing an empty frame here means the count is at least 1 further down and perChunk in
  // packetize() is never zero.
  if (frameBytes == 0) return std::unexpected(VideoPacketCodecError::emptyPayload());
  // Values below 1 must go before the cast: zero would divide by zero, and a negative maximum
  // would turn into a huge unsigned one.
  if (maxPayloadBytes < 1) return std::unexpected(VideoPacketCodecError::invalidMaxPayloadBytes(maxPayloadBytes));
  const auto perChunk = static_cast<std::uint64_t>(maxPayloadBytes);
  const std::uint64_t bytes = frameBytes;
  // Rounds up by testing the remainder, since adding perChunk - 1 first could wrap for very large
  // values. 2500 bytes at 1200 a chunk give 2 + 1 = 3; 2400 bytes give exactly 2.
  const std::uint64_t count = bytes / perChunk + (bytes % perChunk != 0 ? 1 : 0);
  if (count > maxChunks) {
    // A frame below 2^63 bytes needs fewer than 2^63 chunks.
    return std::unexpected(VideoPacketCodecError::tooManyChunks(static_cast<std::int64_t>(count)));
  }
  // Reached only with a maximum above 65536 bytes, because a smaller one already needs too many
  // chunks for such a frame.
  if (bytes > maxFrameBytes) {
    return std::unexpected(VideoPacketCodecError::frameTooLarge(static_cast<std::int64_t>(bytes)));
  }
  return static_cast<std::size_t>(count);
}

std::expected<VideoChunkPackets, VideoPacketCodecError> VideoPacketizer::packetize(
    std::span<const std::uint8_t> frame, std::uint32_t frameId, bool isKeyFrame, std::uint8_t streamId,
    std::uint64_t timestampUs, std::int64_t maxPayloadBytes) {
  auto count = chunkCount(frame.size(), maxPayloadBytes);
  if (!count) return std::unexpected(count.error());

  // chunkCount() bounded both: at most 65535 chunks and 2^32 - 1 bytes, so
  // maxPayloadBytes may be large but every slice below lies inside the frame
  // and the buffer below is at most 65535 headers more than the frame.
  const auto totalChunks = static_cast<std::uint16_t>(*count);
  const auto totalSize = static_cast<std::uint32_t>(frame.size());
  // Capping at the frame size keeps the stride small when the maximum is huge: a 500-byte frame
  // with a maximum of 10^12 gets a stride of one header plus 500.
  const std::size_t perChunk =
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(maxPayloadBytes), frame.size()));
  const std::size_t stride = videoChunkHeaderSize + perChunk;

  // Each packet's span is exactly its length, so every writeChunk() below
  // succeeds and, header and payload together, every byte gets written.
  VideoChunkPackets packets(stride, *count, *count * videoChunkHeaderSize + frame.size());
  const std::span<std::uint8_t> bytes = packets.mutableBytes();
  for (std::size_t index = 0; index < *count; ++index) {
    const std::size_t start = index * perChunk;
    // With 2500 bytes at 1200 a chunk, the starts 0, 1200 and 2400 give slices of 1200, 1200 and
    // 100. The start stays below the frame size because the count was rounded up, so the
    // subtraction can't wrap.
    const auto payload = frame.subspan(start, std::min(perChunk, frame.size() - start));
    // Only the last packet can be shorter than the stride, so the packets lie without gaps and the
    // last one ends where the buffer ends.
    const auto packet = bytes.subspan(index * stride, videoChunkHeaderSize + payload.size());
    (void)writeChunk(packet, frameId, static_cast<std::uint16_t>(index), totalChunks, isKeyFrame, streamId, timestampUs,
                     totalSize, payload);
  }
  return packets;
}

}  // namespace qel::transport
