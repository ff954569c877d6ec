/*
 * Tests the feed that hands scope frames and signal facts to its listeners, the shared palette,
 * and what a disconnect does to feed and renderer. Frames, signal modes and the still flag go in
 * by setters, and a listener told of a change takes a snapshot that shares the frame's images. The
 * view model test disconnects through the session and runs the event loop before it checks the
 * effects.
 */
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "app/scopes/player_scope_feed.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "app/scopes/scope_palette.hpp"

namespace qel::app::test {
namespace {

color::VideoScopeFrame frameWithRange(std::optional<bool> fullRange) {
  color::VideoScopeFrame frame;
  // Tests whether a value was given, not what it is: false still adds a signal, one that says
  // video range, while nullopt leaves the frame without any.
  if (fullRange) {
    frame.signal = color::VideoScopeSignal{};
    frame.signal->fullRange = *fullRange;
  }
  return frame;
}

color::ScopeSignalMode modeWithRange(std::optional<core::SignalRange> range) {
  color::ScopeSignalMode mode;
  mode.measuredRange = range;
  return mode;
}

TEST(PlayerScopeFeedTest, TheFramesSignalDecidesTheRangeThenTheMode) {
  using R = core::SignalRange;
  struct Case {
    const char* name;
    std::optional<color::VideoScopeFrame> frame;
    std::optional<color::ScopeSignalMode> mode;
    bool fullRange;
  };
  const std::vector<Case> cases{
      {"nothing known", std::nullopt, std::nullopt, false},
      {"the frame decides over the mode", frameWithRange(true), modeWithRange(R::video), true},
      {"the frame says video", frameWithRange(false), modeWithRange(R::full), false},
      {"a frame without a signal leaves it to the mode", frameWithRange(std::nullopt), modeWithRange(R::full), true},
      {"a mode without a measured range", frameWithRange(std::nullopt), modeWithRange(std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerScopeFeed feed;
    feed.setFrame(c.frame);
    feed.setSignal(c.mode);
    EXPECT_EQ(feed.isFullRange(), c.fullRange);
    EXPECT_EQ(feed.snapshot().isFullRange, c.fullRange);
  }
}

TEST(PlayerScopeFeedTest, EveryChangeSendsOneNoticeAndTheSnapshotSharesImages) {
  PlayerScopeFeed feed;
  std::vector<PlayerScopeFeed::Snapshot> seen;
  auto subscription = feed.changed().subscribe([&] { seen.push_back(feed.snapshot()); });
  auto frame = frameWithRange(true);
  frame.images[color::VideoScopeKind::waveform] = std::make_shared<const platform::Rgba8Image>();
  feed.setFrame(frame);
  feed.setShowingStill(true);
  feed.setShowingStill(true);
  // One notice for the frame and one for each setShowingStill call, although the second repeats
  // the value: equal values aren't filtered out. No event loop runs here, so the notices arrive
  // during the calls.
  ASSERT_EQ(seen.size(), 3U);
  ASSERT_TRUE(seen[0].frame);
  // Equal shared pointers mean the same image object, so the snapshot copied no pixels.
  EXPECT_EQ(seen[0].frame->images.at(color::VideoScopeKind::waveform),
            feed.frame().value()->images.at(color::VideoScopeKind::waveform));
  EXPECT_FALSE(seen[0].showingStill);
  EXPECT_TRUE(seen[1].showingStill);
}

TEST(ScopePaletteTest, GreysAndLinesAreTheSharedValues) {
  const auto& palette = scopePalette();
  EXPECT_EQ(&palette, &scopePalette());
  EXPECT_DOUBLE_EQ(palette.labelGrey.red, 0.47843137254901963);
  EXPECT_DOUBLE_EQ(palette.labelGreyLight.blue, 0.6509803921568628);
  EXPECT_EQ(palette.lineFaint, (ScopeColour{1, 1, 1, 0.14}));
  EXPECT_EQ(palette.labelFont, (ScopeFont{9, ScopeFont::Weight::regular, true}));
  EXPECT_EQ(palette.titleFont, (ScopeFont{11, ScopeFont::Weight::medium, false}));
}

TEST(PlayerScopeFeedViewModelTest, ADisconnectClearsTheFeedAndResetsTheRenderersScopes) {
  ViewModelRig rig;
  auto model = rig.make();
  model->scopes().feed().setFrame(color::VideoScopeFrame{});
  model->scopes().feed().setSignal(color::ScopeSignalMode{});
  // Counted before the disconnect, since earlier steps may already have sent settings.
  const auto settingsBefore = rig.renderer->scopeSettingsCalls.size();
  model->session().disconnect();
  rig.loop->runUntilIdle();
  EXPECT_FALSE(model->scopes().feed().frame().value());
  EXPECT_FALSE(model->scopes().feed().signal().value());
  EXPECT_GE(rig.renderer->resetScopeStateCalls, 1);
  // Fatal because back() needs a non-empty list.
  ASSERT_GT(rig.renderer->scopeSettingsCalls.size(), settingsBefore);
  EXPECT_EQ(rig.renderer->scopeSettingsCalls.back(), model->scopes().currentSettings());
}

}  // namespace
}  // namespace qel::app::test
