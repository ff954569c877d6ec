/*
 * Collects chunks into partial frames and hands out each frame with the call that completes it.
 * The ingest overloads parse first, the insert overloads take a chunk already parsed, and all of
 * them end in insertLocked under the mutex. There a one-chunk frame is answered directly, while
 * others find or create their entry in partials_, store the payload and either leave the table
 * complete or wait. pruneLocked runs after a chunk is stored without completing its frame, so
 * limits are enforced by arriving traffic and not by a timer.
 */
#include "transport/wire/video_packet_reassembler.hpp"

#include <algorithm>
#include <limits>

namespace qel::transport {
namespace {

using Error = VideoPacketCodecError;

constexpr std::int64_t maxWireChunks = std::numeric_limits<std::uint16_t>::max();
constexpr double minimumTimeout = 0.001;

// The one-chunk frame: its payload cut to totalSize, or refused when short.
std::expected<std::vector<std::uint8_t>, Error> fitSingleChunk(const VideoPacketChunkView& chunk) {
  // The test for values below 1 comes first because a negative totalSize would turn into a huge
  // unsigned number in the cast. A totalSize of 10 cuts a 12-byte payload to 10 bytes and refuses
  // a 9-byte one.
  if (chunk.totalSize < 1 || chunk.payload.size() < static_cast<std::uint64_t>(chunk.totalSize)) {
    return std::unexpected(Error::totalSizeMismatch(chunk.totalSize, static_cast<std::int64_t>(chunk.payload.size())));
  }
  const auto bytes = chunk.payload.first(static_cast<std::size_t>(chunk.totalSize));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

// NaN fails the >= test and so falls to the minimum. The duration is computed from the clamped
// member, which works only while partialFrameTimeout_ is declared before it.
VideoPacketReassembler::VideoPacketReassembler(std::int64_t maxPartialFrames, double partialFrameTimeout,
                                               const platform::Clocks& clocks)
    : maxPartialFrames_(std::max<std::int64_t>(1, maxPartialFrames)),
      partialFrameTimeout_(partialFrameTimeout >= minimumTimeout ? partialFrameTimeout : minimumTimeout),
      partialFrameTimeoutDuration_(platform::durationFromSeconds(partialFrameTimeout_)),
      clocks_(clocks) {}

VideoPacketReassembler::Result VideoPacketReassembler::ingest(std::span<const std::uint8_t> packet,
                                                              VideoPacketParseMode mode) {
  auto chunk = VideoPacketChunkView::parse(packet, mode);
  if (!chunk) return std::unexpected(chunk.error());
  std::lock_guard lock(mutex_);
  return insertLocked(*chunk, std::nullopt);
}

VideoPacketReassembler::Result VideoPacketReassembler::ingest(std::span<const std::uint8_t> packet,
                                                              VideoPacketParseMode mode, TimePoint now) {
  auto chunk = VideoPacketChunkView::parse(packet, mode);
  if (!chunk) return std::unexpected(chunk.error());
  std::lock_guard lock(mutex_);
  return insertLocked(*chunk, now);
}

VideoPacketReassembler::Result VideoPacketReassembler::insert(const VideoPacketChunk& chunk) {
  return insert(chunk.view());
}

VideoPacketReassembler::Result VideoPacketReassembler::insert(const VideoPacketChunkView& chunk) {
  std::lock_guard lock(mutex_);
  return insertLocked(chunk, std::nullopt);
}

VideoPacketReassembler::Result VideoPacketReassembler::insert(const VideoPacketChunkView& chunk, TimePoint now) {
  std::lock_guard lock(mutex_);
  return insertLocked(chunk, now);
}

VideoPacketReassembler::Result VideoPacketReassembler::insertLocked(const VideoPacketChunkView& chunk,
                                                                    std::optional<TimePoint> now) {
  // Counted ahead of the checks, so refused chunks and duplicates are included.
  ++packetsAccepted_;
  // The parser guarantees these; a chunk built by hand may not keep them.
  if (chunk.totalChunks < 1 || chunk.totalChunks > maxWireChunks) {
    return std::unexpected(Error::invalidTotalChunks(chunk.totalChunks));
  }
  if (chunk.chunkIndex < 0 || chunk.chunkIndex >= chunk.totalChunks) {
    return std::unexpected(Error::invalidChunkIndex(chunk.chunkIndex, chunk.totalChunks));
  }

  // This path touches neither the table nor the clock: the same one-chunk packet sent twice yields
  // the frame twice, and no pruning happens.
  if (chunk.totalChunks == 1) {
    auto bytes = fitSingleChunk(chunk);
    if (!bytes) return std::unexpected(bytes.error());
    ++completedFrames_;
    return ReassembledVideoFrame{chunk.frameId,    std::move(*bytes), chunk.timestampUs,
                                 chunk.isKeyFrame, chunk.streamId,    1};
  }

  // Stores its reading in `now`, so a new frame's start and the pruning in the same call use the
  // same instant.
  auto currentTime = [&] {
    if (!now) now = clocks_.monotonicNow();
    return *now;
  };
  const FrameKey key{chunk.streamId, chunk.frameId};
  auto found = partials_.find(key);
  // A frame's first chunk builds its partial aside; it joins the table only
  // once the chunk is stored, so a refused first chunk leaves no trace.
  std::optional<PartialVideoFrame> fresh;
  if (found == partials_.end()) fresh.emplace(chunk, currentTime());
  PartialVideoFrame& partial = fresh ? *fresh : found->second;

  // Checked before the duplicate test, so a chunk that contradicts its frame is reported as an
  // error even if its index is already held.
  if (!partial.matches(chunk)) return std::unexpected(Error::inconsistentFrameHeader(chunk.frameId));
  if (partial.holds(chunk.chunkIndex)) {
    ++duplicatePackets_;
    return std::nullopt;
  }
  // On refusal a frame already in the table stays there, and a fresh one is discarded on return.
  if (auto stored = partial.store(chunk.chunkIndex, chunk.payload); !stored) {
    return std::unexpected(stored.error());
  }

  if (!partial.complete()) {
    // Joins the table before pruning so that the new frame counts toward the limit. `partial`
    // refers to the moved-from object afterwards and must not be used.
    if (fresh) partials_.emplace(key, std::move(*fresh));
    pruneLocked(currentTime());
    return std::nullopt;
  }
  // Two or more chunks: a fresh partial is never complete.
  PartialVideoFrame done = std::move(partial);
  // `found` is a real entry here, because a fresh partial cannot be complete, and nothing has been
  // inserted since the lookup that could invalidate it. Erasing before takeFrame means that a
  // frame failing its size check is gone from the table as well.
  partials_.erase(found);
  auto bytes = done.takeFrame();
  if (!bytes) return std::unexpected(bytes.error());
  ++completedFrames_;
  return ReassembledVideoFrame{done.frameId,    std::move(*bytes), done.timestampUs,
                               done.isKeyFrame, done.streamId,     done.totalChunks};
}

// Expects mutex_ to be held. Age goes first, so expired frames free their places before the limit
// evicts any that are still live.
void VideoPacketReassembler::pruneLocked(TimePoint now) {
  // Ages, not cutoffs: now - timeout could leave the clock's range when the
  // timeout is huge, an age cannot.
  std::erase_if(partials_, [&](const auto& entry) {
    // Strictly greater: with a timeout of 2 s, a frame aged exactly 2 s survives.
    const bool stale = now - entry.second.createdAt > partialFrameTimeoutDuration_;
    if (stale) ++staleFramesDropped_;
    return stale;
  });
  // An insertion adds at most one frame, so with a limit of 2 the third causes a single eviction.
  // Each eviction scans the whole table, which the limit keeps small if it is set low.
  while (static_cast<std::int64_t>(partials_.size()) > maxPartialFrames_) {
    auto oldest = std::min_element(partials_.begin(), partials_.end(), [](const auto& a, const auto& b) {
      return a.second.createdAt < b.second.createdAt;
    });
    partials_.erase(oldest);
    ++staleFramesDropped_;
  }
}

VideoPacketReassembler::Snapshot VideoPacketReassembler::snapshot() const {
  // One lock for all values, so the counters and the table size belong to the same moment.
  std::lock_guard lock(mutex_);
  return Snapshot{packetsAccepted_, duplicatePackets_, completedFrames_, staleFramesDropped_,
                  static_cast<std::int64_t>(partials_.size())};
}

void VideoPacketReassembler::reset() {
  std::lock_guard lock(mutex_);
  partials_.clear();
  packetsAccepted_ = 0;
  duplicatePackets_ = 0;
  completedFrames_ = 0;
  staleFramesDropped_ = 0;
}

}  // namespace qel::transport
