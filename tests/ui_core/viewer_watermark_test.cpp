// The viewer watermark: the shared slot arithmetic against its worked
// example, the interval, opacity and size rules, the policies that draw
// nothing, and the timeline's firings on virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/runtime/manual_clocks.hpp"
#include "ui/core/manual_ui_timers.hpp"
#include "ui/core/overlays/viewer_watermark_layout.hpp"
#include "ui/core/overlays/viewer_watermark_timeline.hpp"

namespace qel::ui::viewer_watermark_test {
namespace {

using core::ViewerWatermarkPolicy;
using platform::WallClock;
using std::chrono::seconds;

WallClock::time_point at(seconds sinceEpoch) { return WallClock::time_point(sinceEpoch); }

ViewerWatermarkPolicy enforceable() {
  ViewerWatermarkPolicy p;
  p.enabled = true;
  p.viewerLabel = "Dana Reviewer";
  p.viewerReference = "abc";
  p.roomReference = "abc";
  p.pattern = "repeated-moving";
  p.showUTCTimestamp = true;
  return p;
}

TEST(ViewerWatermarkLayoutTest, Fnv1aMatchesKnownValues) {
  EXPECT_EQ(fnv1a32(kFnv1aOffsetBasis, ""), 0x811C9DC5u);
  EXPECT_EQ(fnv1a32(kFnv1aOffsetBasis, "a"), 0xE40C292Cu);
  EXPECT_EQ(fnv1a32(kFnv1aOffsetBasis, "foobar"), 0xBF9CF968u);
  // Bytes above 0x7F are hashed unsigned.
  EXPECT_EQ(fnv1a32(0, "\xff"), 0xFFu * 0x01000193u);
}

TEST(ViewerWatermarkLayoutTest, WorkedExampleForTwoSlots) {
  const std::vector<WatermarkPlacement> slot0{{18, 16, -20.1}, {44, 14, -16.95}, {83, 20, -16.25}, {26, 46, -19.75},
                                              {57, 44, -15.9}, {40, 87, -19.4},  {84, 76, -18.7}};
  const std::vector<WatermarkPlacement> slot1{{16, 14, -18.35}, {50, 17, -17.3}, {82, 27, -18.0}, {25, 54, -18.35},
                                              {60, 50, -18.0},  {39, 81, -15.9}, {80, 73, -16.95}};
  ViewerWatermarkPolicy policy = enforceable();
  policy.movementIntervalSeconds = 15;
  for (const auto& [date, expected] :
       {std::pair{at(seconds(0)), slot0}, std::pair{at(seconds(14)), slot0}, std::pair{at(seconds(15)), slot1}}) {
    const WatermarkPlacements placements = watermarkPlacements(policy, date);
    for (std::size_t j = 0; j < kWatermarkLabelCount; ++j) {
      SCOPED_TRACE("label " + std::to_string(j) + " at " + std::to_string(date.time_since_epoch().count()));
      EXPECT_EQ(placements[j].x, expected[j].x);
      EXPECT_EQ(placements[j].y, expected[j].y);
      EXPECT_NEAR(placements[j].rotation, expected[j].rotation, 1e-9);
    }
  }
}

TEST(ViewerWatermarkLayoutTest, SlotsRoundDownAcrossTheEpoch) {
  EXPECT_EQ(watermarkSlot(at(seconds(0)), 15), 0);
  EXPECT_EQ(watermarkSlot(at(seconds(15)) - std::chrono::nanoseconds(1), 15), 0);
  EXPECT_EQ(watermarkSlot(at(seconds(-1)), 15), -1);
  EXPECT_EQ(watermarkSlot(at(seconds(-15)), 15), -1);
  EXPECT_EQ(watermarkSlot(at(seconds(-16)), 15), -2);
  // Placements stay inside 8 … 92 and the tilt inside -20.1 … -15.9 for any slot.
  for (std::int64_t s : {-1000000LL, -1LL, 7LL, 113333333LL}) {
    for (const WatermarkPlacement& p : watermarkPlacements(enforceable(), at(seconds(s * 15)))) {
      EXPECT_TRUE(p.x >= 8 && p.x <= 92 && p.y >= 8 && p.y <= 92) << p.x << ", " << p.y;
      EXPECT_TRUE(p.rotation >= -20.1 - 1e-9 && p.rotation <= -15.9 + 1e-9) << p.rotation;
    }
  }
}

TEST(ViewerWatermarkLayoutTest, WithoutReferencesTheBarAloneIsHashedAndStillMoves) {
  ViewerWatermarkPolicy bare = enforceable();
  bare.viewerReference.reset();
  bare.roomReference.reset();
  ViewerWatermarkPolicy emptyTexts = enforceable();
  emptyTexts.viewerReference = "";
  emptyTexts.roomReference = "";
  EXPECT_EQ(watermarkPlacements(bare, at(seconds(0))), watermarkPlacements(emptyTexts, at(seconds(0))));
  EXPECT_NE(watermarkPlacements(bare, at(seconds(0))), watermarkPlacements(bare, at(seconds(15))));
  EXPECT_NE(watermarkPlacements(bare, at(seconds(0))), watermarkPlacements(enforceable(), at(seconds(0))));
  EXPECT_EQ(watermarkFrame(bare, at(seconds(0))), std::nullopt) << "the overlay draws nothing for it";
}

TEST(ViewerWatermarkLayoutTest, IntervalOpacityAndSizeAreHeldInRange) {
  // The slot changes exactly one effective interval after the epoch.
  for (const auto& [given, effective] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
           {0, 5}, {-3, 5}, {1000, 120}, {std::nullopt, 15}, {30, 30}}) {
    ViewerWatermarkPolicy policy = enforceable();
    policy.movementIntervalSeconds = given;
    const auto first = watermarkPlacements(policy, at(seconds(0)));
    EXPECT_EQ(watermarkPlacements(policy, at(seconds(effective)) - std::chrono::nanoseconds(1)), first) << effective;
    EXPECT_NE(watermarkPlacements(policy, at(seconds(effective))), first) << effective;
  }
  for (const auto& [given, effective] :
       std::vector<std::pair<std::optional<double>, double>>{{0.5, 0.28}, {0.01, 0.08}, {std::nullopt, 0.16}}) {
    ViewerWatermarkPolicy policy = enforceable();
    policy.opacity = given;
    EXPECT_DOUBLE_EQ(watermarkFrame(policy, at(seconds(0)))->opacity, effective);
  }
  for (const auto& [width, size] : std::vector<std::pair<double, double>>{
           {600, 10}, {1200, 12.6}, {1920, 18}, {0, 10}, {std::numeric_limits<double>::quiet_NaN(), 10}})
    EXPECT_NEAR(watermarkFontSize(width), size, 1e-9) << width;
}

TEST(ViewerWatermarkLayoutTest, EachWayOfNotBeingEnforceableDrawsNothing) {
  std::vector<std::pair<std::string, void (*)(ViewerWatermarkPolicy&)>> breaks{
      {"disabled", [](ViewerWatermarkPolicy& p) { p.enabled = false; }},
      {"other version", [](ViewerWatermarkPolicy& p) { p.version = 2; }},
      {"other mode", [](ViewerWatermarkPolicy& p) { p.mode = "forensic"; }},
      {"other pattern", [](ViewerWatermarkPolicy& p) { p.pattern = "static"; }},
      {"no pattern", [](ViewerWatermarkPolicy& p) { p.pattern.reset(); }},
      {"blank label", [](ViewerWatermarkPolicy& p) { p.viewerLabel = " \n\t"; }},
      {"no label", [](ViewerWatermarkPolicy& p) { p.viewerLabel.reset(); }},
      {"blank viewer", [](ViewerWatermarkPolicy& p) { p.viewerReference = " "; }},
      {"no room", [](ViewerWatermarkPolicy& p) { p.roomReference.reset(); }},
      {"no timestamp", [](ViewerWatermarkPolicy& p) { p.showUTCTimestamp = false; }},
      {"timestamp absent", [](ViewerWatermarkPolicy& p) { p.showUTCTimestamp.reset(); }},
  };
  ASSERT_TRUE(watermarkFrame(enforceable(), at(seconds(0))).has_value());
  platform::ManualClocks clocks;
  for (const auto& [name, change] : breaks) {
    ViewerWatermarkPolicy policy = enforceable();
    change(policy);
    EXPECT_EQ(watermarkFrame(policy, at(seconds(0))), std::nullopt) << name;
    ManualUiTimers timers;
    int firings = 0;
    ViewerWatermarkTimeline timeline(policy, timers, clocks, [&] { ++firings; });
    timers.advance(seconds(600));
    EXPECT_EQ(firings, 0) << name;
    EXPECT_EQ(timers.pending(), 0u) << name << ": no timer runs for a watermark that draws nothing";
  }
}

TEST(ViewerWatermarkTimelineTest, FiresAtOnceThenEveryIntervalWithTheWallClockDate) {
  platform::ManualClocks clocks;  // wall 2024-01-01 00:00:00 UTC
  ManualUiTimers timers;
  ViewerWatermarkPolicy policy = enforceable();
  policy.movementIntervalSeconds = 20;
  std::vector<WatermarkFrame> fired;
  std::optional<ViewerWatermarkTimeline> timeline;
  timeline.emplace(policy, timers, clocks, [&] { fired.push_back(*timeline->frame()); });
  // The first firing happens inside the constructor and is read from it.
  EXPECT_TRUE(fired.empty());
  ASSERT_TRUE(timeline->frame().has_value());
  EXPECT_EQ(timeline->frame()->label, "Dana Reviewer \u2022 abc \u2022 abc \u2022 2024-01-01 00:00 UTC");
  const WatermarkFrame first = *timeline->frame();
  EXPECT_EQ(first.placements, watermarkPlacements(policy, clocks.wallNow()));

  auto advanceBoth = [&](seconds step) {
    clocks.advance(step);
    timers.advance(step);
  };
  advanceBoth(seconds(19));
  EXPECT_TRUE(fired.empty()) << "nothing between firings";
  EXPECT_EQ(*timeline->frame(), first);
  advanceBoth(seconds(1));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_NE(fired[0].placements, first.placements);
  EXPECT_EQ(fired[0].placements, watermarkPlacements(policy, clocks.wallNow()));
  // Two more intervals and a minute boundary: the printed time follows the wall clock.
  advanceBoth(seconds(40));
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2].label, "Dana Reviewer \u2022 abc \u2022 abc \u2022 2024-01-01 00:01 UTC");
  EXPECT_EQ(timers.pending(), 1u);
  timeline.reset();
  EXPECT_EQ(timers.pending(), 0u) << "the timer goes with the timeline";
}

}  // namespace
}  // namespace qel::ui::viewer_watermark_test
