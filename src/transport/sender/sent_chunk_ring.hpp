// The last 500 chunk packets sent, kept for retransmission, with an index on
// (frame id, chunk index) so that a request is answered from the newest copy
// of a chunk in time that grows with the frame's chunks, never with the ring
// or with the size of the request.
//
// Thread note: a plain value; the sender keeps it in its send state and
// touches it with the send-state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "transport/hybrid/colour_media_delivery.hpp"
#include "transport/sender/per_leg_values.hpp"

namespace qel::transport {

// One chunk packet kept for retransmission, header included.
struct SentChunk {
  std::uint32_t frameId = 0;
  std::uint16_t chunkIndex = 0;
  std::vector<std::uint8_t> packet;
  std::uint64_t sentAt = 0;
  ColourMediaDestinations legs;  // the legs that accepted the frame
  PerLegValues connections;      // the connections it went out under
  // Retransmissions made from this copy: a viewer that asks for it again
  // and again gets it no more than kMaxResends times.
  std::uint8_t resends = 0;
};

class SentChunkRing {
 public:
  static constexpr std::size_t kCapacity = 500;
  static constexpr std::uint8_t kMaxResends = 2;

  // Keeps the chunk, overwriting the oldest once the ring is full.
  void store(SentChunk chunk);
  void clear();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The slot the next chunk goes to once the ring is full.
  std::size_t writeIndex() const { return writeIdx_; }
  // In slot order (not sending order once the ring has wrapped).
  const std::vector<SentChunk>& entries() const { return entries_; }

  // Chunk index → the newest kept copy, for one frame; empty when none.
  using FrameChunks = std::map<std::uint16_t, std::size_t>;
  const FrameChunks& chunksOf(std::uint32_t frameId) const;
  SentChunk& at(std::size_t slot) { return entries_[slot]; }

 private:
  void forget(std::size_t slot);

  std::vector<SentChunk> entries_;
  std::size_t writeIdx_ = 0;
  std::unordered_map<std::uint32_t, FrameChunks> index_;
};

}  // namespace qel::transport
