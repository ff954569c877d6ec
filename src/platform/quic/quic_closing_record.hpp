// What is left of a QUIC connection once it has closed.
//
// A closed connection's one remaining duty is to tell a peer that missed
// its CONNECTION_CLOSE, for a short closing period: it sends the same close
// packet again, sparingly, and needs nothing else for that -- neither the
// protocol state nor TLS nor a connection slot. So the record keeps the
// packet, the peer's address and the end of the period.
//
// Thread note: a plain value.
#pragma once

#include <cstdint>

#include "platform/quic/quic_address.hpp"
#include "platform/quic/quic_datagram.hpp"

namespace qel::platform::quic {

struct QuicClosingRecord {
  QuicDatagram closePacket;
  QuicAddress remote;  // where the close goes: the peer's address when it closed
  QuicTime until{};    // the end of the closing period
  std::uint64_t latePackets = 0;

  // Counts a packet from the peer in the closing period; true when this one
  // is answered with the close. Answers thin out (the 1st, 2nd, 4th, 8th
  // ... packet), so a peer that keeps sending cannot make this side send in
  // step with it.
  bool answerLatePacket() {
    ++latePackets;
    return (latePackets & (latePackets - 1)) == 0;
  }
};

}  // namespace qel::platform::quic
