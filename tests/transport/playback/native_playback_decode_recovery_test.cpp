/*
 * Checks the state that decides when to ask for a new keyframe after decode trouble, and which
 * decode results may end the wait for one. A loss or failure starts a wait, during which frames
 * other than keyframes are refused and requests are spaced out in time. Frames that are let
 * through carry an epoch, which must still be current when their result is reported.
 */
#include "transport/playback/native_playback_decode_recovery_policy.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

namespace Policy = NativePlaybackDecodeRecoveryPolicy;
using Request = Policy::Request;

TEST(NativePlaybackDecodeRecovery, RequestsArePacedByHalfASecond) {
  Policy::State state;
  state.waitingForKeyframe = false;
  EXPECT_EQ(state.recoveryRequest(10'000'000'000), std::nullopt);
  EXPECT_EQ(state.lastRequestNanoseconds, 0u);

  state.recordLoss();
  EXPECT_EQ(state.recoveryRequest(10'000'000'000), Request::immediate);
  // One nanosecond short of the interval. A delayed request does not move the stored time, which
  // is why 10.5 s, half a second after the first request, is immediate again.
  EXPECT_EQ(state.recoveryRequest(10'499'999'999), Request::delayed);
  EXPECT_EQ(state.recoveryRequest(10'500'000'000), Request::immediate);
  EXPECT_EQ(state.recoveryRequest(11'000'000'000), Request::immediate);
  // A clock that went backwards wraps to a long interval.
  EXPECT_EQ(state.recoveryRequest(5), Request::immediate);
  // The earlier time comes first. In unsigned arithmetic 50 - 100 wraps to a huge interval, so the
  // request is allowed.
  EXPECT_TRUE(Policy::shouldRequestKeyframe(100, 50));
  EXPECT_FALSE(Policy::shouldRequestKeyframe(0, 499'999'999));
}

TEST(NativePlaybackDecodeRecovery, EpochsKeepStaleResultsFromEndingAWait) {
  Policy::State state;  // a new pipeline waits for its first keyframe
  EXPECT_EQ(state.beginFrame(false), std::nullopt);
  const auto keyframeEpoch = state.beginFrame(true);
  ASSERT_EQ(keyframeEpoch, 0u);
  EXPECT_TRUE(state.waitingForKeyframe);  // only a success ends the wait

  // A failure returns the running count and also moves the epoch on, so the keyframe begun under
  // epoch 0 can no longer report success.
  EXPECT_EQ(state.recordFailure(), 1u);
  EXPECT_EQ(state.recordFailure(), 2u);
  EXPECT_FALSE(state.recordSuccess(true, *keyframeEpoch));  // old epoch
  EXPECT_EQ(state.consecutiveFailures, 2u);

  const auto current = state.beginFrame(true);
  EXPECT_TRUE(state.recordSuccess(true, *current));
  EXPECT_FALSE(state.waitingForKeyframe);
  EXPECT_EQ(state.consecutiveFailures, 0u);

  state.consecutiveFailures = 3;
  EXPECT_FALSE(state.recordSuccess(true, *current));  // no wait on: false, failures zeroed
  EXPECT_EQ(state.consecutiveFailures, 0u);
  // With the wait over, ordinary frames are let through again, under the epoch of the keyframe
  // that ended it.
  EXPECT_EQ(state.beginFrame(false), current);
}

TEST(NativePlaybackDecodeRecovery, LoggingAndRetryTexts) {
  for (std::uint64_t count : {0, 1, 2, 3, 30, 60}) EXPECT_TRUE(Policy::shouldLogFailure(count)) << count;
  for (std::uint64_t count : {4, 29, 31}) EXPECT_FALSE(Policy::shouldLogFailure(count)) << count;
  for (int attempt : {-1, 1, 2, 3, 8}) EXPECT_TRUE(Policy::shouldLogRetry(attempt)) << attempt;
  for (int attempt : {4, 5, 6, 7}) EXPECT_FALSE(Policy::shouldLogRetry(attempt)) << attempt;
  EXPECT_EQ(Policy::retryReason(8), "decode_recovery_retry_8");
}

}  // namespace
}  // namespace qel::transport
