// What the statistics task samples of the receiver in use once a second:
// the tier and carrier labels, the transport mode, the throughput, and the
// receiver's path metrics and trace; and the bench trace's 17 diagnostic
// fields built from one statistics step.
//
// Pure functions of plain values, so each table can be checked with exact
// numbers; the session gathers the values from the receivers.
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/base/player_playback_diagnostics.hpp"
#include "core/receiver_path_metrics.hpp"
#include "transport/receivers/relay/native_receiver_trace_snapshot.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"

namespace qel::app {

// The receiver a sample is taken from, in the order of preference.
enum class StatsReceiverKind : std::uint8_t { relay, colour, transportService, none };

// A receiver's own statistics, read through its synchronised accessors.
struct ReceiverStatistics {
  double throughputMbps = 0;
  std::string carrierLabel;  // the relay or colour receiver's transport label
  std::optional<core::ReceiverPathMetrics> pathMetrics;
  std::optional<transport::NativeReceiverTraceSnapshot> trace;
};

struct TransportSample {
  std::optional<std::string> tierLabel;
  std::optional<std::string> carrierLabel;
  std::optional<transport::HybridTransportMode> mode;  // absent without a receiver
  double throughputMbps = 0;
  std::optional<core::ReceiverPathMetrics> pathMetrics;
  std::optional<transport::NativeReceiverTraceSnapshot> trace;

  // The session diagnostics' code: 1 direct, 2 relay, 0 otherwise.
  std::uint8_t modeCode() const;
  // max(throughput, 0) in kbit/s, truncated; a throughput that is not a
  // number counts as 0.
  std::uint64_t bitrateKbps() const;
};

// A receiver counter that may start again from zero (a receiver's counts
// restart with its connection, or when it is disconnected and connected
// again), summed over its runs: the total never goes down. A value below
// the last one seen begins a new run.
class ConnectionCounterTotal {
 public:
  std::uint64_t add(std::uint64_t current);

 private:
  std::uint64_t earlierRuns_ = 0;
  std::uint64_t last_ = 0;
};

// The receiver trace's counters as totals over one playback session; its
// levels (partial frames, frames parked, the keyframe wait) as they are.
class ReceiverTraceTotals {
 public:
  transport::NativeReceiverTraceSnapshot totals(const transport::NativeReceiverTraceSnapshot& trace);

 private:
  ConnectionCounterTotal stalePartialFramesDropped_, keyframeRequestsSent_, receiverKeyframeWaits_,
      receiverKeyframeWaitFrames_, receiverKeyframeRecoveries_, framesDroppedWaitingForKeyframe_,
      videoFECParityPacketsReceived_, videoFECRecoveredChunks_, videoFECRecoveredFrames_, videoFramesReordered_,
      videoReorderTimeouts_;
};

// The relay receiver's sample: always "QUIC RELAY" on the relay mode.
TransportSample relayTransportSample(ReceiverStatistics statistics);
// A colour receiver's (its carrier label) or a transport service's (the
// carrier label of its mode) sample.
TransportSample modeTransportSample(StatsReceiverKind kind, transport::HybridTransportMode mode,
                                    ReceiverStatistics statistics);
// Labels by mode: the tier label (absent while disconnected) and the
// transport service's carrier label.
std::optional<std::string> transportTierLabel(transport::HybridTransportMode mode);
std::string transportServiceCarrierLabel(transport::HybridTransportMode mode);
// "disconnected", "connecting", "quicP2P", "quicRelay"; "" without a mode.
std::string transportModeName(std::optional<transport::HybridTransportMode> mode);

// "Relayed through <place>" for a relay tier with a known place; else the
// tier label itself.
std::optional<std::string> displayedTierLabel(const std::optional<std::string>& tierLabel,
                                              const std::optional<std::string>& relayPlace);

// The refresh rate as the statistics show it: rounded, halves away from
// zero; absent before the first tick or for a rate that is not a number.
std::optional<std::int64_t> displayRefreshHz(std::uint64_t displayLinkTicks, std::optional<double> refreshRate);

// What one diagnostic bench sample is built from.
struct BenchDiagnosticInputs {
  std::string connectionState;
  TransportSample transport;
  const PlayerPlaybackDiagnostics* stats = nullptr;
  std::uint64_t displayLinkTicks = 0;
  std::uint64_t playoutPresentedFrames = 0;
  std::int64_t playoutBufferDepth = 0;
  std::int64_t decodeQueueDepth = 0;
  std::uint64_t decodeQueueDropsSinceJoin = 0;  // queue and keyframe-wait drops
  std::uint64_t decodeQueueRecoveries = 0;
  std::uint64_t lastEnqueuedPTSUs = 0;
};

// The 17 text fields of a diagnostic bench sample.
std::map<std::string, std::string> benchDiagnosticFields(const BenchDiagnosticInputs& inputs);

}  // namespace qel::app
