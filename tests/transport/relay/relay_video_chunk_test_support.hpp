// Relay video chunk records built field by field, every header byte
// settable (flag bits and reserved bytes too).
#pragma once

#include <cstdint>
#include <vector>

#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport::relaytest {

struct RecordFields {
  std::uint8_t type = 0x01;
  std::uint32_t frameId = 7;
  std::uint16_t chunkIndex = 0;
  std::uint16_t totalChunks = 1;
  std::uint8_t flags = 0;
  std::uint8_t streamId = 0;
  std::uint8_t reserved1 = 0;
  std::uint8_t reserved2 = 0;
  std::uint64_t timestamp = 1'000;
  std::uint32_t totalSize = 0;
  std::vector<std::uint8_t> payload;
};

inline std::vector<std::uint8_t> relayRecord(const RecordFields& f) {
  std::vector<std::uint8_t> record(videoChunkHeaderSize + f.payload.size());
  video_chunk_write_packet(record.data(), record.size(), f.frameId, f.chunkIndex, f.totalChunks, 0, f.streamId,
                           f.timestamp, f.totalSize, f.payload.data(), f.payload.size());
  record[0] = f.type;
  record[9] = f.flags;
  record[11] = f.reserved1;
  record[12] = f.reserved2;
  return record;
}

// `count` bytes counting up from `first`.
inline std::vector<std::uint8_t> bytesFrom(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

}  // namespace qel::transport::relaytest
