#include "transport/sender/sent_chunk_ring.hpp"

namespace qel::transport {

void SentChunkRing::store(SentChunk chunk) {
  const std::size_t slot = writeIdx_;
  if (entries_.size() < kCapacity) {
    entries_.push_back(std::move(chunk));
  } else {
    forget(slot);
    entries_[slot] = std::move(chunk);
  }
  const SentChunk& stored = entries_[slot];
  // A later copy of the same chunk (a frame id reused) takes the index over;
  // the older copy is overwritten first, and then leaves the index alone.
  index_[stored.frameId][stored.chunkIndex] = slot;
  writeIdx_ = (writeIdx_ + 1) % kCapacity;
}

void SentChunkRing::forget(std::size_t slot) {
  const SentChunk& old = entries_[slot];
  const auto frame = index_.find(old.frameId);
  if (frame == index_.end()) return;
  if (const auto chunk = frame->second.find(old.chunkIndex); chunk != frame->second.end() && chunk->second == slot) {
    frame->second.erase(chunk);
  }
  if (frame->second.empty()) index_.erase(frame);
}

void SentChunkRing::clear() {
  entries_.clear();
  index_.clear();
  writeIdx_ = 0;
}

const SentChunkRing::FrameChunks& SentChunkRing::chunksOf(std::uint32_t frameId) const {
  static const FrameChunks none;
  const auto frame = index_.find(frameId);
  return frame == index_.end() ? none : frame->second;
}

}  // namespace qel::transport
