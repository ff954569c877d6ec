// The wiring between the scope store, the renderer and the feed, and the
// stream primaries the view model hands the renderer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_test_support.hpp"
#include "app/scopes/colour_primaries_code.hpp"
#include "app/scopes/player_scope_signal_source.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "app/scopes/scope_store_test_support.hpp"

namespace qel::app::test {
namespace {

using core::VTColorPrimaries;

TEST(ColourPrimariesCodeTest, TheFirstMatchingNamePartDecides) {
  struct Case {
    std::optional<std::string> name;
    std::optional<VTColorPrimaries> expected;
  };
  // "bt2020 (was bt709)" matches two names, and 2020 must win. Both SMPTE spellings lead to
  // smpteC, while EBU 3213 has no code here.
  const std::vector<Case> cases{
      {"ITU-R BT.2020", VTColorPrimaries::bt2020},
      {"DCI-P3", VTColorPrimaries::dciP3},
      {"Display P3", VTColorPrimaries::displayP3},
      {"BT.709", VTColorPrimaries::bt709},
      {"SMPTE-C", VTColorPrimaries::smpteC},
      {"SMPTE 170M", VTColorPrimaries::smpteC},
      {"bt2020 (was bt709)", VTColorPrimaries::bt2020},
      {"EBU 3213", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  RecordingRenderer renderer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("no name"));
    EXPECT_EQ(colourPrimariesCode(c.name, nullptr), c.expected);
    // With a renderer the result is the same but is also passed on to it, an empty one included.
    // The renderer is shared by all cases, so the last recorded call is the one to compare.
    EXPECT_EQ(colourPrimariesCode(c.name, &renderer), c.expected);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // recorded.
    ASSERT_FALSE(renderer.scopePrimariesCalls.empty());
    EXPECT_EQ(renderer.scopePrimariesCalls.back(), c.expected);
  }
}

// A frame told apart from others by its depth.
color::VideoScopeFrame frameOfDepth(int depth) {
  color::VideoScopeFrame frame;
  frame.traceAvailable = true;
  frame.depth = depth;
  return frame;
}

// Members are built in the order they are declared, and `store` is made by calling `stores`, so
// `stores` must stay first.
struct WiredRig {
  ScopeStoreRig stores;
  // Made without an apply closure, which leaves that for wireScopes to set.
  std::shared_ptr<PlayerScopeStore> store = stores.make(false);
  std::shared_ptr<RecordingRenderer> renderer = std::make_shared<RecordingRenderer>();

  WiredRig() {
    // The store is enabled before the wiring, so the settings handed over first already contain
    // visible kinds, and exactly one settings call is on record when a test begins.
    store->setEnabled(true);
    wireScopes(store, renderer, *stores.loop);
  }
};

TEST(WireScopesTest, TheRendererStartsWithTheStoresSettingsAndFollowsItsChanges) {
  WiredRig rig;
  ASSERT_EQ(rig.renderer->scopeSettingsCalls.size(), 1U);
  EXPECT_EQ(rig.renderer->scopeSettingsCalls.back(), rig.store->currentSettings());
  EXPECT_FALSE(rig.store->currentSettings().visibleKinds.empty());
  rig.store->setTrace(color::VideoScopeTrace::high);
  EXPECT_EQ(rig.renderer->scopeSettingsCalls.back().trace, color::VideoScopeTrace::high);
  rig.store->resetLight();
  EXPECT_EQ(rig.renderer->resetScopeLightCalls, 1);
}

TEST(WireScopesTest, FramesReachTheFeedInOrderOnlyWhileSomeKindIsVisible) {
  WiredRig rig;
  ASSERT_TRUE(rig.renderer->onScopeFrame);
  std::vector<int> seen;
  auto subscription = rig.store->feed().changed().subscribe([&] {
    // A change that leaves no frame is skipped, so `seen` holds nothing but the depths of frames.
    if (const auto& frame = rig.store->feed().frame().value()) seen.push_back(frame->depth);
  });
  // The depths are deliberately out of numeric order, so the later match can come from arrival
  // order alone.
  for (const int depth : {8, 10, 9}) rig.renderer->onScopeFrame(frameOfDepth(depth));
  EXPECT_TRUE(seen.empty());  // not before the main loop runs
  rig.stores.loop->runUntilIdle();
  EXPECT_EQ(seen, (std::vector{8, 10, 9}));

  rig.store->setEnabled(false);  // every kind hidden
  // Cleared after the switch-off, so that whatever disabling itself reports does not count against
  // the next frame.
  seen.clear();
  rig.renderer->onScopeFrame(frameOfDepth(8));
  rig.stores.loop->runUntilIdle();
  EXPECT_TRUE(seen.empty());
}

TEST(WireScopesTest, FramesInFlightWhenTheStoreGoesAreDropped) {
  WiredRig rig;
  rig.renderer->onScopeFrame(frameOfDepth(10));
  rig.store.reset();
  // The count of 1 shows that the hop posted for the frame still ran, after the store was
  // released, and had to cope with its absence.
  EXPECT_EQ(rig.stores.loop->runUntilIdle(), 1U);
}

TEST(WireScopesTest, WithoutARendererTheClosuresDoNothing) {
  ScopeStoreRig stores;
  auto store = std::shared_ptr<PlayerScopeStore>(stores.make(false));
  wireScopes(store, nullptr, *stores.loop);
  // Both closures are set even when the renderer is null, so the store's side can call them
  // without knowing whether there is one.
  ASSERT_TRUE(store->apply && store->resetLight);
  store->apply(store->currentSettings());
  store->resetLight();

  // Nor once the renderer it was wired to is gone.
  WiredRig rig;
  rig.renderer.reset();
  rig.store->apply(rig.store->currentSettings());
  rig.store->resetLight();
  // A count of 0 means that neither the wiring nor the two calls left work on the loop.
  EXPECT_EQ(rig.stores.loop->runUntilIdle(), 0U);
}

TEST(WireScopesViewModelTest, PublishedPrimariesReachTheRendererAndADisconnectClearsThem) {
  ViewModelRig rig;
  auto model = rig.make();
  model->scopeSignal().updateScopeSignal(color::ColorConfiguration{core::ColorPreset::dciP3});
  // The primaries are checked after the main loop has run, here and again after the disconnect, so
  // any hop through it has been completed.
  rig.loop->runUntilIdle();
  ASSERT_FALSE(rig.renderer->scopePrimariesCalls.empty());
  EXPECT_EQ(rig.renderer->scopePrimariesCalls.back(), VTColorPrimaries::dciP3);
  model->session().disconnect();
  rig.loop->runUntilIdle();
  // Leaving the session hands the renderer an explicit empty value; without it the renderer would
  // go on holding P3 from the stream that ended.
  EXPECT_EQ(rig.renderer->scopePrimariesCalls.back(), std::nullopt);
  EXPECT_GE(rig.renderer->resetScopeLightCalls, 1);
}

}  // namespace
}  // namespace qel::app::test
