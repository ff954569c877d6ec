// One direction of a simulated network path: datagrams leave at the link's
// bandwidth, arrive after its delay, wait in a queue of bounded size, and
// are lost at its loss rate or held back past later ones at its reorder
// rate, drawn from a seeded generator so every run is the same. Time is whatever the caller says it is (virtual time).
//
// Thread note: not thread-safe; one simulation thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "platform/quic/quic_datagram.hpp"

namespace qel::platform::quic {

struct QuicLinkParameters {
  Duration delay = std::chrono::milliseconds(10);
  std::uint64_t bandwidthBytesPerSecond = 0;  // 0: unlimited
  std::size_t queueLimitBytes = 0;            // 0: unlimited
  double lossRate = 0.0;                      // 0 ... 1
  // A datagram held back arrives reorderDelay late, behind those sent
  // after it.
  double reorderRate = 0.0;  // 0 ... 1
  Duration reorderDelay = std::chrono::milliseconds(5);
  std::uint64_t seed = 1;
};

class QuicSimulatedLink {
 public:
  explicit QuicSimulatedLink(QuicLinkParameters parameters);

  void send(QuicDatagram datagram, QuicTime now);
  // Datagrams whose arrival time has come, in order.
  std::vector<QuicDatagram> deliverDue(QuicTime now);
  std::optional<QuicTime> nextArrival() const;

  // Drops everything from now on (a cable pulled), or restores the link.
  void setBlackhole(bool on) { blackhole_ = on; }

  std::uint64_t sentCount() const { return sent_; }
  std::uint64_t droppedCount() const { return dropped_; }
  std::uint64_t reorderedCount() const { return reordered_; }

 private:
  struct InFlight {
    QuicTime departure;  // when its last bit left the queue
    QuicTime arrival;
    QuicDatagram bytes;
  };

  QuicLinkParameters parameters_;
  std::mt19937_64 random_;
  std::deque<InFlight> inFlight_;
  QuicTime lastDeparture_{};
  bool blackhole_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t reordered_ = 0;
};

}  // namespace qel::platform::quic
