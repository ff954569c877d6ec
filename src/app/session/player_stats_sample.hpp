// What one step of the session's statistics task gathered: the presenting
// flag and the audio meter every tick, and once a second the receiver in
// use, the diagnostic report and the decoder's view. The session gathers
// it; its host applies it to the published state.
//
// Threads: main loop.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session/player_transport_sample.hpp"
#include "codecs/decoder_vocabulary.hpp"

namespace qel::core {
struct DiagnosticReport;
}

namespace qel::app {

class PlayerSession;

// One reading of the audio meter, stamped with its configuration revision
// and its sequence.
struct StatsMeterReading {
  std::vector<float> levels;
  std::vector<float> truePeaks;
  float lufsM = 0;
  float lufsS = 0;
  float phase = 0;
  std::uint64_t revision = 0;
  std::uint64_t sequence = 0;
};

// What a once-a-second step gathered.
struct StatsSecondSample {
  std::shared_ptr<const core::DiagnosticReport> report;
  TransportSample transport;
  bool decoderAsked = false;
  std::optional<codecs::VideoDecoderRuntimeDiagnostics> decoder;
  // The relay receiver's reconnect counts by label; absent without one.
  std::optional<std::map<std::string, std::uint64_t>> reconnectReasons;
  // A colour session's keyframe requests; absent otherwise.
  std::optional<std::uint64_t> colourKeyframeRequests;
};

struct StatsStepResult {
  bool presenting = false;
  std::optional<StatsMeterReading> meter;
  std::optional<StatsSecondSample> second;
};

// Whether a picture last presented at `lastPresentedAtNs` (uptime ns; 0:
// none) makes the pipeline count as presenting at `nowNs`: within the last
// 2 s. A stamp later than now (another clock source) counts as just
// presented rather than wrapping round.
bool isPresentingAt(std::uint64_t lastPresentedAtNs, std::uint64_t nowNs);

// The session's receiver in use, sampled through its synchronised accessors.
StatsSecondSample sampleStatsTransport(PlayerSession& session);

// a + b, the largest value instead of wrapping.
constexpr std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// a - b, 0 instead of wrapping when b is larger.
constexpr std::uint64_t saturatingSubtract(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace qel::app
