// The main-loop application of one step of the session's statistics task
// (every tick, then the playback diagnostics once a second); the step
// itself is gathered by the session (session/player_stats_sample.hpp).
//
// Threads: main loop.
#pragma once

#include <cstdint>
#include <optional>

#include "app/session/player_stats_sample.hpp"
#include "platform/data/uuid.hpp"

namespace qel::app {

class PlayerViewModel;

// The main-loop application of one step of (generation, attempt).
void applyStatsStep(PlayerViewModel& model, std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                    const StatsStepResult& step);

// The once-a-second part: report, playback diagnostics, bench sample, tier
// label and the output statistics.
void applyStatistics(PlayerViewModel& model, const StatsSecondSample& sample);

}  // namespace qel::app
