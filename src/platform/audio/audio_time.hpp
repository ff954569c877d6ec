// Times of the audio engine: a sample time on a node's or player's time
// line, and the host time (the monotonic clock of the engine's Clocks) at
// which that sample reaches the DAC.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/runtime/clocks.hpp"

namespace qel::platform::audio {

struct AudioTime {
  std::int64_t sampleTime = 0;
  MonotonicClock::time_point hostTime{};
  bool sampleTimeValid = false;
  bool hostTimeValid = false;
};

// The outcome of an engine or node operation: nothing, or the reason it was
// refused (the text a caller logs).
using AudioResult = std::expected<void, std::string>;

}  // namespace qel::platform::audio
