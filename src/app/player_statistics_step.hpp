// The statistics task's step as its two source files share it: what one
// step gathered, and the main-loop application of it (every tick, then the
// playback diagnostics once a second).
//
// Threads: main loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/player_transport_sample.hpp"
#include "codecs/decoder_vocabulary.hpp"
#include "platform/data/uuid.hpp"

namespace qel::core {
struct DiagnosticReport;
}

namespace qel::app {

class PlayerViewModel;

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

// The receiver in use, sampled through its synchronised accessors.
StatsSecondSample sampleStatsTransport(PlayerViewModel& model);

// The main-loop application of one step of (generation, attempt).
void applyStatsStep(PlayerViewModel& model, std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                    const StatsStepResult& step);

// The once-a-second part: report, playback diagnostics, bench sample, tier
// label and the output statistics.
void applyStatistics(PlayerViewModel& model, const StatsSecondSample& sample);

// a - b, 0 instead of wrapping when b is larger.
constexpr std::uint64_t saturatingSubtract(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace qel::app
