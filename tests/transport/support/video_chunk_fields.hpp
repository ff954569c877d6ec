// Video chunk packets built field by field for the tests of every chunk
// reader (the wire codec, the reassemblers, the receiver's parser): the
// sender's own writer lays out the header, then the bytes it never writes
// (another type byte, flag bits, the reserved bytes) are set as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport::chunktest {

struct ChunkFields {
  std::uint8_t type = videoChunkTypeByte;
  std::uint32_t frameId = 7;
  std::uint16_t chunkIndex = 0;
  std::uint16_t totalChunks = 1;
  bool isKeyFrame = false;
  std::uint8_t flags = 0;  // or-ed with the key-frame bit
  std::uint8_t streamId = 0;
  std::uint8_t reserved1 = 0;
  std::uint8_t reserved2 = 0;
  std::uint64_t timestampUs = 1'000;
  std::uint32_t totalSize = 0;
  std::vector<std::uint8_t> payload;
};

// The 25-byte form, as a relay record carries it.
inline std::vector<std::uint8_t> chunkPacket(const ChunkFields& f) {
  std::vector<std::uint8_t> packet(videoChunkHeaderSize + f.payload.size());
  video_chunk_write_packet(packet.data(), packet.size(), f.frameId, f.chunkIndex, f.totalChunks, f.isKeyFrame ? 1 : 0,
                           f.streamId, f.timestampUs, f.totalSize, f.payload.data(), f.payload.size());
  packet[0] = f.type;
  packet[9] |= f.flags;
  packet[11] = f.reserved1;
  packet[12] = f.reserved2;
  return packet;
}

// The 24-byte form a carrier hands on after consuming the type byte.
inline std::vector<std::uint8_t> withoutTypeByte(std::vector<std::uint8_t> packet) {
  packet.erase(packet.begin());
  return packet;
}

// `count` bytes counting up from `first`.
inline std::vector<std::uint8_t> bytesFrom(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

}  // namespace qel::transport::chunktest
