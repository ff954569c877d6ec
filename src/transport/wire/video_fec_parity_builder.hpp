// The sender side of the video FEC: parity packets for the chunk payloads of
// one encoded frame, either XOR parity per group of consecutive chunks or
// Reed-Solomon parity over the whole frame. Chunk j of the list is the chunk
// with chunkIndex j.
//
// Frames that cannot be protected get nothing: one chunk, only empty chunks,
// a Reed-Solomon code of more than 255 symbols, or values the packet fields
// cannot hold (more than 255 chunks in a group, a chunk longer than 65535
// bytes, a group starting past 65535), which the chunk packetiser's limits
// already rule out.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/wire/reed_solomon.hpp"

namespace qel::transport {

using ChunkPayloads = std::span<const std::span<const std::uint8_t>>;

struct VideoFECParityBuilder {
  struct RSParity {
    std::size_t symbolSize = 0;
    RSSymbols paritySymbols;

    bool operator==(const RSParity&) const = default;
  };

  // One packet per group of at least two chunks, in group order. Groups hold
  // `groupSize` chunks (2 when it is below 3); receivers repair groups of at
  // most 20.
  static std::vector<std::vector<std::uint8_t>> xorPackets(std::uint32_t frameId, ChunkPayloads chunks,
                                                           std::int64_t groupSize);

  // The XOR packet of one group; empty when the group has nothing to protect.
  static std::vector<std::uint8_t> xorPacket(std::uint32_t frameId, std::int64_t startChunkIndex, ChunkPayloads chunks);

  // One packet per parity symbol, in parity-index order; empty when the frame
  // gets no Reed-Solomon parity.
  static std::vector<std::vector<std::uint8_t>> reedSolomonPackets(std::uint32_t frameId, ChunkPayloads chunks,
                                                                   float parityRatio);

  // p = ceil(k × parityRatio), at least 1, parity symbols of the longest
  // chunk's length. Nothing for fewer than two chunks, only empty chunks,
  // k + p above 255, or a NaN ratio.
  static std::optional<RSParity> reedSolomonParity(ChunkPayloads chunks, float parityRatio);
};

}  // namespace qel::transport
