// The relay traffic counters the player samples to tell a stalled programme
// from a silent relay: they change with each relay connection (generation)
// and with each record and video frame received.
//
// Thread note: a plain value.
#pragma once

#include <cstdint>

namespace qel::transport {

struct ProgrammeRelayTraffic {
  std::int64_t generation = 0;    // changes with each relay connection
  std::uint64_t packets = 0;      // records received
  std::uint64_t videoFrames = 0;  // video frames published

  friend bool operator==(const ProgrammeRelayTraffic&, const ProgrammeRelayTraffic&) = default;
};

}  // namespace qel::transport
