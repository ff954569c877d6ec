/*
 * Checks the editing operations of PlayerScopeStore and its pop-out states, by the values they
 * leave and by the writes they cause. EditingRig starts from an enabled store with known slots and
 * count and an empty write log, so what a test finds in the log comes from its own calls. Edits to
 * the slots are swaps, which keeps each of the six kinds in the list exactly once. Calls that
 * change nothing or name a position out of range are expected to write nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scope_store_test_support.hpp"

namespace qel::app::test {
namespace {

using K = color::VideoScopeKind;
using Slots = PlayerScopeStore::Slots;

// The default slot order, which is not the order used for cycling.
const Slots kWVPHCD{K::waveform, K::vectorscope, K::parade, K::histogram, K::cie, K::diamond};
// The order in which cycleKind() steps through the kinds, wrapping around at both ends.
const Slots kWPVCHD{K::waveform, K::parade, K::vectorscope, K::cie, K::histogram, K::diamond};

// Compares as text so that a failed case prints the kinds by their wire names.
std::string joined(const Slots& slots) {
  std::string text;
  for (const auto kind : slots) text += std::string(platform::toWire(kind)) + " ";
  return text;
}

struct EditingRig : ScopeStoreRig {
  std::unique_ptr<PlayerScopeStore> store;
  // The enabled flag has to be stored before make(), because the store reads it while loading. The
  // log is cleared last, since setSlots() and setCount() may save as well.
  explicit EditingRig(const Slots& slots = kWVPHCD, int count = 2) {
    (void)defaults->setBoolean("player.scopes.enabled", true);
    store = make();
    store->setSlots(slots);
    store->setCount(count);
    defaults->writes.clear();
  }
  // A layout save writes the slots key once, so counting that key counts the saves.
  std::size_t saves() const {
    return static_cast<std::size_t>(
        std::count(defaults->writes.begin(), defaults->writes.end(), "set player.scopes.slots"));
  }
  // A floating save writes the flag of every slot, so slot 0 stands for the whole save, whichever
  // slot was changed.
  std::size_t floatingSaves() const {
    return static_cast<std::size_t>(
        std::count(defaults->writes.begin(), defaults->writes.end(), "set player.scopes.floating.0"));
  }
};

TEST(PlayerScopeStoreEditingTest, SetKindSwapsWithTheKindsFormerPositionAndBack) {
  EditingRig rig;
  // CIE was at position 4, so waveform, the kind it displaces, moves there. Choosing waveform
  // again reverses the swap exactly.
  rig.store->setKind(K::cie, 0);
  EXPECT_EQ(rig.store->slots().value(),
            (Slots{K::cie, K::vectorscope, K::parade, K::histogram, K::waveform, K::diamond}));
  EXPECT_EQ(rig.saves(), 1U);
  rig.store->setKind(K::waveform, 0);
  EXPECT_EQ(rig.store->slots().value(), kWVPHCD);
  rig.store->setKind(K::waveform, 0);  // already there
  rig.store->setKind(K::cie, 6);       // no such position
  rig.store->setKind(K::cie, -1);
  EXPECT_EQ(rig.saves(), 2U);
}

// The next kind comes from the cycling order, passing over kinds shown at other visible positions,
// and then swaps in. From waveform with vectorscope shown, parade is next; with parade shown, it
// is vectorscope. Without a list the visible positions are the first count ones. The step of -7
// ends on parade, directly before vectorscope, just as one step back would.
TEST(PlayerScopeStoreEditingTest, CycleKindSkipsShownKindsInTheKindOrder) {
  struct Case {
    const char* name;
    Slots slots;
    int count;
    int slot;
    int step;
    std::optional<std::vector<int>> visible;
    Slots expected;
  };
  const std::vector<Case> cases{
      {"position 0 forward",
       kWVPHCD,
       2,
       0,
       1,
       std::nullopt,
       {K::parade, K::vectorscope, K::waveform, K::histogram, K::cie, K::diamond}},
      {"position 0 backward",
       kWVPHCD,
       2,
       0,
       -1,
       std::nullopt,
       {K::diamond, K::vectorscope, K::parade, K::histogram, K::cie, K::waveform}},
      {"position 1 forward",
       kWVPHCD,
       2,
       1,
       1,
       std::nullopt,
       {K::waveform, K::cie, K::parade, K::histogram, K::vectorscope, K::diamond}},
      {"position 1 backward, a large step",
       kWVPHCD,
       2,
       1,
       -7,
       std::nullopt,
       {K::waveform, K::parade, K::vectorscope, K::histogram, K::cie, K::diamond}},
      {"skips the kind tile 1 shows",
       kWPVCHD,
       2,
       0,
       1,
       std::nullopt,
       {K::vectorscope, K::parade, K::waveform, K::cie, K::histogram, K::diamond}},
      {"four tiles reach only the hidden kinds",
       kWPVCHD,
       4,
       0,
       1,
       std::nullopt,
       {K::histogram, K::parade, K::vectorscope, K::cie, K::waveform, K::diamond}},
      {"four tiles backward",
       kWPVCHD,
       4,
       0,
       -1,
       std::nullopt,
       {K::diamond, K::parade, K::vectorscope, K::cie, K::histogram, K::waveform}},
      {"a list of only the cycled position frees every kind",
       kWPVCHD,
       4,
       0,
       1,
       std::vector<int>{0},
       {K::parade, K::waveform, K::vectorscope, K::cie, K::histogram, K::diamond}},
      {"listed positions outside the slots are ignored",
       kWPVCHD,
       2,
       0,
       1,
       std::vector<int>{0, 1, 9, -3},
       {K::vectorscope, K::parade, K::waveform, K::cie, K::histogram, K::diamond}},
      {"step 0", kWVPHCD, 2, 0, 0, std::nullopt, kWVPHCD},
      {"position outside", kWVPHCD, 2, 6, 1, std::nullopt, kWVPHCD},
      {"every other kind shown", kWVPHCD, 2, 0, 1, std::vector<int>{0, 1, 2, 3, 4, 5}, kWVPHCD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditingRig rig(c.slots, c.count);
    // Step 0, a position outside the slots and a list that shows every other kind leave the order
    // as it was.
    rig.store->cycleKind(c.slot, c.step, c.visible);
    EXPECT_EQ(joined(rig.store->slots().value()), joined(c.expected));
  }
}

TEST(PlayerScopeStoreEditingTest, SetCountIgnoresBadOrEqualCountsAndDocksRevealedTiles) {
  // 0 and 5 lie outside the range of 1 to 4, and 2 is the count already set.
  for (const int count : {0, 5, 2}) {
    EditingRig rig;
    rig.store->setCount(count);
    EXPECT_TRUE(rig.defaults->writes.empty()) << count;
    EXPECT_EQ(rig.store->desktopCount().value(), 2);
  }
  EditingRig rig;
  // Slots 2 and 3 are beyond the count of 2, so their flags are set while the tiles are hidden.
  // Raising the count docks them as they appear; slot 1 was visible before and goes on floating.
  rig.store->setFloating({false, true, true, true});
  rig.defaults->writes.clear();
  rig.store->setCount(4);
  EXPECT_EQ(rig.store->floating().value(), (PlayerScopeStore::FloatFlags{false, true, false, false}));
  // Two tiles are revealed with their flags set, and two floating saves result.
  EXPECT_EQ(rig.floatingSaves(), 2U);
  EXPECT_EQ(rig.saves(), 1U);
  EXPECT_EQ(rig.store->desktopCount().value(), 4);
  EXPECT_EQ(rig.store->dockedSlotIndices(), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(rig.store->floatingSlotIndices(), std::vector<int>{1});
}

TEST(PlayerScopeStoreEditingTest, RemoveSlotCarriesTheTileBehindTheVisibleOnes) {
  // The last remaining tile can't be removed, so the call doesn't write.
  EditingRig one(kWVPHCD, 1);
  one.store->removeSlot(0);
  EXPECT_TRUE(one.defaults->writes.empty());

  EditingRig rig(kWVPHCD, 4);  // A B C D = waveform vectorscope parade histogram
  const FloatingScopePlacement placement{{0.1, 0.2, 0.3, 0.4}, false};
  rig.store->setFloating(true, 1, placement);
  rig.store->removeSlot(5);
  rig.store->removeSlot(-1);
  rig.defaults->writes.clear();
  // The tile moves back one swap at a time, W V P H to W P V H to W P H V, until it is last among
  // the four; then the count drops to 3. Its flag and placement travel along from index 1 to 3, so
  // they still belong to vectorscope.
  rig.store->removeSlot(1);
  EXPECT_EQ(rig.store->slots().value(),
            (Slots{K::waveform, K::parade, K::histogram, K::vectorscope, K::cie, K::diamond}));
  EXPECT_EQ(rig.store->floating().value(), (PlayerScopeStore::FloatFlags{false, false, false, true}));
  EXPECT_EQ(rig.store->floatFrames().value()[3], placement);
  EXPECT_FALSE(rig.store->floatFrames().value()[1]);
  EXPECT_EQ(rig.store->desktopCount().value(), 3);
  EXPECT_EQ(rig.store->activeSlotKinds(), (std::vector<K>{K::waveform, K::parade, K::histogram}));
  EXPECT_EQ(rig.saves(), 3U);          // two swaps of slots, then the count
  EXPECT_EQ(rig.floatingSaves(), 4U);  // two swaps each of flags and placements

  rig.store->removeSlot(2);  // the last tile: only the count changes
  EXPECT_EQ(rig.store->desktopCount().value(), 2);
}

TEST(PlayerScopeStoreEditingTest, FloatingWritesOnlyWhatChanges) {
  EditingRig rig;
  rig.store->setFloating(true, 0);
  EXPECT_EQ(rig.floatingSaves(), 1U);
  rig.defaults->writes.clear();
  rig.store->setFloating(true, 0);  // flag already set, no placement
  // There are four floating flags, 0 to 3, so 4 is out of range.
  rig.store->setFloating(true, 4);
  EXPECT_TRUE(rig.defaults->writes.empty());

  const FloatingScopePlacement placement{{0.1, 0.2, 0.3, 0.4}, false};
  rig.store->setFloatPlacement(placement, 0);
  EXPECT_EQ(rig.floatingSaves(), 1U);
  rig.defaults->writes.clear();
  rig.store->setFloatPlacement(placement, 0);
  rig.store->setFloatPlacement(placement, -1);
  EXPECT_TRUE(rig.defaults->writes.empty());
  // The numbers are the same and only the reference differs, which is still a change. It is stored
  // as the prefix of the text.
  auto relative = placement;
  relative.relativeToBounds = true;
  rig.store->setFloatPlacement(relative, 0);
  EXPECT_EQ(rig.floatingSaves(), 1U);
  EXPECT_EQ(rig.defaults->getText("player.scopes.floatFrame.0"), "bounds:0.1000,0.2000,0.3000,0.4000");
}

TEST(PlayerScopeStoreEditingTest, ToggleGuideSwitchesOneGamut) {
  EditingRig rig;
  rig.store->toggleGuide(color::VideoScopeGamut::p3);
  // The guides are written in a fixed gamut order and not in the order of switching: P3 lands
  // between the two defaults.
  EXPECT_EQ(rig.defaults->getText("player.scopes.guides"), "rec709,p3,rec2020");
  rig.store->toggleGuide(color::VideoScopeGamut::rec709);
  EXPECT_EQ(rig.defaults->getText("player.scopes.guides"), "p3,rec2020");
  EXPECT_EQ(rig.saves(), 2U);
}

// The states are docked, popped out but hidden, and popped out and visible. Docked and visible
// show the active kinds, hidden shows none. Each real transition applies the settings once, so the
// size of applied rises from 1 to 4 along the way and stays put on calls that change nothing.
TEST(PlayerScopeStorePopOutTest, OwnershipFollowsTheThreeStates) {
  EditingRig rig;
  const std::set<K> shown{K::waveform, K::vectorscope};
  EXPECT_EQ(rig.store->visibleKinds(), shown);
  // Visibility only means something with an owner, so this must not leave a flag behind for the
  // next pop-out.
  rig.store->setPopOutVisible(true);  // docked: nothing
  EXPECT_FALSE(rig.store->popOutVisible());
  // Building the rig may already have applied settings, so either state of the list is accepted as
  // long as the last entry shows the docked kinds.
  EXPECT_TRUE(rig.applied.empty() || rig.applied.back().visibleKinds == shown);
  rig.applied.clear();

  const auto first = platform::Uuid::generate();
  rig.store->beginPopOut(first);
  EXPECT_EQ(rig.store->popOutOwner().value(), first);
  EXPECT_EQ(rig.defaults->getBoolean("player.scopes.poppedOut"), true);
  EXPECT_TRUE(rig.store->visibleKinds().empty());  // popped out, hidden
  ASSERT_EQ(rig.applied.size(), 1U);
  EXPECT_TRUE(rig.applied.back().visibleKinds.empty());

  rig.store->beginPopOut(platform::Uuid::generate());  // the first owner wins
  EXPECT_EQ(rig.store->popOutOwner().value(), first);
  EXPECT_EQ(rig.applied.size(), 1U);

  rig.store->setPopOutVisible(true);
  EXPECT_EQ(rig.store->visibleKinds(), shown);
  rig.store->setPopOutVisible(true);  // equal: nothing
  EXPECT_EQ(rig.applied.size(), 2U);
  rig.store->setPopOutVisible(false);
  EXPECT_TRUE(rig.store->visibleKinds().empty());

  // The argument says whether to remember the pop-out: true keeps the stored key, so
  // shouldRestorePopOut() holds even though the owner is gone.
  rig.store->endPopOut(true);
  EXPECT_FALSE(rig.store->popOutOwner().value());
  EXPECT_EQ(rig.store->visibleKinds(), shown);
  EXPECT_TRUE(rig.store->shouldRestorePopOut());
  EXPECT_EQ(rig.applied.size(), 4U);

  rig.defaults->writes.clear();
  rig.store->endPopOut(false);  // no owner: the key goes all the same
  EXPECT_EQ(rig.defaults->writes, std::vector<std::string>{"remove player.scopes.poppedOut"});
  EXPECT_FALSE(rig.store->shouldRestorePopOut());
  EXPECT_EQ(rig.applied.size(), 4U);
}

// This rig stores no enabled flag, and the store then starts disabled. A refused pop-out leaves
// neither an owner nor a key that a later load could restore.
TEST(PlayerScopeStorePopOutTest, DisabledScopesRefuseAPopOut) {
  ScopeStoreRig rig;
  const auto store = rig.make();
  store->beginPopOut(platform::Uuid::generate());
  EXPECT_FALSE(store->popOutOwner().value());
  EXPECT_FALSE(rig.defaults->contains("player.scopes.poppedOut"));
  EXPECT_FALSE(store->shouldRestorePopOut());
  EXPECT_TRUE(store->visibleKinds().empty());
}

}  // namespace
}  // namespace qel::app::test
