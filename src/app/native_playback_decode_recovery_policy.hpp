// The decoder's recovery state: whether it waits for a keyframe, the loss
// epoch, the failures in a row and when the last keyframe request went out
// (monotonic nanoseconds). The media side changes it under the video state
// lock.
//
// Thread note: a plain value.
#pragma once

#include <cstdint>

namespace qel::app {

struct NativePlaybackDecodeRecoveryPolicy {
  struct State {
    bool waitingForKeyframe = true;
    std::uint64_t lossEpoch = 0;
    std::uint64_t consecutiveFailures = 0;
    std::uint64_t lastRequestNanoseconds = 0;  // 0: no request yet
    friend bool operator==(const State&, const State&) = default;
  };
};

}  // namespace qel::app
