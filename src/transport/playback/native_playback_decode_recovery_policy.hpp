// How the player paces keyframe requests while it recovers from decode
// failures and lost frames: after a loss every frame up to the next keyframe
// is useless, and the sender has to be asked for one without being flooded.
//
// Frames are tagged with the loss epoch they began under; a failure or loss
// starts a new epoch, so results of frames begun before it are stale. Times
// are monotonic nanoseconds compared with wrapping subtraction: a clock that
// went backwards counts as long enough.
//
// Thread note: plain values and pure functions; the player keeps State under
// its video-state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::transport {

namespace NativePlaybackDecodeRecoveryPolicy {

inline constexpr std::uint64_t minimumRequestIntervalNanoseconds = 500'000'000;
inline constexpr std::uint64_t retryDelayNanoseconds = 500'000'000;
inline constexpr int retryAttemptCount = 8;

// Ask for a keyframe now, or leave it to the delayed retry.
enum class Request : std::uint8_t { immediate, delayed };

struct State {
  bool waitingForKeyframe = true;
  std::uint64_t lossEpoch = 0;
  std::uint64_t consecutiveFailures = 0;
  std::uint64_t lastRequestNanoseconds = 0;

  // The epoch to tag the frame with; nothing when a keyframe is awaited and
  // this is not one (the frame is to be discarded).
  std::optional<std::uint64_t> beginFrame(bool isKeyframe) const;
  bool isCurrent(std::uint64_t epoch) const { return epoch == lossEpoch; }
  void recordLoss();
  // Returns the new failure count.
  std::uint64_t recordFailure();
  // True when this keyframe of the current epoch ended a wait.
  bool recordSuccess(bool isKeyframe, std::uint64_t epoch);
  // Nothing when no keyframe is awaited.
  std::optional<Request> recoveryRequest(std::uint64_t nowNanoseconds);

  friend bool operator==(const State&, const State&) = default;
};

bool shouldRequestKeyframe(std::uint64_t lastRequestNanoseconds, std::uint64_t nowNanoseconds);
// The first failures and every 30th.
bool shouldLogFailure(std::uint64_t errorCount);
// The first retries and the last.
bool shouldLogRetry(int attempt);
// "decode_recovery_retry_<attempt>".
std::string retryReason(int attempt);

}  // namespace NativePlaybackDecodeRecoveryPolicy

}  // namespace qel::transport
