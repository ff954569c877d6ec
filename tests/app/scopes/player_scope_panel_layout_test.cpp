/*
 * Checks how PlayerScopePanelLayout divides a panel's size between scope tiles and the readout,
 * and which readout tier the leftover space earns. Each case builds a store snapshot and an input
 * by hand and passes them to make(), so no live store or view takes part. The first test covers
 * tiles, rows, heights and tier together, the second probes tierFor() on both sides of its limits,
 * and the third covers the gamut flag, which depends on the visible slots and not on the tiles.
 */
#include "app/scopes/player_scope_panel_layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qel::app::test {
namespace {

using color::VideoScopeKind;
using Tier = PlayerScopeReadoutLayout::Tier;

// Slots in use float unless docked names them. CIE sits at slot 2 in this order, which the gamut
// test relies on. An owner is all it takes to make a snapshot count as popped out.
PlayerScopeStore::Snapshot panelStore(int count, std::vector<int> docked, bool poppedOut = false) {
  PlayerScopeStore::Snapshot store;
  store.slots = {VideoScopeKind::waveform, VideoScopeKind::vectorscope, VideoScopeKind::cie,
                 VideoScopeKind::histogram, VideoScopeKind::parade, VideoScopeKind::diamond};
  store.desktopCount = count;
  store.dockedSlotIndices = std::move(docked);
  for (int slot = 0; slot < count; ++slot) store.floating[std::size_t(slot)] = true;
  // Must come after the loop above, which marks every slot in use as floating; the other way round
  // the docked slots would end up floating too.
  for (const int slot : store.dockedSlotIndices) store.floating[std::size_t(slot)] = false;
  if (poppedOut) store.popOutOwner = platform::Uuid::generate();
  return store;
}

// The expected heights follow available = height - 18 * (rows - 1) and readout = available - rows
// * minimum tile height - gap, where the gap is 14, or 6 when compact. Two stacked tiles in 700
// give 682, then 682 - 200 - 14 = 468. Without any docked tile rows is still 1.
struct PanelCase {
  const char* name;
  PlayerScopeStore::Snapshot store;
  PlayerScopePanelLayout::Input input;
  std::vector<int> tiles;
  int rows;
  double available;
  double minimumTileHeight;
  double readoutHeight;
  Tier tier;
};

TEST(PlayerScopePanelLayoutTest, SizesAndTiersFollowTheRules) {
  using A = PlayerScopeArrangement;
  // The width cases straddle scaled limits: full needs 316 * 11/12 = 289.67, so 290 passes and 289
  // drops to compact, while summary needs 104 * 11/12 = 95.33, so 95 shows nothing.
  const PanelCase cases[] = {
      // Every slot floating, nobody owns the pop-out: R still loses one
      // minimum tile height.
      {"all floating", panelStore(2, {}), {.width = 300, .height = 400}, {}, 1, 400, 100, 400 - 100 - 14,
       Tier::full},
      {"all floating, low", panelStore(2, {}), {.width = 300, .height = 60}, {}, 1, 60, 60, 60 - 60 - 14,
       Tier::hidden},
      // Lower than 18 (n - 1): M is 0 and R negative.
      {"lower than the spacing", panelStore(4, {0, 1, 2, 3}), {.width = 300, .height = 40}, {0, 1, 2, 3}, 4,
       40 - 54, 0, 40 - 54 - 14, Tier::hidden},
      // Side by side every tile gets min(H, 100).
      {"side by side", panelStore(3, {0, 1, 2}), {.width = 600, .height = 80, .arrangement = A::sideBySide},
       {0, 1, 2}, 1, 80, 80, -14, Tier::hidden},
      {"side by side, tall", panelStore(3, {0, 1, 2}), {.width = 600, .height = 300, .arrangement = A::sideBySide},
       {0, 1, 2}, 1, 300, 100, 186, Tier::full},
      {"300 x 700, two stacked", panelStore(2, {0, 1}), {.width = 300, .height = 700}, {0, 1}, 2, 682, 100, 468,
       Tier::full},
      {"290 wide", panelStore(2, {0, 1}), {.width = 290, .height = 700}, {0, 1}, 2, 682, 100, 468, Tier::full},
      {"289 wide", panelStore(2, {0, 1}), {.width = 289, .height = 700}, {0, 1}, 2, 682, 100, 468, Tier::compact},
      {"compact gap", panelStore(1, {0}), {.width = 200, .height = 170, .compact = true}, {0}, 1, 170, 100, 64,
       Tier::compact},
      {"summary", panelStore(1, {0}), {.width = 100, .height = 140}, {0}, 1, 140, 100, 26, Tier::summary},
      {"too narrow for any", panelStore(1, {0}), {.width = 95, .height = 400}, {0}, 1, 400, 100, 286, Tier::hidden},
      // Popped out: the scopes window lists the floating slot too.
      {"popped out", panelStore(3, {0, 2}, true), {.width = 300, .height = 700}, {0, 1, 2}, 3, 664, 100, 350,
       Tier::full},
      {"docked only", panelStore(3, {0, 2}), {.width = 300, .height = 700}, {0, 2}, 2, 682, 100, 468, Tier::full},
  };
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = PlayerScopePanelLayout::make(c.store, c.input);
    EXPECT_EQ(layout.tiles, c.tiles);
    EXPECT_EQ(layout.rows, c.rows);
    EXPECT_DOUBLE_EQ(layout.available, c.available);
    EXPECT_DOUBLE_EQ(layout.minimumTileHeight, c.minimumTileHeight);
    EXPECT_DOUBLE_EQ(layout.readoutHeight, c.readoutHeight);
    EXPECT_EQ(layout.readout.tier, c.tier);
    // Width and scale are filled in whatever the tier, hidden included.
    EXPECT_DOUBLE_EQ(layout.readout.width, c.input.width);
    EXPECT_DOUBLE_EQ(layout.readout.scale, 11.0 / 12.0);
  }
}

// A tier needs both its width and its height, and the exact minimum still counts. nextafter gives
// the closest smaller double, the tightest possible miss.
TEST(PlayerScopePanelLayoutTest, TierThresholdsAreTheScaledMinimumSizes) {
  const double s = 11.0 / 12.0;
  EXPECT_EQ(PlayerScopePanelLayout::tierFor(316 * s, 166 * s), Tier::full);
  EXPECT_EQ(PlayerScopePanelLayout::tierFor(316 * s, std::nextafter(166 * s, 0.0)), Tier::compact);
  EXPECT_EQ(PlayerScopePanelLayout::tierFor(178 * s, 64 * s), Tier::compact);
  // A height of 500 is ample for the full tier, so the width alone pulls this down.
  EXPECT_EQ(PlayerScopePanelLayout::tierFor(std::nextafter(178 * s, 0.0), 500), Tier::summary);
  EXPECT_EQ(PlayerScopePanelLayout::tierFor(104 * s, 16 * s), Tier::summary);
  EXPECT_EQ(PlayerScopePanelLayout::tierFor(104 * s, std::nextafter(16 * s, 0.0)), Tier::hidden);
  EXPECT_EQ(PlayerScopePanelLayout::tierFor(std::numeric_limits<double>::quiet_NaN(), 500), Tier::hidden);
}

TEST(PlayerScopePanelLayoutTest, GamutFollowsTheVisibleSlotsNotTheTiles) {
  // Slot 2 (CIE) floats: not a tile of the main window's panel, yet visible.
  const auto store = panelStore(3, {0, 1});
  // No list stands for the slots in use, here 0 to 2 and so CIE. A given list replaces them, and
  // an empty list means nothing is visible.
  const auto shows = [&store](std::optional<std::vector<int>> visible) {
    return PlayerScopePanelLayout::make(store, {.width = 300, .height = 700, .visibleSlots = std::move(visible)})
        .showsGamut;
  };
  EXPECT_TRUE(shows(std::nullopt));
  EXPECT_TRUE(shows(std::vector<int>{0, 2}));
  EXPECT_FALSE(shows(std::vector<int>{0, 1}));
  EXPECT_FALSE(shows(std::vector<int>{}));
  // Slots past the count in use do not count without a list.
  EXPECT_FALSE(PlayerScopePanelLayout::make(panelStore(2, {0, 1}), {.width = 300, .height = 700}).showsGamut);
}

}  // namespace
}  // namespace qel::app::test
