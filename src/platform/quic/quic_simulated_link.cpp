#include "platform/quic/quic_simulated_link.hpp"

#include <algorithm>

namespace qel::platform::quic {

QuicSimulatedLink::QuicSimulatedLink(QuicLinkParameters parameters)
    : parameters_(parameters), random_(parameters.seed) {}

void QuicSimulatedLink::send(QuicDatagram datagram, QuicTime now) {
  ++sent_;
  const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  if (blackhole_ || draw < parameters_.lossRate) {
    ++dropped_;
    return;
  }
  // Bytes still queued at `now`: those whose departure lies ahead.
  std::size_t queued = 0;
  for (const InFlight& packet : inFlight_) {
    if (packet.departure > now) queued += packet.bytes.size();
  }
  if (parameters_.queueLimitBytes != 0 && queued + datagram.size() > parameters_.queueLimitBytes) {
    ++dropped_;
    return;
  }
  Duration serialisation{};
  if (parameters_.bandwidthBytesPerSecond != 0) {
    serialisation =
        Duration(static_cast<Duration::rep>(datagram.size() * 1'000'000'000ull / parameters_.bandwidthBytesPerSecond));
  }
  const QuicTime departure = std::max(now, lastDeparture_) + serialisation;
  lastDeparture_ = departure;
  QuicTime arrival = departure + parameters_.delay;
  // Drawn only when asked for, so links without reordering see the same
  // losses for a seed as they always did.
  if (parameters_.reorderRate > 0.0 &&
      std::uniform_real_distribution<double>(0.0, 1.0)(random_) < parameters_.reorderRate) {
    ++reordered_;
    arrival += parameters_.reorderDelay;
  }
  // Kept in order of arrival: a held-back datagram lets later ones pass.
  const auto at = std::upper_bound(inFlight_.begin(), inFlight_.end(), arrival,
                                   [](QuicTime time, const InFlight& packet) { return time < packet.arrival; });
  inFlight_.insert(at, {departure, arrival, std::move(datagram)});
}

std::vector<QuicDatagram> QuicSimulatedLink::deliverDue(QuicTime now) {
  std::vector<QuicDatagram> due;
  while (!inFlight_.empty() && inFlight_.front().arrival <= now) {
    due.push_back(std::move(inFlight_.front().bytes));
    inFlight_.pop_front();
  }
  return due;
}

std::optional<QuicTime> QuicSimulatedLink::nextArrival() const {
  if (inFlight_.empty()) return std::nullopt;
  return inFlight_.front().arrival;
}

}  // namespace qel::platform::quic
