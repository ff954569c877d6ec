// Video: chunks into whole frames, lost chunks restored from parity, and the
// keyframe wait that keeps a broken picture from being published. Frames
// leave in frame-id order starting at a keyframe; a gap that parity cannot
// mend ends as a stale partial frame, a frame-order gap or an overflow, and
// each starts a wait that asks the owner for one keyframe. All of it runs on
// the parse queue.
#include <algorithm>
#include <chrono>
#include <utility>

#include "transport/receivers/hybrid_stream/hybrid_stream_receiver.hpp"
#include "transport/wire/video_chunk_header.hpp"
#include "transport/wire/video_packet_chunk.hpp"

namespace qel::transport {
namespace {

// The chunk header without its type byte, which the dispatch has used.
constexpr std::size_t kHeaderWithoutTypeByte = videoChunkHeaderSize - 1;

}  // namespace

void HybridStreamReceiver::parseVideoData(std::span<const std::uint8_t> data) {
  if (data.size() < kHeaderWithoutTypeByte) return;
  bump(bytesReceived_, data.size());

  const auto chunk = VideoPacketChunkView::parse(data, VideoPacketParseMode::withoutTypeByte);
  if (!chunk) {
    bump(framesDropped_);
    logger_->warn("Hybrid receiver dropped invalid video packet: {}", chunk.error().description());
    enterKeyframeWait("invalid_video_packet");
    return;
  }
  bump(videoPacketsReceived_);

  if (waitingForKeyframe_ && !chunk->isKeyFrame) {
    // Counted per chunk: while waiting, a frame is never put together.
    ++framesDroppedWaitingForKeyframe_;
    ++receiverKeyframeWaitFrames_;
    enterKeyframeWait("waiting_for_keyframe");
    return;
  }

  if (chunk->totalChunks == 1) {
    // A frame in one chunk never enters the partial frames or FEC.
    const auto size = chunk->totalSize;
    if (size <= 0 || chunk->payload.size() < static_cast<std::size_t>(size)) return;
    if (!shouldDeliverVideoFrame(chunk->frameId, chunk->isKeyFrame)) return;
    publishVideoFrame(Bytes(chunk->payload.begin(), chunk->payload.begin() + size), chunk->frameId, chunk->isKeyFrame,
                      chunk->timestampUs, chunk->streamId);
    return;
  }

  const std::uint32_t frameId = chunk->frameId;
  if (const auto found = partialFrames_.find(frameId); found != partialFrames_.end()) {
    const PartialVideoFrame& frame = found->second.frame;
    // A duplicate, or an index this frame's first header has no room for.
    if (chunk->chunkIndex >= frame.totalChunks || frame.holds(chunk->chunkIndex)) return;
    if (!storeChunk(found->second, chunk->chunkIndex, chunk->payload)) return;
    if (frame.complete()) {
      completeFrame(frameId, false);
      return;
    }
    enforcePartialFrameByteLimit(frameId);
    if (partialFrames_.contains(frameId)) retryFEC(frameId, chunk->totalChunks);
    return;
  }

  auto [created, inserted] =
      partialFrames_.emplace(frameId, PartialFrame{PartialVideoFrame(*chunk, clocks_.monotonicNow()), 0});
  created->second.order = nextPartialFrameOrder_++;
  if (!storeChunk(created->second, chunk->chunkIndex, chunk->payload)) {
    // A first chunk larger than the whole frame it announces: nothing to keep.
    erasePartialFrame(frameId);
    return;
  }
  enforcePartialFrameByteLimit(frameId);
  if (partialFrames_.contains(frameId)) retryFEC(frameId, chunk->totalChunks);
  // Once per new frame, not per chunk.
  cleanupPartialFrames();
}

void HybridStreamReceiver::handleFECRecord(std::span<const std::uint8_t> record) {
  ++videoFECParityPacketsReceived_;
  applyRecoveredChunks(videoFECDecoder_->processFECPacket(record, chunkLookup(), totalChunksLookup()));
}

void HybridStreamReceiver::applyRecoveredChunks(std::vector<VideoFECDecoder::RecoveredChunk> chunks) {
  for (auto& recovered : chunks) {
    const auto found = partialFrames_.find(recovered.frameId);
    if (found == partialFrames_.end()) continue;
    const PartialVideoFrame& frame = found->second.frame;
    if (recovered.chunkIndex < 0 || recovered.chunkIndex >= frame.totalChunks || frame.holds(recovered.chunkIndex)) {
      continue;
    }
    if (!storeChunk(found->second, recovered.chunkIndex, recovered.payload)) continue;
    ++videoFECRecoveredChunks_;
    if (frame.complete()) {
      completeFrame(recovered.frameId, true);
    } else {
      enforcePartialFrameByteLimit(recovered.frameId);
    }
  }
}

bool HybridStreamReceiver::storeChunk(PartialFrame& partial, std::int64_t chunkIndex,
                                      std::span<const std::uint8_t> payload) {
  // The buffer's reservation only grows while the frame is partial.
  const std::size_t before = partial.frame.bytesReserved();
  const bool stored = partial.frame.store(chunkIndex, payload).has_value();
  partialFrameBytes_ += partial.frame.bytesReserved() - before;
  partialFrameBytesGauge_.store(partialFrameBytes_, std::memory_order_relaxed);
  return stored;
}

void HybridStreamReceiver::retryFEC(std::uint32_t frameId, std::int64_t totalChunks) {
  // Runs per stored chunk; without Reed-Solomon parity held there is nothing to try.
  if (videoFECDecoder_->pendingRSFrameCount() == 0) return;
  applyRecoveredChunks(videoFECDecoder_->attemptRSRecovery(frameId, totalChunks, chunkLookup()));
}

VideoFECDecoder::ChunkProvider HybridStreamReceiver::chunkLookup() const {
  return [this](std::uint32_t frameId, std::int64_t chunkIndex) -> std::optional<std::span<const std::uint8_t>> {
    const auto found = partialFrames_.find(frameId);
    if (found == partialFrames_.end()) return std::nullopt;
    return found->second.frame.chunk(chunkIndex);
  };
}

VideoFECDecoder::TotalChunksProvider HybridStreamReceiver::totalChunksLookup() const {
  return [this](std::uint32_t frameId) -> std::optional<std::int64_t> {
    const auto found = partialFrames_.find(frameId);
    if (found == partialFrames_.end()) return std::nullopt;
    return found->second.frame.totalChunks;
  };
}

void HybridStreamReceiver::completeFrame(std::uint32_t frameId, bool recoveredByFEC) {
  auto node = partialFrames_.extract(frameId);
  if (!node) return;
  PartialVideoFrame& frame = node.mapped().frame;
  partialFrameBytes_ -= frame.bytesReserved();
  partialFrameBytesGauge_.store(partialFrameBytes_, std::memory_order_relaxed);
  // The first totalSize bytes in index order; a frame whose chunks fall
  // short of it is dropped.
  auto data = frame.takeFrame();
  if (!data) return;
  if (!shouldDeliverVideoFrame(frameId, frame.isKeyFrame)) return;
  if (recoveredByFEC) ++videoFECRecoveredFrames_;
  publishVideoFrame(std::move(*data), frameId, frame.isKeyFrame, frame.timestampUs, frame.streamId);
}

void HybridStreamReceiver::publishVideoFrame(Bytes data, std::uint32_t frameId, bool isKeyFrame,
                                             std::uint64_t timestampUs, std::uint8_t streamId) {
  bump(videoFramesReceived_);
  videoFrameReceived_.send(core::ReceivedVideoFrame{.data = core::makeSharedBytes(std::move(data)),
                                                    .isKeyframe = isKeyFrame,
                                                    .timestampUs = timestampUs,
                                                    .frameId = frameId,
                                                    .streamId = streamId});
}

bool HybridStreamReceiver::shouldDeliverVideoFrame(std::uint32_t frameId, bool isKeyFrame) {
  if (lastDeliveredVideoFrameId_) {
    const std::uint32_t last = *lastDeliveredVideoFrameId_;
    if (frameId == last) return false;
    // Unsigned arithmetic wraps: 0 follows 4294967295.
    if (frameId != static_cast<std::uint32_t>(last + 1) && !isKeyFrame) {
      bump(framesDropped_);
      ++framesDroppedWaitingForKeyframe_;
      ++receiverKeyframeWaitFrames_;
      enterKeyframeWait("video_frame_gap last=" + std::to_string(last) + " got=" + std::to_string(frameId));
      return false;
    }
  }
  if (waitingForKeyframe_) {
    if (!isKeyFrame) {
      ++framesDroppedWaitingForKeyframe_;
      ++receiverKeyframeWaitFrames_;
      enterKeyframeWait("waiting_for_keyframe");
      return false;
    }
    if (keyframeWaitActive_) ++receiverKeyframeRecoveries_;
  }
  if (isKeyFrame) {
    waitingForKeyframe_ = false;
    keyframeWaitActive_ = false;
    keyframeRequestPending_ = false;
  }
  lastDeliveredVideoFrameId_ = frameId;
  return true;
}

void HybridStreamReceiver::enterKeyframeWait(const std::string& reason) {
  waitingForKeyframe_ = true;
  if (!keyframeWaitActive_) {
    ++receiverKeyframeWaits_;
    keyframeWaitActive_ = true;
    logger_->warn("Hybrid receiver waiting for keyframe after {}", reason);
  }
  // One need per episode: asking again is the owner's decision.
  if (keyframeRequestPending_) return;
  keyframeRequestPending_ = true;
  ++keyframeRequestsSent_;
  mainLoop_.post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    std::function<void()> handler;
    {
      const std::lock_guard lock(self->callbackLock_);
      handler = self->onKeyframeNeeded_;
    }
    if (handler) handler();
  });
}

void HybridStreamReceiver::cleanupPartialFrames() {
  const auto now = clocks_.monotonicNow();
  const double timeout = partialFrameTimeout();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> stale;  // (creation order, frame id)
  for (const auto& [frameId, partial] : partialFrames_) {
    if (std::chrono::duration<double>(now - partial.frame.createdAt).count() > timeout) {
      stale.emplace_back(partial.order, frameId);
    }
  }
  std::ranges::sort(stale);
  for (const auto& [order, frameId] : stale) dropPartialFrame(frameId, "stale");

  while (partialFrames_.size() > maxPartialFrames) {
    const auto oldest = oldestPartialFrame(std::nullopt);
    if (!oldest) break;
    dropPartialFrame(*oldest, "overflow");
  }
}

void HybridStreamReceiver::enforcePartialFrameByteLimit(std::uint32_t current) {
  while (partialFrameBytes_ > maxPartialFrameBytes) {
    auto victim = oldestPartialFrame(current);
    // The growing frame goes last, and only when it alone is past the limit.
    if (!victim && partialFrames_.contains(current)) victim = current;
    if (!victim) break;
    dropPartialFrame(*victim, "overflow");
  }
}

std::optional<std::uint32_t> HybridStreamReceiver::oldestPartialFrame(std::optional<std::uint32_t> excluding) const {
  std::optional<std::uint32_t> oldest;
  const PartialFrame* oldestFrame = nullptr;
  for (const auto& [frameId, partial] : partialFrames_) {
    if (excluding && frameId == *excluding) continue;
    const bool earlier =
        !oldestFrame || partial.frame.createdAt < oldestFrame->frame.createdAt ||
        (partial.frame.createdAt == oldestFrame->frame.createdAt && partial.order < oldestFrame->order);
    if (earlier) {
      oldest = frameId;
      oldestFrame = &partial;
    }
  }
  return oldest;
}

void HybridStreamReceiver::dropPartialFrame(std::uint32_t frameId, const char* reason) {
  bump(framesDropped_);
  ++stalePartialFramesDropped_;
  erasePartialFrame(frameId);
  enterKeyframeWait(reason);
}

void HybridStreamReceiver::erasePartialFrame(std::uint32_t frameId) {
  const auto found = partialFrames_.find(frameId);
  if (found == partialFrames_.end()) return;
  partialFrameBytes_ -= found->second.frame.bytesReserved();
  partialFrameBytesGauge_.store(partialFrameBytes_, std::memory_order_relaxed);
  partialFrames_.erase(found);
}

}  // namespace qel::transport
