/*
 * Turns the receiver's statistics and transport mode into a TransportSample, and one statistics
 * step into text fields for the bench trace. modeTransportSample picks the labels for the kind of
 * receiver, and the sample's own methods then derive the mode code and the bitrate. Sums and
 * conversions stop at the largest value instead of wrapping. State is kept only in the counter
 * totals, so one ReceiverTraceTotals has to see a session's traces in the order they were taken;
 * the other functions depend on their arguments alone.
 */
#include "app/session/player_transport_sample.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace qel::app {

using transport::HybridTransportMode;

namespace {

// Compares with the room left above a, because a + b could already have wrapped. With a two below
// the maximum, b = 2 gives exactly the maximum and b = 5 is held there.
std::uint64_t saturatingCounterSum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// An absent mode equals neither value and gives 0, as connecting and disconnected do.
std::uint8_t TransportSample::modeCode() const {
  if (mode == HybridTransportMode::quicP2P) return 1;
  if (mode == HybridTransportMode::quicRelay) return 2;
  return 0;
}

// The fraction is cut off, not rounded: 2.5 Mbit/s gives 2500 and 0.0009 Mbit/s gives 0.
std::uint64_t TransportSample::bitrateKbps() const {
  const double kbps = throughputMbps * 1000.0;
  if (!(kbps > 0)) return 0;  // negative and not-a-number alike
  // As a double the largest 64-bit value rounds up to 2^64, which no longer fits. The test
  // therefore includes equality, and infinity ends here too; converting either would be undefined.
  if (kbps >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(kbps);
}

// Readings of 5, 9, 2 and 4 return 5, 9, 11 and 13: the fall to 2 moves the 9 into earlierRuns_,
// and later readings are added to it. An equal reading starts no new run, so repeating one leaves
// the total unchanged.
std::uint64_t ConnectionCounterTotal::add(std::uint64_t current) {
  if (current < last_) earlierRuns_ = saturatingCounterSum(earlierRuns_, last_);
  last_ = current;
  return saturatingCounterSum(earlierRuns_, current);
}

transport::NativeReceiverTraceSnapshot ReceiverTraceTotals::totals(
    const transport::NativeReceiverTraceSnapshot& trace) {
  // Starts from a full copy, so a field not named below passes through as the receiver gave it. A
  // new counter needs its own ConnectionCounterTotal and a line here to be summed over reconnects.
  auto total = trace;
  total.stalePartialFramesDropped = stalePartialFramesDropped_.add(trace.stalePartialFramesDropped);
  total.keyframeRequestsSent = keyframeRequestsSent_.add(trace.keyframeRequestsSent);
  total.receiverKeyframeWaits = receiverKeyframeWaits_.add(trace.receiverKeyframeWaits);
  total.receiverKeyframeWaitFrames = receiverKeyframeWaitFrames_.add(trace.receiverKeyframeWaitFrames);
  total.receiverKeyframeRecoveries = receiverKeyframeRecoveries_.add(trace.receiverKeyframeRecoveries);
  total.framesDroppedWaitingForKeyframe = framesDroppedWaitingForKeyframe_.add(trace.framesDroppedWaitingForKeyframe);
  total.videoFECParityPacketsReceived = videoFECParityPacketsReceived_.add(trace.videoFECParityPacketsReceived);
  total.videoFECRecoveredChunks = videoFECRecoveredChunks_.add(trace.videoFECRecoveredChunks);
  total.videoFECRecoveredFrames = videoFECRecoveredFrames_.add(trace.videoFECRecoveredFrames);
  total.videoFramesReordered = videoFramesReordered_.add(trace.videoFramesReordered);
  total.videoReorderTimeouts = videoReorderTimeouts_.add(trace.videoReorderTimeouts);
  return total;
}

std::optional<std::string> transportTierLabel(HybridTransportMode mode) {
  switch (mode) {
    case HybridTransportMode::disconnected:
      return std::nullopt;
    case HybridTransportMode::connecting:
      return "CONNECTING";
    case HybridTransportMode::quicP2P:
      return "P2P";
    case HybridTransportMode::quicRelay:
      return "QUIC RELAY";
  }
  // Reached only by a value outside the named modes; such a value gets no label.
  return std::nullopt;
}

std::string transportServiceCarrierLabel(HybridTransportMode mode) {
  switch (mode) {
    case HybridTransportMode::disconnected:
      return "disconnected";
    case HybridTransportMode::connecting:
      return "connecting";
    case HybridTransportMode::quicP2P:
      return "quic_direct_persistent_stream";
    case HybridTransportMode::quicRelay:
      return "quic_relay";
  }
  return "disconnected";
}

std::string transportModeName(std::optional<HybridTransportMode> mode) {
  // No receiver gives an empty text, which keeps it apart from a receiver whose mode is
  // disconnected.
  if (!mode) return "";
  switch (*mode) {
    case HybridTransportMode::disconnected:
      return "disconnected";
    case HybridTransportMode::connecting:
      return "connecting";
    case HybridTransportMode::quicP2P:
      return "quicP2P";
    case HybridTransportMode::quicRelay:
      return "quicRelay";
  }
  return "";
}

// The tier text must stay the same as the one displayedTierLabel compares with, or the relay's
// place would no longer be shown.
TransportSample relayTransportSample(ReceiverStatistics statistics) {
  return {.tierLabel = "QUIC RELAY",
          .carrierLabel = std::move(statistics.carrierLabel),
          .mode = HybridTransportMode::quicRelay,
          .throughputMbps = statistics.throughputMbps,
          .pathMetrics = std::move(statistics.pathMetrics),
          .trace = std::move(statistics.trace)};
}

// The kind is settled before the mode: a relay ignores the mode passed in, and none returns a
// blank sample without a mode, so its code and bitrate are 0.
TransportSample modeTransportSample(StatsReceiverKind kind, HybridTransportMode mode, ReceiverStatistics statistics) {
  if (kind == StatsReceiverKind::relay) return relayTransportSample(std::move(statistics));
  if (kind == StatsReceiverKind::none) return {};
  // A transport service's label comes from its mode, and the carrier label in its statistics is
  // not used.
  auto carrier = kind == StatsReceiverKind::transportService ? transportServiceCarrierLabel(mode)
                                                             : std::move(statistics.carrierLabel);
  return {.tierLabel = transportTierLabel(mode),
          .carrierLabel = std::move(carrier),
          .mode = mode,
          .throughputMbps = statistics.throughputMbps,
          .pathMetrics = std::move(statistics.pathMetrics),
          .trace = std::move(statistics.trace)};
}

std::optional<std::string> displayedTierLabel(const std::optional<std::string>& tierLabel,
                                              const std::optional<std::string>& relayPlace) {
  // An absent tier label compares unequal and is returned absent, even when a place is known.
  // "QUIC RELAY" with the place "Oslo" becomes "Relayed through Oslo".
  if (tierLabel == "QUIC RELAY" && relayPlace) return "Relayed through " + *relayPlace;
  return tierLabel;
}

std::optional<std::int64_t> displayRefreshHz(std::uint64_t displayLinkTicks, std::optional<double> refreshRate) {
  if (displayLinkTicks == 0 || !refreshRate || !std::isfinite(*refreshRate)) return std::nullopt;
  // Keeps the rounded value within a signed 64-bit integer, whose limit is about 9.22e18. Ordinary
  // rates pass: 59.94 becomes 60.
  if (std::abs(*refreshRate) >= 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(*refreshRate));
}

std::map<std::string, std::string> benchDiagnosticFields(const BenchDiagnosticInputs& inputs) {
  // Used when inputs.stats is null, so the fields are still filled, from default statistics.
  static const PlayerPlaybackDiagnostics kNoStats;
  const auto& stats = inputs.stats ? *inputs.stats : kNoStats;
  std::string decoder = "Waiting";
  if (stats.decodedVideo) {
    const auto& hardware = stats.decodedVideo->hardwareAcceleration;
    // The hardware flag has three states; when the decoder has not said which it is, the text
    // names neither hardware nor software.
    decoder = !hardware ? "VideoToolbox active" : (*hardware ? "Hardware" : "Software");
  }
  std::uint64_t reconnects = 0;
  // Adds up the reasons that handleColourModeChange counts by label: two for "relay unavailable"
  // and three for "direct unavailable" give 5.
  for (const auto& [label, count] : stats.reconnectReasons) {
    reconnects = count > std::numeric_limits<std::uint64_t>::max() - reconnects
                     ? std::numeric_limits<std::uint64_t>::max()
                     : reconnects + count;
  }
  const auto text = [](auto value) { return std::to_string(value); };
  // The map orders its entries by key, so the order written here does not reach the reader.
  return {
      {"connectionState", inputs.connectionState},
      {"transportTier", inputs.transport.tierLabel.value_or("")},
      {"transportMode", transportModeName(inputs.transport.mode)},
      {"transportCarrier", inputs.transport.carrierLabel.value_or("")},
      {"framesReceived", text(stats.received)},
      {"framesDropped", text(stats.drops.total())},
      {"decoder", decoder},
      {"relayReconnects", text(reconnects)},
      {"displayLinkTicks", text(inputs.displayLinkTicks)},
      {"playoutPresentAttempts", text(inputs.displayLinkTicks)},
      {"playoutPresentedFrames", text(inputs.playoutPresentedFrames)},
      {"playoutEnqueuedFrames", text(stats.decoded)},
      {"playoutBufferDepth", text(inputs.playoutBufferDepth)},
      {"decodeQueueDepth", text(inputs.decodeQueueDepth)},
      {"decodeQueueDrops", text(inputs.decodeQueueDropsSinceJoin)},
      {"decodeQueueRecoveries", text(inputs.decodeQueueRecoveries)},
      {"lastEnqueuedPTSUs", text(inputs.lastEnqueuedPTSUs)},
  };
}

}  // namespace qel::app
