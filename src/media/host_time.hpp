// Host time: the monotonic clock of an injected platform::Clocks, as a media
// time in nanoseconds. Playback clocks, playout buffers and display ticks all
// speak it, so a test moves every one of them with one ManualClocks.
#pragma once

#include <cstdint>

#include "platform/media/media_time.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::media {

inline constexpr std::int32_t kHostTimescale = 1'000'000'000;

// A monotonic reading as a host time.
platform::MediaTime hostTimeOf(platform::MonotonicClock::time_point time);

// The host time now, on `clocks`.
platform::MediaTime hostNow(const platform::Clocks& clocks);

// The host time now in seconds: the time base of presentation times that
// are measured in seconds (presented drawables, cadence statistics).
double hostSecondsNow(const platform::Clocks& clocks);

// A duration in seconds as a time at the host timescale (NaN gives an
// invalid time, out-of-range values an infinity).
platform::MediaTime secondsToTime(double seconds);

}  // namespace qel::media
