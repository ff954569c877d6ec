// The chunks of one frame that have arrived so far (internal to
// VideoPacketReassembler).
//
// Every chunk before the last carries the same number of bytes in an honest
// stream, so chunk i belongs at i times that length: chunks are written
// straight to their place in one byte buffer, and that buffer already is the
// frame when the last one lands, whatever order they came in. Each received
// byte is copied once. A chunk that skips ahead leaves a hole of zero bytes
// for the ones it passed, which the late ones (often rebuilt by forward error
// correction) fill. A chunk that does not fit that layout (a length unlike
// the others, a place past the frame's end, a hole too large for the bytes
// held) turns the frame to arrival order: from then on payloads are appended,
// the list of where each chunk lies is kept in index order, and the chunks
// are put in index order by one more copy at completion. Either way a held
// chunk is found without scanning: by its place, or by a binary search of
// that list.
//
// Memory follows the bytes that actually arrived, never what a header
// claims, and stays within the declared totalSize: the chunks before the
// last must fit in it together (one that would take them past it is
// refused), and of the last chunk only what can still lie inside the frame
// is kept. The last chunk is cut rather than refused because a
// Reed-Solomon-rebuilt last chunk comes back zero-padded to the symbol size;
// the frame's end is where totalSize says. The buffer, holes included, grows
// to at most growthLimit times the bytes held. So a forged header (65535
// chunks, a 4 GiB totalSize) costs the sender the bytes it has to send, not
// the receiver. The one structure sized from the header is the bitmap of
// chunks held: one bit per chunk, at most 8 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/runtime/clocks.hpp"
#include "transport/wire/video_packet_chunk.hpp"

namespace qel::transport {

class PartialVideoFrame {
 public:
  // How far ahead of the bytes held the buffer may reserve.
  static constexpr std::size_t growthLimit = 16;

  // The frame `first` belongs to, holding no chunk yet. `first` must have
  // totalChunks in 1...65535.
  PartialVideoFrame(const VideoPacketChunkView& first, platform::MonotonicClock::time_point createdAt);

  // Whether `chunk` agrees with this frame's totalChunks, totalSize,
  // timestampUs, streamId and keyframe flag.
  bool matches(const VideoPacketChunkView& chunk) const;
  bool holds(std::int64_t chunkIndex) const;
  // The bytes kept of a held chunk (a last chunk as cut); valid until the
  // frame next changes.
  std::optional<std::span<const std::uint8_t>> chunk(std::int64_t chunkIndex) const;

  // Keeps `payload` as chunk `chunkIndex` (in range, not held yet).
  // Refuses, with totalSizeMismatch {totalSize, bytes the chunks before the
  // last would hold}, a chunk before the last that would take them past
  // totalSize; the frame is then unchanged. The last chunk is never refused
  // for its size; its bytes past the frame's end are dropped.
  std::expected<void, VideoPacketCodecError> store(std::int64_t chunkIndex, std::span<const std::uint8_t> payload);

  bool complete() const { return storedChunks_ == static_cast<std::size_t>(totalChunks); }

  // The frame's first totalSize bytes in index order, once complete():
  // totalSizeMismatch {totalSize, payload bytes received} when they fall
  // short of totalSize (or totalSize is below 1). Leaves this object empty.
  std::expected<std::vector<std::uint8_t>, VideoPacketCodecError> takeFrame();

  // The bytes kept of the chunks held; the holes between them are not counted.
  std::size_t bytesHeld() const { return keptBytes_; }
  std::size_t bytesReserved() const { return bytes_.capacity(); }

  std::uint32_t frameId = 0;
  std::int64_t totalChunks = 0;
  std::int64_t totalSize = 0;
  bool isKeyFrame = false;
  std::uint64_t timestampUs = 0;
  std::uint8_t streamId = 0;
  platform::MonotonicClock::time_point createdAt;

 private:
  struct Piece {
    std::size_t offset = 0;  // in bytes_
    std::size_t length = 0;
    std::int64_t chunkIndex = 0;
  };

  // Reserves for `needed` bytes in all, in proportion to the `held` ones.
  void reserveFor(std::size_t needed, std::size_t held);
  // Writes the chunk at its place; false (and the frame turned to arrival
  // order) when it does not fit there.
  bool storeInPlace(std::size_t index, std::span<const std::uint8_t> kept, bool isLast);
  void storeInArrivalOrder(std::int64_t chunkIndex, std::span<const std::uint8_t> kept);
  // Lists where the chunks held so far lie, for the appends that follow.
  void leavePlaces();

  std::vector<std::uint8_t> bytes_;  // the chunks at their places, else in arrival order (the last one cut)
  std::vector<Piece> pieces_;        // chunk index order, once the chunks are in arrival order
  std::vector<std::uint64_t> held_;  // one bit per chunk index
  std::size_t storedChunks_ = 0;
  std::size_t earlierChunkBytes_ = 0;  // payload bytes of the chunks before the last
  std::size_t payloadBytes_ = 0;       // every payload byte received, uncut
  std::size_t keptBytes_ = 0;          // every byte kept, holes aside
  std::size_t placeLength_ = 0;        // the length of the chunks before the last, once one is held
  bool inPlace_ = true;                // chunk i lies at i * placeLength_
  bool arrivedInIndexOrder_ = true;    // bytes_ is the frame's prefix
};

}  // namespace qel::transport
