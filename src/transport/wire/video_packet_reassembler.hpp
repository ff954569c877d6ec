// Gathers video chunk packets, arriving in any order, back into frames.
//
// The chunk format's self-contained reference for the receiving end, beside
// VideoPacketizer for the sending end. No receiver uses it: every receiver
// reassembles with the relay receiver's QUICRelayVideoReassemblyBuffer, which
// the tests and the video chunk fuzz target hold to this one.
//
// Frames are keyed by (streamId, frameId): equal frame numbers of two streams
// are two frames. A frame of one chunk is returned at once and never enters
// the table. Memory is bounded three ways: at most maxPartialFrames frames
// under reassembly (the oldest by first chunk is dropped beyond that), each
// dropped once older than partialFrameTimeout, and each bounded by its
// declared totalSize: a chunk before the last that would take the frame past
// it is refused with totalSizeMismatch, and the last chunk's bytes past the
// frame's end (a Reed-Solomon-rebuilt one is zero-padded) are cut, as every
// completed frame is cut to totalSize. Ages are measured on the monotonic
// clock from the frame's first chunk; later chunks do not refresh them.
//
// Nothing is remembered of completed or dropped frames: a late chunk of one
// starts a new partial frame, which can only age out.
//
// Threads: every call may come from any thread. Each insertion, snapshot and
// reset holds the one mutex for its whole run, so the chunks fed to one
// reassembler are processed one at a time; parsing happens before the lock
// is taken. The reassembler never logs: callers log the errors' texts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "platform/runtime/clocks.hpp"
#include "transport/wire/partial_video_frame.hpp"
#include "transport/wire/reassembled_video_frame.hpp"
#include "transport/wire/video_packet_chunk.hpp"
#include "transport/wire/video_packet_codec_error.hpp"

namespace qel::transport {

class VideoPacketReassembler {
 public:
  struct Snapshot {
    std::uint64_t packetsAccepted = 0;   // every chunk that reached insertion
    std::uint64_t duplicatePackets = 0;  // chunks already held
    std::uint64_t completedFrames = 0;
    std::uint64_t staleFramesDropped = 0;  // by age or by the frame limit
    std::int64_t partialFrameCount = 0;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // A completed frame, nothing (chunk kept, or a duplicate), or the reason
  // the chunk was refused.
  using Result = std::expected<std::optional<ReassembledVideoFrame>, VideoPacketCodecError>;
  using TimePoint = platform::MonotonicClock::time_point;

  // Keeps at least 1 frame and a timeout of at least 0.001 s (NaN reads as
  // 0.001 s, +infinity as never). `clocks` must outlive the reassembler.
  VideoPacketReassembler(std::int64_t maxPartialFrames, double partialFrameTimeout,
                         const platform::Clocks& clocks = platform::SystemClocks::instance());
  VideoPacketReassembler(const VideoPacketReassembler&) = delete;
  VideoPacketReassembler& operator=(const VideoPacketReassembler&) = delete;

  // Parses `packet` and inserts it. A parse failure leaves the reassembler
  // untouched and uncounted.
  Result ingest(std::span<const std::uint8_t> packet, VideoPacketParseMode mode);
  // As above with the caller's reading of the monotonic clock, for a
  // receiver that timestamps a batch of datagrams once.
  Result ingest(std::span<const std::uint8_t> packet, VideoPacketParseMode mode, TimePoint now);

  // Errors: inconsistentFrameHeader (the chunk disagrees with its frame's
  // earlier chunks; the frame keeps what it had), totalSizeMismatch (a
  // chunk before the last would overfill its frame, which keeps what it had;
  // or the completed frame falls short of totalSize, which drops it), and
  // for chunks not made by the parser invalidTotalChunks / invalidChunkIndex.
  Result insert(const VideoPacketChunk& chunk);
  Result insert(const VideoPacketChunkView& chunk);
  Result insert(const VideoPacketChunkView& chunk, TimePoint now);

  Snapshot snapshot() const;
  // Forgets every partial frame and zeroes the counters; the limits stay.
  void reset();

  std::int64_t maxPartialFrames() const { return maxPartialFrames_; }
  double partialFrameTimeout() const { return partialFrameTimeout_; }

 private:
  struct FrameKey {
    std::uint8_t streamId = 0;
    std::uint32_t frameId = 0;
    friend bool operator==(const FrameKey&, const FrameKey&) = default;
  };
  struct FrameKeyHash {
    std::size_t operator()(const FrameKey& key) const noexcept {
      return std::hash<std::uint64_t>{}(std::uint64_t{key.streamId} << 32 | key.frameId);
    }
  };

  // `now` absent: the injected clock is read, once and only when the chunk
  // needs it (a new frame's start, pruning).
  Result insertLocked(const VideoPacketChunkView& chunk, std::optional<TimePoint> now);
  void pruneLocked(TimePoint now);

  const std::int64_t maxPartialFrames_;
  const double partialFrameTimeout_;
  const platform::Duration partialFrameTimeoutDuration_;
  const platform::Clocks& clocks_;

  mutable std::mutex mutex_;
  // All of the following are guarded by mutex_.
  std::unordered_map<FrameKey, PartialVideoFrame, FrameKeyHash> partials_;
  std::uint64_t packetsAccepted_ = 0;
  std::uint64_t duplicatePackets_ = 0;
  std::uint64_t completedFrames_ = 0;
  std::uint64_t staleFramesDropped_ = 0;
};

}  // namespace qel::transport
