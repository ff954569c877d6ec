// The bytes of one stream that the engine holds for ngtcp2 and for the
// application.
//
// QuicSendBuffer: ngtcp2 does not copy stream data; it points into ours until
// the peer acknowledges it (it retransmits from there). Chunks therefore stay
// put until acknowledged, and the write offset walks over them.
//
// QuicReceiveBuffer: data ngtcp2 delivered in order, kept until the
// application reads it. Flow-control credit is returned only on reads, so
// a slow reader pushes back on the sender.
//
// Internal to the QUIC layer. Thread note: used by its engine's thread only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace qel::platform::quic {

class QuicSendBuffer {
 public:
  void append(std::span<const std::uint8_t> bytes);

  // Up to `maxVectors` pieces of the bytes not yet written, in order.
  std::size_t unwritten(std::span<ngtcp2_vec> into) const;
  void markWritten(std::uint64_t count) { writtenEnd_ += count; }
  void acknowledge(std::uint64_t end);

  std::uint64_t queuedEnd() const { return queuedEnd_; }
  std::uint64_t writtenEnd() const { return writtenEnd_; }
  // Queued bytes the peer has not acknowledged yet (none once cleared).
  std::uint64_t unacknowledged() const { return queuedEnd_ - std::min(acknowledgedEnd_, queuedEnd_); }
  bool hasUnwritten() const { return writtenEnd_ < queuedEnd_; }
  void clear();

 private:
  struct Chunk {
    std::uint64_t start;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Chunk> chunks_;
  std::uint64_t queuedEnd_ = 0;
  std::uint64_t writtenEnd_ = 0;
  std::uint64_t acknowledgedEnd_ = 0;
};

class QuicReceiveBuffer {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // Copies up to into.size() bytes out; returns how many.
  std::size_t read(std::span<std::uint8_t> into);
  std::size_t size() const { return size_; }
  // Drops everything buffered; returns how many bytes that was.
  std::size_t clear();

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t frontOffset_ = 0;  // bytes of chunks_.front() already read
  std::size_t size_ = 0;
};

}  // namespace qel::platform::quic
