// Building video chunk packets field by field for the chunk codec tests.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport::chunktest {

struct ChunkFields {
  std::uint32_t frameId = 7;
  std::uint16_t chunkIndex = 0;
  std::uint16_t totalChunks = 1;
  bool isKeyFrame = false;
  std::uint8_t streamId = 0;
  std::uint64_t timestampUs = 1'000;
  std::uint32_t totalSize = 0;
  std::vector<std::uint8_t> payload;
};

// The 25-byte form, exactly as the sender writes it.
inline std::vector<std::uint8_t> chunkPacket(const ChunkFields& f) {
  std::vector<std::uint8_t> packet(videoChunkHeaderSize + f.payload.size());
  video_chunk_write_packet(packet.data(), packet.size(), f.frameId, f.chunkIndex, f.totalChunks, f.isKeyFrame ? 1 : 0,
                           f.streamId, f.timestampUs, f.totalSize, f.payload.data(), f.payload.size());
  return packet;
}

// The 24-byte form a carrier hands on after consuming the type byte.
inline std::vector<std::uint8_t> withoutTypeByte(std::vector<std::uint8_t> packet) {
  packet.erase(packet.begin());
  return packet;
}

}  // namespace qel::transport::chunktest
