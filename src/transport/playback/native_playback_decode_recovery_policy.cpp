/*
 * Tracks whether decoding must wait for a keyframe and paces the requests for one. The epoch from
 * beginFrame comes back through recordSuccess, while recordLoss and recordFailure advance it and
 * reopen the wait.
 */
#include "transport/playback/native_playback_decode_recovery_policy.hpp"

namespace qel::transport::NativePlaybackDecodeRecoveryPolicy {

namespace {

bool intervalPassed(std::uint64_t last, std::uint64_t now) {
  // Unsigned, so last 200 and now 100 give 2^64 - 100, which passes.
  return now - last >= minimumRequestIntervalNanoseconds;  // wraps
}

}  // namespace

std::optional<std::uint64_t> State::beginFrame(bool isKeyframe) const {
  if (waitingForKeyframe && !isKeyframe) return std::nullopt;
  return lossEpoch;
}

void State::recordLoss() {
  ++lossEpoch;
  waitingForKeyframe = true;
}

std::uint64_t State::recordFailure() {
  waitingForKeyframe = true;
  ++lossEpoch;
  return ++consecutiveFailures;
}

bool State::recordSuccess(bool isKeyframe, std::uint64_t epoch) {
  // A stale success must not clear the failure count or end a newer wait.
  if (!isCurrent(epoch)) return false;
  consecutiveFailures = 0;
  if (!isKeyframe || !waitingForKeyframe) return false;
  waitingForKeyframe = false;
  return true;
}

std::optional<Request> State::recoveryRequest(std::uint64_t nowNanoseconds) {
  if (!waitingForKeyframe) return std::nullopt;
  // The timestamp stays put on a delay, so repeated calls cannot push the next immediate request
  // further away.
  if (!intervalPassed(lastRequestNanoseconds, nowNanoseconds)) return Request::delayed;
  lastRequestNanoseconds = nowNanoseconds;
  return Request::immediate;
}

bool shouldRequestKeyframe(std::uint64_t lastRequestNanoseconds, std::uint64_t nowNanoseconds) {
  return intervalPassed(lastRequestNanoseconds, nowNanoseconds);
}

bool shouldLogFailure(std::uint64_t errorCount) { return errorCount < 4 || errorCount % 30 == 0; }

bool shouldLogRetry(int attempt) { return attempt < 4 || attempt == retryAttemptCount; }

std::string retryReason(int attempt) { return "decode_recovery_retry_" + std::to_string(attempt); }

}  // namespace qel::transport::NativePlaybackDecodeRecoveryPolicy
