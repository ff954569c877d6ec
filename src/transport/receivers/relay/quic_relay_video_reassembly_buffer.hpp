// The relay receiver's store of partially received video frames.
//
// Chunks come from the network (insert) and from forward error correction
// (insertRecoveredChunk). A frame whose chunks are all present leaves as one
// QUICRelayReassembledVideoFrame; a frame of one chunk never enters. Every
// call reports what happened to its chunk and which partial frames it
// removed without completing them, so the receiver can count them and ask
// for a key frame.
//
// Memory is bounded by the limits whatever a peer sends: at most
// maxPartialFrames frames (a new frame evicts the one created earliest), at
// most maxAggregatePartialBytes chunk bytes in all (new bytes evict frames
// created earliest, never the frame they belong to), and per frame at most
// its declared totalSize of network bytes and maxFrameBytes +
// maxChunkPayloadBytes in all. A frame older than the caller's timeout is
// expired when a new multi-chunk frame begins; chunks of frames already held
// do not expire anything.
//
// Storage: the payloads of one frame are appended to one buffer in arrival
// order. A new frame's buffer is reserved at its declared size while the
// reservations of all partial frames together stay within
// maxAggregatePartialBytes; past that, a buffer grows with the bytes that
// actually arrive (to at most twice them), so headers that promise large
// frames cannot make the buffer reserve more than that allowance. When the
// chunks arrived in index order -- nearly always -- the buffer already is
// the frame and is handed out without a second copy. A stored chunk's bytes never change; a network chunk that
// repeats a held index must repeat its bytes, or the frame is dropped.
//
// Ages are measured on the monotonic clock: a step of the wall clock must
// neither expire every frame nor keep stale ones. The buffer has no clock,
// lock or timer: the caller passes the time with every network chunk.
//
// Threads: a plain value; the relay receiver uses it on its network queue
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/runtime/clocks.hpp"
#include "transport/receivers/relay/quic_relay_reassembled_video_frame.hpp"
#include "transport/receivers/relay/quic_relay_video_chunk.hpp"
#include "transport/receivers/relay/quic_relay_video_reassembly_error.hpp"

namespace qel::transport {

enum class QUICRelayVideoReassemblyDisposition : std::uint8_t { rejected, stored, duplicate, ignored, completed };

struct QUICRelayVideoReassemblyOutcome {
  QUICRelayVideoReassemblyDisposition disposition = QUICRelayVideoReassemblyDisposition::ignored;
  std::optional<QUICRelayVideoReassemblyError> error{};   // present exactly when rejected
  std::optional<QUICRelayReassembledVideoFrame> frame{};  // present exactly when completed
  // Partial frames this call removed without completing them: expired ones
  // (oldest first), then evicted ones in eviction order, then the chunk's
  // own frame when this call dropped it.
  std::vector<std::uint32_t> droppedFrameIDs{};

  friend bool operator==(const QUICRelayVideoReassemblyOutcome&, const QUICRelayVideoReassemblyOutcome&) = default;
};

class QUICRelayVideoReassemblyBuffer {
 public:
  using TimePoint = platform::MonotonicClock::time_point;

  // What the buffer holds of one partial frame (tests, FEC and diagnostics).
  struct PartialFrameInfo {
    QUICRelayVideoFrameHeader header;  // of the chunk that created it
    TimePoint createdAt;
    std::int64_t chunkCount = 0;           // chunks held
    std::int64_t storedBytes = 0;          // network and rebuilt chunks
    std::int64_t networkPayloadBytes = 0;  // network chunks only
    std::int64_t reservedBytes = 0;        // its declared size when reserved at once, else 0

    friend bool operator==(const PartialFrameInfo&, const PartialFrameInfo&) = default;
  };

  // `limits` are clamped (QUICRelayVideoReassemblyLimits::clamped).
  explicit QUICRelayVideoReassemblyBuffer(const QUICRelayVideoReassemblyLimits& limits = {});

  // A chunk from the network, as parseRelayVideoChunk gives it (a chunk
  // that breaks the parser's rules is rejected with the parser's error and
  // changes nothing). `partialFrameTimeout` is how old a partial frame may
  // grow before a new multi-chunk frame expires it (exactly that old stays).
  QUICRelayVideoReassemblyOutcome insert(const QUICRelayVideoChunk& chunk, TimePoint now,
                                         platform::Duration partialFrameTimeout);

  // A chunk rebuilt by FEC for a frame that is held: never creates a frame,
  // never expires any, is never compared with a held chunk (a held index
  // gives `duplicate`), and may be longer than the frame still needs when it
  // is the frame's last chunk (the extra bytes are left out).
  QUICRelayVideoReassemblyOutcome insertRecoveredChunk(std::uint32_t frameId, std::int64_t chunkIndex,
                                                       std::span<const std::uint8_t> payload);

  // The bytes of a held chunk as stored (a rebuilt last chunk with its extra
  // bytes); valid until the buffer next changes.
  std::optional<std::span<const std::uint8_t>> storedChunk(std::uint32_t frameId, std::int64_t chunkIndex) const;
  // The chunk count of a held frame.
  std::optional<std::int64_t> partialFrameTotalChunks(std::uint32_t frameId) const;
  // The chunk indices a held frame holds, ascending; empty when not held.
  std::vector<std::int64_t> storedChunkIndices(std::uint32_t frameId) const;

  // True when some partial key frame precedes `frameId` (serial order);
  // a partial frame with that id itself does not count.
  bool hasPartialKeyframe(std::uint32_t before) const;
  // Drops every partial frame at or before `frameId` (serial order),
  // reporting nothing.
  void removePartialFrames(std::uint32_t through);
  void removeAll();

  const QUICRelayVideoReassemblyLimits& limits() const { return limits_; }
  std::int64_t aggregatePartialBytes() const { return aggregatePartialBytes_; }
  // Bytes reserved at once for the partial frames' declared sizes (at most
  // maxAggregatePartialBytes).
  std::int64_t reservedBytes() const { return reservedBytes_; }
  std::size_t partialFrameCount() const { return partialFrames_.size(); }
  // In creation order.
  std::vector<std::uint32_t> partialFrameIDs() const;
  std::optional<PartialFrameInfo> partialFrame(std::uint32_t frameId) const;

 private:
  struct Piece {
    std::size_t offset = 0;  // in PartialFrame::bytes
    std::size_t length = 0;
    bool allowsTrailingPadding = false;  // a rebuilt last chunk
  };

  struct PartialFrame {
    QUICRelayVideoFrameHeader header;
    TimePoint createdAt;
    std::vector<std::uint8_t> bytes;  // payloads in arrival order
    std::vector<Piece> pieces;        // arrival order
    // By chunk index: 1 + the chunk's position in `pieces`, or 0 while it is
    // missing. Sized from the checked chunk count when the frame is created,
    // so finding a chunk costs the same in any arrival order.
    std::vector<std::uint32_t> pieceOf;
    std::int64_t storedBytes = 0;
    std::int64_t networkPayloadBytes = 0;
    std::int64_t reservedBytes = 0;  // reserved at creation, counted in reservedBytes_

    const Piece* piece(std::int64_t chunkIndex) const;
    void store(std::int64_t chunkIndex, std::span<const std::uint8_t> payload, bool allowsTrailingPadding);
  };

  using Outcome = QUICRelayVideoReassemblyOutcome;

  PartialFrame* find(std::uint32_t frameId);
  const PartialFrame* find(std::uint32_t frameId) const;
  std::vector<std::uint32_t> expirePartialFrames(TimePoint now, platform::Duration timeout);
  bool makeRoom(std::int64_t bytes, bool creatingFrame, std::optional<std::uint32_t> keeping,
                std::vector<std::uint32_t>& dropped);
  std::optional<std::uint32_t> oldestPartialFrameID(std::optional<std::uint32_t> excluding) const;
  Outcome completeIfReady(std::uint32_t frameId, std::vector<std::uint32_t> dropped);
  std::optional<std::vector<std::uint8_t>> assemble(PartialFrame& frame) const;
  std::optional<PartialFrame> removePartialFrame(std::uint32_t frameId);
  // The most bytes one partial frame may hold.
  std::int64_t perFrameByteLimit() const { return limits_.maxFrameBytes + limits_.maxChunkPayloadBytes; }

  QUICRelayVideoReassemblyLimits limits_;
  // In creation order, which breaks ties between equal createdAt.
  std::vector<PartialFrame> partialFrames_;
  std::int64_t aggregatePartialBytes_ = 0;
  std::int64_t reservedBytes_ = 0;  // sum of reservedBytes over partialFrames_
};

}  // namespace qel::transport
