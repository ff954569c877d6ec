/*
 * Checks the filter that keeps a range verdict from flickering. Each update passes in the latest
 * verdict and the current time and gets back the verdict to show, so the tests choose their times
 * and never wait. A change to or from a mismatch shows only after the same candidate has lasted
 * for the hold, while unknown and consistent replace each other at once. The pending verdict and
 * its start time live in candidate and since.
 */
#include "color/scopes/video_scope_range_hint_filter.hpp"

#include <gtest/gtest.h>

namespace qel::color {
namespace {

using H = VideoScopeRangeHint;

// Sets the shown verdict directly, with no candidate pending, so a test need not first wait out a
// hold of 3 to get there.
VideoScopeRangeHintFilter showing(H shown) {
  VideoScopeRangeHintFilter filter(3);
  filter.shown = shown;
  return filter;
}

TEST(VideoScopeRangeHintFilter, StartsUnknown) {
  const VideoScopeRangeHintFilter filter(3);
  EXPECT_EQ(filter.hold, 3);
  EXPECT_EQ(filter.shown, H::unknown);
  EXPECT_EQ(filter.candidate, std::nullopt);
  EXPECT_EQ(filter.since, 0);
}

TEST(VideoScopeRangeHintFilter, MismatchShowsOnlyAfterItsHold) {
  VideoScopeRangeHintFilter filter = showing(H::consistent);
  struct Step {
    double now;
    H shown;
  };
  // The hold starts with the first differing update, at 10. At 12.9 only 2.9 have passed; at 13
  // exactly 3 have, which is enough.
  const Step steps[] = {{10, H::consistent},
                        {11, H::consistent},
                        {12.9, H::consistent},
                        {13, H::signalledVideoLooksFull},
                        {20, H::signalledVideoLooksFull}};
  for (const Step& step : steps) {
    EXPECT_EQ(filter.update(H::signalledVideoLooksFull, step.now), step.shown) << "t = " << step.now;
  }
  EXPECT_EQ(filter.shown, H::signalledVideoLooksFull);
  // Once shown, the verdict is no longer pending.
  EXPECT_EQ(filter.candidate, std::nullopt);
}

TEST(VideoScopeRangeHintFilter, ShownVerdictInBetweenRestartsTheHold) {
  VideoScopeRangeHintFilter filter = showing(H::consistent);
  EXPECT_EQ(filter.update(H::signalledVideoLooksFull, 10), H::consistent);
  EXPECT_EQ(filter.update(H::signalledVideoLooksFull, 11), H::consistent);
  // Seeing the shown verdict again drops the candidate, so the time from 10 to 11.5 is lost. The
  // new hold runs from 12.5: 13 and 15.25 are too early, 15.5 completes it.
  EXPECT_EQ(filter.update(H::consistent, 11.5), H::consistent);
  EXPECT_EQ(filter.candidate, std::nullopt);
  EXPECT_EQ(filter.update(H::signalledVideoLooksFull, 12.5), H::consistent);
  EXPECT_EQ(filter.update(H::signalledVideoLooksFull, 13), H::consistent);
  EXPECT_EQ(filter.update(H::signalledVideoLooksFull, 15.25), H::consistent);
  EXPECT_EQ(filter.update(H::signalledVideoLooksFull, 15.5), H::signalledVideoLooksFull);
}

TEST(VideoScopeRangeHintFilter, ChangingCandidateRestartsTheHold) {
  VideoScopeRangeHintFilter filter = showing(H::consistent);
  EXPECT_EQ(filter.update(H::signalledVideoLooksFull, 10), H::consistent);
  // Another mismatch replaces the candidate and restarts the clock at 12, so it shows at 15 and
  // not at 13.
  EXPECT_EQ(filter.update(H::signalledFullLooksVideo, 12), H::consistent);
  EXPECT_EQ(filter.since, 12);
  EXPECT_EQ(filter.update(H::signalledFullLooksVideo, 14.5), H::consistent);
  EXPECT_EQ(filter.update(H::signalledFullLooksVideo, 15), H::signalledFullLooksVideo);
}

TEST(VideoScopeRangeHintFilter, ChangesWithoutMismatchShowAtOnce) {
  VideoScopeRangeHintFilter filter = showing(H::consistent);
  EXPECT_EQ(filter.update(H::unknown, 1), H::unknown);
  EXPECT_EQ(filter.shown, H::unknown);
  EXPECT_EQ(filter.update(H::consistent, 1.1), H::consistent);
  EXPECT_EQ(filter.shown, H::consistent);
}

TEST(VideoScopeRangeHintFilter, LeavingAMismatchAlsoWaits) {
  VideoScopeRangeHintFilter filter = showing(H::signalledFullLooksVideo);
  // The candidate consistent starts at 5, but unknown replaces it at 6, so the hold ends at 9 and
  // not at 8.
  EXPECT_EQ(filter.update(H::consistent, 5), H::signalledFullLooksVideo);
  EXPECT_EQ(filter.update(H::unknown, 6), H::signalledFullLooksVideo);
  EXPECT_EQ(filter.update(H::unknown, 8.99), H::signalledFullLooksVideo);
  EXPECT_EQ(filter.update(H::unknown, 9), H::unknown);
}

TEST(VideoScopeRangeHintFilter, ZeroHoldShowsAtOnce) {
  VideoScopeRangeHintFilter filter(0);
  filter.shown = H::consistent;
  // The first update already satisfies an elapsed time of 0.
  EXPECT_EQ(filter.update(H::signalledVideoLooksFull, 4), H::signalledVideoLooksFull);
}

TEST(VideoScopeRangeHintFilter, EqualityComparesAllFields) {
  VideoScopeRangeHintFilter a(3);
  VideoScopeRangeHintFilter b(3);
  EXPECT_EQ(a, b);
  // The shown verdict is still unknown after this; only the pending candidate and its start time
  // make the two differ.
  b.update(H::signalledVideoLooksFull, 1);
  EXPECT_NE(a, b);
  EXPECT_NE(VideoScopeRangeHintFilter(3), VideoScopeRangeHintFilter(2));
}

}  // namespace
}  // namespace qel::color
