// What a QUIC connection has measured and counted so far.
//
// Thread note: plain values.
#pragma once

#include <cstdint>

#include "platform/runtime/clocks.hpp"

namespace qel::platform::quic {

struct QuicConnectionStats {
  Duration smoothedRtt{};
  Duration minRtt{};
  std::uint64_t bytesSent = 0;      // UDP payload bytes
  std::uint64_t bytesReceived = 0;  // UDP payload bytes
  std::uint64_t datagramsSent = 0;
  std::uint64_t datagramsReceived = 0;
  std::uint64_t congestionWindow = 0;
  // Received and held for the application, not yet taken by it: stream
  // bytes and QUIC datagrams (each datagram with its record overhead). What
  // a peer can make this side hold is bounded by the flow-control windows
  // and the datagram budget of the transport settings.
  std::uint64_t receiveBufferedBytes = 0;
  // Stream bytes the peer's flow control still lets this side send on the
  // connection: the credit the peer has granted, less what was sent.
  std::uint64_t sendCreditLeft = 0;
  // Stream bytes queued or sent that the peer has not acknowledged yet. A
  // side that closes once this is 0 loses nothing it sent to a lost packet
  // or to a close that overtakes its last data.
  std::uint64_t unacknowledgedStreamBytes = 0;
  friend bool operator==(const QuicConnectionStats&, const QuicConnectionStats&) = default;
};

}  // namespace qel::platform::quic
