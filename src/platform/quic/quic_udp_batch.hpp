// How the endpoint moves many datagrams through one system call.
//
// Sending: consecutive datagrams to one destination go as one segmented
// send (UDP_SEGMENT): the system cuts the bytes back into datagrams of the
// segment size, so the UDP stack is run once per run instead of once per
// datagram. A run is datagrams of one size, of which only the last may be
// shorter, as the system cuts them.
//
// Receiving: with UDP_GRO on, the system may hand over several datagrams
// of one sender in one buffer, each `segmentSize` bytes but the last.
//
// Internal to the QUIC layer. Thread note: plain functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/quic/quic_datagram.hpp"

namespace qel::platform::quic {

// What the system takes in one segmented send: at most 64 segments, and
// fewer than the 65507 bytes one UDP payload may hold.
inline constexpr std::size_t kMaxSegmentsPerSend = 64;
inline constexpr std::size_t kMaxSegmentedBytes = 65000;

// How many datagrams from the front of `datagrams` go as one segmented send
// (1 when the first cannot share a send; 0 when there are none).
inline std::size_t segmentRunLength(std::span<const QuicDatagram> datagrams) {
  if (datagrams.empty()) return 0;
  const std::size_t segment = datagrams.front().size();
  if (segment == 0) return 1;
  std::size_t count = 1;
  std::size_t bytes = segment;
  while (count < datagrams.size() && count < kMaxSegmentsPerSend) {
    const std::size_t size = datagrams[count].size();
    if (size == 0 || size > segment || bytes + size > kMaxSegmentedBytes) break;
    ++count;
    bytes += size;
    if (size < segment) break;  // a shorter one ends the run
  }
  return count;
}

// Calls `each(span)` for every datagram in a received buffer; a
// `segmentSize` of 0 (or one past the buffer) means the buffer is one
// datagram.
template <class Each>
void forEachSegment(std::span<const std::uint8_t> buffer, std::size_t segmentSize, Each&& each) {
  if (segmentSize == 0 || segmentSize >= buffer.size()) {
    each(buffer);
    return;
  }
  for (std::size_t offset = 0; offset < buffer.size(); offset += segmentSize) {
    each(buffer.subspan(offset, std::min(segmentSize, buffer.size() - offset)));
  }
}

}  // namespace qel::platform::quic
