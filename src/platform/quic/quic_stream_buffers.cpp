/*
 * Holds outgoing bytes until the peer acknowledges them and incoming bytes until the application
 * reads them, both in queues of chunks. On the send side three absolute stream offsets, queued,
 * written and acknowledged, move forward over the same chunks; the receive side keeps only an
 * offset into its front chunk and a running total.
 */
#include "platform/quic/quic_stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace qel::platform::quic {

void QuicSendBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  chunks_.push_back(Chunk{queuedEnd_, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  queuedEnd_ += bytes.size();
}

std::size_t QuicSendBuffer::unwritten(std::span<ngtcp2_vec> into) const {
  std::size_t count = 0;
  for (const Chunk& chunk : chunks_) {
    if (count == into.size()) break;
    const std::uint64_t end = chunk.start + chunk.bytes.size();
    if (end <= writtenEnd_) continue;
    // With chunks covering 0 to 100 and 100 to 150 and 120 bytes written, the first is passed over
    // and the second yields its last 30 bytes, 20 in.
    const std::size_t skip = writtenEnd_ > chunk.start ? static_cast<std::size_t>(writtenEnd_ - chunk.start) : 0;
    into[count++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.bytes.data()) + skip, chunk.bytes.size() - skip};
  }
  return count;
}

void QuicSendBuffer::acknowledge(std::uint64_t end) {
  acknowledgedEnd_ = std::max(acknowledgedEnd_, end);
  // Only whole chunks are freed: an acknowledgement up to 120 drops the chunk ending at 100 and
  // keeps the one ending at 150 complete.
  while (!chunks_.empty() && chunks_.front().start + chunks_.front().bytes.size() <= acknowledgedEnd_) {
    chunks_.pop_front();
  }
}

void QuicSendBuffer::clear() {
  chunks_.clear();
  // The offsets jump to the queued end rather than to zero, so nothing counts as unwritten and
  // offsets keep their meaning.
  writtenEnd_ = queuedEnd_;
  // A closed or reset stream waits for no acknowledgement any more.
  acknowledgedEnd_ = queuedEnd_;
}

void QuicReceiveBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // A peer sending one-byte frames must not cost a chunk record per byte
  // (flow control counts bytes, not records): small pieces join the last
  // chunk while it is small.
  constexpr std::size_t kCoalesceBelow = 16 * 1024;
  if (!chunks_.empty() && chunks_.back().size() < kCoalesceBelow && bytes.size() < kCoalesceBelow) {
    chunks_.back().insert(chunks_.back().end(), bytes.begin(), bytes.end());
  } else {
    chunks_.emplace_back(bytes.begin(), bytes.end());
  }
  size_ += bytes.size();
}

std::size_t QuicReceiveBuffer::read(std::span<std::uint8_t> into) {
  std::size_t copied = 0;
  while (copied < into.size() && !chunks_.empty()) {
    const std::vector<std::uint8_t>& front = chunks_.front();
    const std::size_t take = std::min(into.size() - copied, front.size() - frontOffset_);
    std::memcpy(into.data() + copied, front.data() + frontOffset_, take);
    copied += take;
    frontOffset_ += take;
    // The offset belongs to the front chunk, so it restarts at zero whenever that chunk is
    // dropped.
    if (frontOffset_ == front.size()) {
      chunks_.pop_front();
      frontOffset_ = 0;
    }
  }
  size_ -= copied;
  return copied;
}

std::size_t QuicReceiveBuffer::clear() {
  const std::size_t dropped = size_;
  chunks_.clear();
  frontOffset_ = 0;
  size_ = 0;
  return dropped;
}

}  // namespace qel::platform::quic
