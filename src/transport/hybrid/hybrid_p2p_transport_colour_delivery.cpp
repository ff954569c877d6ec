// How the host's colour session reaches its viewers: each video chunk and
// each typed side-channel record goes to the direct leg and, while relay
// fan-out is required, to the relay leg too; a required relay delivery that
// fails is counted and reported.
//
// This path runs once per chunk on the sender's thread: it allocates
// nothing but the typed record, takes fanoutLock only to read a child or a
// setting (released before the child's own lock or a send), and statsLock
// only for the byte count of an accepted send.
#include <vector>

#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace qel::transport {

namespace {

using Destinations = ColourMediaDestinations;

// The relay record type that carries typed side-channel records.
constexpr std::uint8_t kTypedRecordType = 0x04;

// Reports come at most once each half second however many chunks fail; the
// first failure after a reset reports at once.
constexpr std::uint64_t kDegradedReportIntervalNs = 499'999'999;

}  // namespace

// The children and the fan-out setting in one hold of fanoutLock; the
// children's states are read after it is released. The references are the
// ones the rest of a delivery uses, so a child replaced meanwhile affects
// only later deliveries.
HybridP2PTransport::ColourLegs HybridP2PTransport::colourLegs() const {
  ColourLegs legs;
  {
    const std::lock_guard lock(fanoutLock_);
    legs.direct = quicDirectTransport_;
    legs.relay = quicRelayTransport_;
    legs.fanoutRequired = relayFanoutRequired_;
  }
  const bool directUp = legs.direct && legs.direct->state() == QUICDirectState::connected;
  const bool relayUp = legs.relay && legs.relay->state() == QUICRelayState::connected;
  if (!directUp) {
    legs.available = relayUp ? Destinations::relay() : Destinations{};
  } else {
    legs.available =
        legs.fanoutRequired && relayUp ? Destinations::direct() | Destinations::relay() : Destinations::direct();
  }
  return legs;
}

ColourMediaDestinations HybridP2PTransport::availableMediaDestinations() const { return colourLegs().available; }

ColourMediaDeliveryResult HybridP2PTransport::deliverColourVideoPacket(std::span<const std::uint8_t> packet,
                                                                       ColourMediaDestinations requested,
                                                                       bool recordFanoutHealth) {
  const auto legs = colourLegs();
  const auto tried = requested & legs.available;

  ColourMediaDeliveryResult result{.destinations = tried};
  if (tried.contains(Destinations::direct()) && sendOnDirectLeg(*legs.direct, packet)) {
    result.directAccepted = true;
    addBytesSentP2P(packet.size());
  }
  if (tried.contains(Destinations::relay()) && legs.relay->sendRawPacketIfConnected(packet)) {
    result.relayAccepted = true;
    addBytesSentRelay(packet.size());
  }
  const bool relayRelevant =
      !legs.available.contains(Destinations::relay()) || requested.contains(Destinations::relay());
  result.relayRequired = legs.fanoutRequired && relayRelevant;
  if (recordFanoutHealth && relayRelevant) recordRelayFanoutDelivery(result);
  return result;
}

ColourMediaDeliveryResult HybridP2PTransport::deliverColourVideoPacket(std::span<const std::uint8_t> packet) {
  return deliverColourVideoPacket(packet, Destinations::direct() | Destinations::relay(), true);
}

bool HybridP2PTransport::sendColourVideoPacket(std::span<const std::uint8_t> packet) {
  return deliverColourVideoPacket(packet).isComplete();
}

ColourMediaDeliveryResult HybridP2PTransport::deliverColourTypedPacket(std::uint8_t subtype,
                                                                       std::span<const std::uint8_t> payload,
                                                                       bool relayRequired) {
  const auto legs = colourLegs();
  const auto tried = legs.available;
  ColourMediaDeliveryResult result{.destinations = tried, .relayRequired = relayRequired};
  if (tried.isEmpty()) return result;

  std::vector<std::uint8_t> record;
  record.reserve(payload.size() + 2);
  record.push_back(kTypedRecordType);
  record.push_back(subtype);
  record.insert(record.end(), payload.begin(), payload.end());

  // Not a video chunk: the direct rule sends it persistent, with enforcement.
  if (tried.contains(Destinations::direct()) && sendOnDirectLeg(*legs.direct, record)) {
    result.directAccepted = true;
    addBytesSentP2P(record.size());
  }
  if (tried.contains(Destinations::relay()) && legs.relay->sendRawPacket(record)) {
    result.relayAccepted = true;
    addBytesSentRelay(record.size());
  }
  return result;
}

ColourMediaDeliveryResult HybridP2PTransport::deliverColourTypedPacket(std::uint8_t subtype,
                                                                       std::span<const std::uint8_t> payload) {
  const auto result = deliverColourTypedPacket(subtype, payload, isRelayFanoutRequired());
  recordRelayFanoutDelivery(result);
  return result;
}

ColourMediaDeliveryResult HybridP2PTransport::deliverColourTypedPacketUnrecorded(
    std::uint8_t subtype, std::span<const std::uint8_t> payload) {
  return deliverColourTypedPacket(subtype, payload, false);
}

bool HybridP2PTransport::sendColourTypedPacket(std::uint8_t subtype, std::span<const std::uint8_t> payload) {
  return deliverColourTypedPacket(subtype, payload).isComplete();
}

// --- relay fan-out health --------------------------------------------------------

void HybridP2PTransport::recordRelayFanoutDelivery(const ColourMediaDeliveryResult& result) {
  if (!result.relayRequired) return;
  ColourRelayFanoutMetrics snapshot;
  {
    const std::lock_guard lock(fanoutLock_);
    if (result.relayAccepted) {
      relayFanoutConsecutiveFailures_ = 0;
      return;
    }
    ++relayFanoutRequiredSendFailures_;
    ++relayFanoutConsecutiveFailures_;
    const auto nowNs = static_cast<std::uint64_t>(mainLoop_.clocks().monotonicNow().time_since_epoch().count());
    if (nowNs - lastRelayFanoutDegradedNotificationNs_ <= kDegradedReportIntervalNs) return;
    lastRelayFanoutDegradedNotificationNs_ = nowNs;
    ++relayFanoutDegradedEvents_;
    snapshot = {relayFanoutRequiredSendFailures_, relayFanoutDegradedEvents_, relayFanoutConsecutiveFailures_};
  }
  mainLoop_.post([weak = weak_from_this(), snapshot] {
    const auto self = weak.lock();
    if (self && self->onRelayFanoutDegraded) self->onRelayFanoutDegraded(snapshot);
  });
}

void HybridP2PTransport::setRelayFanoutRequired(bool required) {
  const std::lock_guard lock(fanoutLock_);
  relayFanoutRequired_ = required;
  if (!required) relayFanoutConsecutiveFailures_ = 0;
}

void HybridP2PTransport::resetRelayFanoutMetrics() {
  const std::lock_guard lock(fanoutLock_);
  relayFanoutRequiredSendFailures_ = 0;
  relayFanoutDegradedEvents_ = 0;
  relayFanoutConsecutiveFailures_ = 0;
  lastRelayFanoutDegradedNotificationNs_ = 0;
}

ColourRelayFanoutMetrics HybridP2PTransport::relayFanoutMetrics() const {
  const std::lock_guard lock(fanoutLock_);
  return {relayFanoutRequiredSendFailures_, relayFanoutDegradedEvents_, relayFanoutConsecutiveFailures_};
}

}  // namespace qel::transport
