// The chunk packets of one frame, back to back in one buffer.
//
// Packetising a frame is one allocation instead of one per chunk: at a
// typical 1200-byte chunk size the allocator would otherwise cost about as
// much as copying the bytes. Every packet but the last has the same length
// (25 + maxPayloadBytes), so packet i is found by arithmetic. Each packet is
// handed out as a span of exactly its length, borrowed from this object.
//
// The buffer starts uninitialised: its writer (VideoPacketizer) writes every
// byte exactly once, header and payload, so zero-filling it first would only
// add a pass over the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>

namespace qel::transport {

class VideoChunkPackets {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::span<const std::uint8_t>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    Iterator() = default;
    value_type operator*() const { return (*packets_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    friend class VideoChunkPackets;
    Iterator(const VideoChunkPackets* packets, std::size_t index) : packets_(packets), index_(index) {}
    const VideoChunkPackets* packets_ = nullptr;
    std::size_t index_ = 0;
  };

  VideoChunkPackets() = default;
  // Room for `count` packets of `stride` bytes each but the last, which ends
  // at `totalBytes`; the caller must write all of it.
  VideoChunkPackets(std::size_t stride, std::size_t count, std::size_t totalBytes)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(totalBytes)),
        size_(totalBytes),
        stride_(stride),
        count_(count) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Packet `index` (< size()).
  std::span<const std::uint8_t> operator[](std::size_t index) const {
    const std::size_t start = index * stride_;
    return bytes().subspan(start, index + 1 < count_ ? stride_ : size_ - start);
  }

  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, count_}; }

  // Every packet, back to back.
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }
  std::span<std::uint8_t> mutableBytes() { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t stride_ = 0;
  std::size_t count_ = 0;
};

}  // namespace qel::transport
