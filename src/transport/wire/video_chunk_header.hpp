// The 25-byte header of a video chunk packet and its two in-place writers.
//
//   offset  size  field
//        0     1  type, always 0x01
//        1     4  frameId
//        5     2  chunkIndex (0-based)
//        7     2  totalChunks (1...65535)
//        9     1  flags: bit 0 = keyframe (written 0x01 or 0x00)
//       10     1  streamId
//       11     2  reserved, written as zero
//       13     8  timestampUs
//       21     4  totalSize (bytes of the whole frame)
//       25     n  payload: this chunk's slice of the frame
//
// All integers big-endian. A carrier that has consumed the type byte hands
// on the remaining 24 header bytes followed by the payload.
//
// The writers sit on the path of every sent frame: they write straight into
// the caller's buffer and allocate nothing. Both return the byte count the
// packet needs whether or not they wrote, so a caller can size its buffer by
// passing a null one first.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::transport {

inline constexpr std::uint8_t videoChunkTypeByte = 0x01;
inline constexpr std::size_t videoChunkHeaderSize = 25;
inline constexpr std::size_t videoChunkHeaderSizeWithoutType = 24;

// Writes the 25 header bytes into `buffer` when it is non-null and
// `capacity` >= 25; otherwise writes nothing. Returns 25 either way. The
// flags byte is 1 when `isKeyFrame` is non-zero, else 0.
std::size_t video_chunk_write_header(std::uint8_t* buffer, std::size_t capacity, std::uint32_t frameId,
                                     std::uint16_t chunkIndex, std::uint16_t totalChunks, int isKeyFrame,
                                     std::uint8_t streamId, std::uint64_t timestampUs,
                                     std::uint32_t totalSize) noexcept;

// Writes the header and then `payloadLength` bytes of `payload` at offset 25
// when `buffer` is non-null and `capacity` >= payloadLength + 25; otherwise
// writes nothing. The payload copy is skipped when `payload` is null or
// `payloadLength` is 0. Returns payloadLength + 25 (saturating at SIZE_MAX,
// a size no buffer can have).
std::size_t video_chunk_write_packet(std::uint8_t* buffer, std::size_t capacity, std::uint32_t frameId,
                                     std::uint16_t chunkIndex, std::uint16_t totalChunks, int isKeyFrame,
                                     std::uint8_t streamId, std::uint64_t timestampUs, std::uint32_t totalSize,
                                     const std::uint8_t* payload, std::size_t payloadLength) noexcept;

}  // namespace qel::transport
