// A UDP datagram's payload as the QUIC layer hands it around, and the time
// its connections run on: the monotonic clock (virtual in simulations).
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/runtime/clocks.hpp"

namespace qel::platform::quic {

using QuicTime = MonotonicClock::time_point;
using QuicDatagram = std::vector<std::uint8_t>;

}  // namespace qel::platform::quic
