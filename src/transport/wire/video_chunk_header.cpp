/*
 * Packs video chunk headers, and whole chunk packets, into memory the caller owns. The packet
 * writer works out its size first, lets the header writer fill the first 25 bytes, then copies the
 * payload behind them. Each writer settles whether everything fits before its first store, so a
 * refused call leaves the buffer as it was.
 */
#include "transport/wire/video_chunk_header.hpp"

#include <cstring>
#include <limits>

namespace qel::transport {
namespace {

// Big-endian store into a buffer the caller has already bounds-checked; the
// owned-vector ByteWriter does not fit a writer that must not allocate.
template <class T>
void storeBigEndian(std::uint8_t* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The top byte goes first: for a 4-byte 0x01020304 the shifts are 24, 16, 8 and 0, which
    // stores 01 02 03 04 on any host.
    at[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

}  // namespace

std::size_t video_chunk_write_header(std::uint8_t* buffer, std::size_t capacity, std::uint32_t frameId,
                                     std::uint16_t chunkIndex, std::uint16_t totalChunks, int isKeyFrame,
                                     std::uint8_t streamId, std::uint64_t timestampUs,
                                     std::uint32_t totalSize) noexcept {
  if (buffer == nullptr || capacity < videoChunkHeaderSize) return videoChunkHeaderSize;
  buffer[0] = videoChunkTypeByte;
  storeBigEndian(buffer + 1, frameId);
  storeBigEndian(buffer + 5, chunkIndex);
  storeBigEndian(buffer + 7, totalChunks);
  buffer[9] = isKeyFrame != 0 ? 0x01 : 0x00;
  buffer[10] = streamId;
  // Stored explicitly because the buffer may be uninitialised memory, whose stale bytes would
  // otherwise be sent.
  buffer[11] = 0;
  buffer[12] = 0;
  storeBigEndian(buffer + 13, timestampUs);
  storeBigEndian(buffer + 21, totalSize);
  return videoChunkHeaderSize;
}

std::size_t video_chunk_write_packet(std::uint8_t* buffer, std::size_t capacity, std::uint32_t frameId,
                                     std::uint16_t chunkIndex, std::uint16_t totalChunks, int isKeyFrame,
                                     std::uint8_t streamId, std::uint64_t timestampUs, std::uint32_t totalSize,
                                     const std::uint8_t* payload, std::size_t payloadLength) noexcept {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  // Compares before adding, so a huge payloadLength cannot wrap to a small size that passes the
  // capacity check.
  const std::size_t needed = payloadLength > most - videoChunkHeaderSize ? most : payloadLength + videoChunkHeaderSize;
  if (buffer == nullptr || capacity < needed || needed == most) return needed;
  video_chunk_write_header(buffer, capacity, frameId, chunkIndex, totalChunks, isKeyFrame, streamId, timestampUs,
                           totalSize);
  if (payload != nullptr && payloadLength > 0) std::memcpy(buffer + videoChunkHeaderSize, payload, payloadLength);
  return needed;
}

}  // namespace qel::transport
