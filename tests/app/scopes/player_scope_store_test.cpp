/*
 * Checks how PlayerScopeStore loads from and saves to a key-value store, and when it announces
 * changes. The load tests put raw values in place before make(), because the store reads them
 * while it is built, and expect unusable ones to fall back to defaults. The save tests compare the
 * log of writes in exact order, so a new key or another order shows up here. The SQLite test sends
 * every setting through a real database and a second store, and the last test counts the change
 * notices.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <locale>
#include <string>

#include "platform/storage/sqlite_key_value_store.hpp"
#include "scope_store_test_support.hpp"
#include "support/temporary_folder.hpp"

namespace qel::app::test {
namespace {

using color::VideoScopeDetail;
using color::VideoScopeGamut;
using color::VideoScopeKind;
using color::VideoScopeScale;
using color::VideoScopeTrace;
using K = VideoScopeKind;
using Slots = PlayerScopeStore::Slots;

// Also the order in which kinds absent from a stored list are filled in.
const Slots kDefaultSlots{K::waveform, K::vectorscope, K::parade, K::histogram, K::cie, K::diamond};
// One layout save in full. save() writes all eight keys in this order even if a single value
// changed; floating flags and placements are saved apart from it.
const std::vector<std::string> kLayoutWrites{
    "set player.scopes.enabled", "set player.scopes.slots",  "set player.scopes.count", "set player.scopes.padCount",
    "set player.scopes.scale",   "set player.scopes.detail", "set player.scopes.trace", "set player.scopes.guides"};

// The pop-out key is removed on load because the scopes are disabled, even though nothing was
// stored under it. Loading applies no settings either.
TEST(PlayerScopeStoreLoadTest, NothingStoredGivesTheDefaultLayoutAndLoadingWritesOnlyThePopOutRemoval) {
  ScopeStoreRig rig;
  const auto store = rig.make();
  EXPECT_FALSE(store->enabled().value());
  EXPECT_EQ(store->slots().value(), kDefaultSlots);
  EXPECT_EQ(store->desktopCount().value(), 2);
  EXPECT_EQ(store->padCount().value(), 1);
  EXPECT_EQ(store->scale().value(), VideoScopeScale::percent);
  EXPECT_EQ(store->detail().value(), VideoScopeDetail::normal);
  EXPECT_EQ(store->trace().value(), VideoScopeTrace::normal);
  EXPECT_EQ(store->guides().value(), (PlayerScopeStore::Guides{VideoScopeGamut::rec709, VideoScopeGamut::rec2020}));
  EXPECT_EQ(store->floating().value(), PlayerScopeStore::FloatFlags{});
  EXPECT_EQ(store->floatFrames().value(), PlayerScopeStore::FloatFrames{});
  EXPECT_EQ(rig.loadWrites, std::vector<std::string>{"remove player.scopes.poppedOut"});
  EXPECT_TRUE(rig.applied.empty());
}

// Every key is checked on its own, so a bad value costs only that key its setting. A value of the
// wrong type counts as bad and isn't converted: the text 3 is no count, and the integer 1 doesn't
// enable the scopes.
TEST(PlayerScopeStoreLoadTest, StoredValuesAreNormalisedKeyByKey) {
  struct Case {
    const char* name;
    std::string key;
    platform::KeyValue stored;
    std::function<void(const PlayerScopeStore&)> expect;
  };
  // A stored list drops unknown and repeated kinds, keeps the rest in order and then appends the
  // missing ones in default order. The first case leaves diamond, waveform and then adds
  // vectorscope, parade, histogram, cie. Names are case-sensitive, so Cie is unknown and cie is
  // appended later.
  const auto slotsAre = [](Slots slots) {
    return [slots](const PlayerScopeStore& s) { EXPECT_EQ(s.slots().value(), slots); };
  };
  // Counts from 1 to 4 are kept as they are. Others become the default 2 and are not clamped, so 5
  // gives 2 and not 4.
  const auto countIs = [](int n) { return [n](const PlayerScopeStore& s) { EXPECT_EQ(s.desktopCount().value(), n); }; };
  // An unknown gamut is dropped from a list and the known ones stay, while a value of another type
  // brings back the default pair.
  const auto guidesAre = [](PlayerScopeStore::Guides g) {
    return [g](const PlayerScopeStore& s) { EXPECT_EQ(s.guides().value(), g); };
  };
  // Only high departs from normal here; low is a valid trace but not a valid detail.
  const auto detailIs = [](VideoScopeDetail d) {
    return [d](const PlayerScopeStore& s) { EXPECT_EQ(s.detail().value(), d); };
  };
  const std::vector<Case> cases{
      {"slot list", "player.scopes.slots", std::string("diamond,notakind,,waveform,diamond"),
       slotsAre({K::diamond, K::waveform, K::vectorscope, K::parade, K::histogram, K::cie})},
      {"capitalised kind", "player.scopes.slots", std::string("Cie,histogram"),
       slotsAre({K::histogram, K::waveform, K::vectorscope, K::parade, K::cie, K::diamond})},
      {"count 0", "player.scopes.count", std::int64_t{0}, countIs(2)},
      {"count 5", "player.scopes.count", std::int64_t{5}, countIs(2)},
      {"count -1", "player.scopes.count", std::int64_t{-1}, countIs(2)},
      {"count 4", "player.scopes.count", std::int64_t{4}, countIs(4)},
      {"count as text", "player.scopes.count", std::string("3"), countIs(2)},
      {"padCount 3", "player.scopes.padCount", std::int64_t{3},
       [](const PlayerScopeStore& s) { EXPECT_EQ(s.padCount().value(), 1); }},
      {"padCount 2", "player.scopes.padCount", std::int64_t{2},
       [](const PlayerScopeStore& s) { EXPECT_EQ(s.padCount().value(), 2); }},
      {"scale in capitals", "player.scopes.scale", std::string("NITS"),
       [](const PlayerScopeStore& s) { EXPECT_EQ(s.scale().value(), VideoScopeScale::percent); }},
      {"scale code", "player.scopes.scale", std::string("code"),
       [](const PlayerScopeStore& s) { EXPECT_EQ(s.scale().value(), VideoScopeScale::code); }},
      {"detail normal", "player.scopes.detail", std::string("normal"), detailIs(VideoScopeDetail::normal)},
      {"detail low", "player.scopes.detail", std::string("low"), detailIs(VideoScopeDetail::normal)},
      {"detail high", "player.scopes.detail", std::string("high"), detailIs(VideoScopeDetail::high)},
      {"trace bad", "player.scopes.trace", std::string("max"),
       [](const PlayerScopeStore& s) { EXPECT_EQ(s.trace().value(), VideoScopeTrace::normal); }},
      {"guides empty", "player.scopes.guides", std::string(""), guidesAre({})},
      {"guides p3,foo", "player.scopes.guides", std::string("p3,foo"), guidesAre({VideoScopeGamut::p3})},
      {"guides of another type", "player.scopes.guides", std::int64_t{1},
       guidesAre({VideoScopeGamut::rec709, VideoScopeGamut::rec2020})},
      {"enabled as integer", "player.scopes.enabled", std::int64_t{1},
       [](const PlayerScopeStore& s) { EXPECT_FALSE(s.enabled().value()); }},
      {"enabled as YES", "player.scopes.enabled", std::string("YES"),
       [](const PlayerScopeStore& s) { EXPECT_FALSE(s.enabled().value()); }},
      {"floating flag", "player.scopes.floating.2", true,
       [](const PlayerScopeStore& s) {
         EXPECT_EQ(s.floating().value(), (PlayerScopeStore::FloatFlags{false, false, true, false}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so the key under test is the only one stored.
    ScopeStoreRig rig;
    (void)rig.defaults->set(c.key, c.stored);
    c.expect(*rig.make());
  }
}

// Pieces that aren't numbers are skipped before counting, and exactly four must remain. That is
// why abc among four good numbers does no harm, while 0.2x in place of one leaves three and the
// text is refused. Each number must be finite and lie between 0 and 3, both included; -0 passes
// since it equals 0.
TEST(PlayerScopeStoreLoadTest, PlacementTextsReadAsTheirFourNumbersOrAsAbsent) {
  using P = FloatingScopePlacement;
  struct Case {
    std::string text;
    std::optional<P> expected;
  };
  const std::vector<Case> cases{
      {"0.1,0.2,0.3", std::nullopt},
      {"0.1,0.2,0.3,3.5", std::nullopt},
      {"0.1,-0.2,0.3,0.4", std::nullopt},
      {"0.1,nan,0.3,0.4", std::nullopt},
      {"0.1,inf,0.3,0.4", std::nullopt},
      {"0.1,0.2x,0.3,0.4", std::nullopt},
      {"", std::nullopt},
      {"0.1,abc,0.2,0.3,0.4", P{{0.1, 0.2, 0.3, 0.4}, false}},
      {"-0,0,3,3", P{{0, 0, 3, 3}, false}},
      {"bounds:0.1250,0.5000,0.3000,0.2000", P{{0.125, 0.5, 0.3, 0.2}, true}},
      {"bounds:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScopeStoreRig rig;
    (void)rig.defaults->setText("player.scopes.floatFrame.1", c.text);
    EXPECT_EQ(PlayerScopeStore::loadFloatPlacement(1, *rig.defaults), c.expected);
    // Repeats the check through a whole store, which has to put the placement at the index named
    // by the key.
    EXPECT_EQ(rig.make()->floatFrames().value()[1], c.expected);
  }
}

TEST(PlayerScopeStoreLoadTest, DisabledScopesForgetAPopOutAndEnabledOnesKeepIt) {
  ScopeStoreRig rig;
  (void)rig.defaults->setBoolean("player.scopes.poppedOut", true);
  // A pop-out can't be restored while the scopes are disabled, so loading removes the key for
  // good.
  auto store = rig.make();
  EXPECT_FALSE(rig.defaults->contains("player.scopes.poppedOut"));
  EXPECT_FALSE(store->shouldRestorePopOut());

  (void)rig.defaults->setBoolean("player.scopes.enabled", true);
  (void)rig.defaults->setBoolean("player.scopes.poppedOut", true);
  // Both keys were set again for this load, as the first one removed the pop-out key. This time
  // the load writes nothing.
  store = rig.make();
  EXPECT_TRUE(rig.loadWrites.empty());
  EXPECT_TRUE(store->shouldRestorePopOut());
}

TEST(PlayerScopeStoreSaveTest, SettingScaleWritesTheEightLayoutKeysOnceAndApplies) {
  ScopeStoreRig rig;
  const auto store = rig.make();
  store->setScale(VideoScopeScale::code);
  // The log holds only the save: what the load wrote is kept apart in loadWrites.
  EXPECT_EQ(rig.defaults->writes, kLayoutWrites);
  EXPECT_EQ(rig.defaults->getText("player.scopes.scale"), "code");
  EXPECT_EQ(rig.defaults->getText("player.scopes.slots"), "waveform,vectorscope,parade,histogram,cie,diamond");
  EXPECT_EQ(rig.defaults->getText("player.scopes.guides"), "rec709,rec2020");
  EXPECT_EQ(rig.applied.size(), 1U);

  rig.defaults->writes.clear();
  // The setter doesn't compare with the current value, unlike setCount(), which ignores an equal
  // count.
  store->setScale(VideoScopeScale::code);  // equal values save too
  EXPECT_EQ(rig.defaults->writes, kLayoutWrites);
}

TEST(PlayerScopeStoreSaveTest, SavingWithoutApplyStillWritesEveryKey) {
  ScopeStoreRig rig;
  // This store is made without a callback for applying settings, and saving must not depend on
  // one.
  const auto store = rig.make(false);
  store->save();
  EXPECT_EQ(rig.defaults->writes, kLayoutWrites);
}

// Disabling has to undo the pop-out as well, or the store would be left with an owner while
// showing nothing. The measured frame is dropped, but the still flag stays as it was set.
TEST(PlayerScopeStoreSaveTest, DisablingWhilePoppedOutEndsThePopOutUnrememberedAndClearsTheFrame) {
  ScopeStoreRig rig;
  (void)rig.defaults->setBoolean("player.scopes.enabled", true);
  const auto store = rig.make();
  store->beginPopOut(platform::Uuid::generate());
  store->setPopOutVisible(true);
  store->feed().setFrame(color::VideoScopeFrame{});
  store->feed().setShowingStill(true);
  rig.defaults->writes.clear();
  rig.applied.clear();

  store->setEnabled(false);
  // The pop-out key goes before the layout is written. It is removed and not set, so a later start
  // doesn't bring the pop-out back.
  auto expected = std::vector<std::string>{"remove player.scopes.poppedOut"};
  expected.insert(expected.end(), kLayoutWrites.begin(), kLayoutWrites.end());
  EXPECT_EQ(rig.defaults->writes, expected);
  EXPECT_FALSE(store->popOutOwner().value());
  EXPECT_FALSE(store->popOutVisible());
  EXPECT_FALSE(store->feed().frame().value());
  EXPECT_TRUE(store->feed().showingStill().value());
  ASSERT_FALSE(rig.applied.empty());
  EXPECT_TRUE(rig.applied.back().visibleKinds.empty());
}

// For each slot the flag is written and then its placement. An absent placement is removed under
// its key, otherwise the old text for slot 3 would come back on the next load.
TEST(PlayerScopeStoreSaveTest, SaveFloatingWritesFlagsAndPlacementsAndRemovesAbsentOnes) {
  ScopeStoreRig rig;
  (void)rig.defaults->setText("player.scopes.floatFrame.3", "0.1,0.1,0.1,0.1");
  const auto store = rig.make();
  PlayerScopeStore::FloatFrames frames = store->floatFrames().value();
  frames[0] = FloatingScopePlacement{{0.125, 0.5, 0.3, 0.2}, true};
  frames[3].reset();
  store->setFloatFrames(frames);
  EXPECT_EQ(rig.defaults->writes,
            (std::vector<std::string>{"set player.scopes.floating.0", "set player.scopes.floatFrame.0",
                                      "set player.scopes.floating.1", "remove player.scopes.floatFrame.1",
                                      "set player.scopes.floating.2", "remove player.scopes.floatFrame.2",
                                      "set player.scopes.floating.3", "remove player.scopes.floatFrame.3"}));
  EXPECT_EQ(rig.defaults->getText("player.scopes.floatFrame.0"), "bounds:0.1250,0.5000,0.3000,0.2000");
  EXPECT_FALSE(rig.defaults->contains("player.scopes.floatFrame.3"));
  // Floating doesn't alter which kinds are measured, so no settings are applied.
  EXPECT_TRUE(rig.applied.empty());
}

// A locale whose decimal point is a comma, available or not on this machine.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

// The comma also separates the four numbers. Under this locale 0.1250 would come out as 0,1250 and
// the text would split into eight pieces, so both writing and parsing must use a fixed decimal
// point.
TEST(PlayerScopeStoreSaveTest, PlacementTextIgnoresTheGlobalLocale) {
  const auto previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  const FloatingScopePlacement placement{{0.125, 0.5, 0.3, 0.2}, false};
  const auto text = placementText(placement);
  const auto read = parsePlacementText(text);
  // Restored before the expectations, so they and later tests run under the usual locale.
  std::locale::global(previous);
  EXPECT_EQ(text, "0.1250,0.5000,0.3000,0.2000");
  EXPECT_EQ(read, placement);
}

// Every value differs from its default, so a setting that was never saved or read can't pass by
// accident.
TEST(PlayerScopeStoreSqliteTest, EveryFieldWrittenByOneStoreReadsBackInTheNext) {
  // Declared first and so destroyed last, after the stores and the database inside the folder.
  platform::gpu::testing::TemporaryFolder folder;
  auto opened = platform::SqliteKeyValueStore::open(folder.path() / "defaults.sqlite3");
  ASSERT_TRUE(opened) << opened.error().description();
  std::shared_ptr<platform::KeyValueStore> defaults = std::move(*opened);
  const auto loop = std::make_shared<platform::ManualExecutor>();
  // These fractions are exact in four decimals, so the placement survives the text form without
  // rounding.
  const FloatingScopePlacement placement{{0.25, 0.125, 0.5, 0.375}, true};
  const Slots slots{K::diamond, K::cie, K::histogram, K::parade, K::vectorscope, K::waveform};
  {
    // The inner block destroys the first store before the second loads, leaving the database as
    // the only link between them.
    PlayerScopeStore first(defaults, *loop);
    first.setEnabled(true);
    first.setSlots(slots);
    first.setDesktopCount(3);
    first.setPadCount(2);
    first.setScale(VideoScopeScale::nits);
    first.setDetail(VideoScopeDetail::high);
    first.setTrace(VideoScopeTrace::low);
    first.setGuides({VideoScopeGamut::p3});
    first.setFloating(true, 1, placement);
    // Works only because setEnabled(true) came earlier; a disabled store would refuse it.
    first.beginPopOut(platform::Uuid::generate());
  }
  PlayerScopeStore second(defaults, *loop);
  EXPECT_TRUE(second.enabled().value());
  EXPECT_EQ(second.slots().value(), slots);
  EXPECT_EQ(second.desktopCount().value(), 3);
  EXPECT_EQ(second.padCount().value(), 2);
  EXPECT_EQ(second.scale().value(), VideoScopeScale::nits);
  EXPECT_EQ(second.detail().value(), VideoScopeDetail::high);
  EXPECT_EQ(second.trace().value(), VideoScopeTrace::low);
  EXPECT_EQ(second.guides().value(), PlayerScopeStore::Guides{VideoScopeGamut::p3});
  EXPECT_EQ(second.floating().value(), (PlayerScopeStore::FloatFlags{false, true, false, false}));
  EXPECT_EQ(second.floatFrames().value()[1], placement);
  EXPECT_TRUE(second.shouldRestorePopOut());
  // Only the wish to restore is stored, not the owner, so whoever restores the pop-out begins it
  // anew.
  EXPECT_FALSE(second.popOutOwner().value());
}

// The snapshot is taken inside the callback, which proves that the new value is in place when the
// notice goes out. A listener can therefore read the store right away.
TEST(PlayerScopeStoreNoticeTest, OneNoticePerPublishedChangeWithTheNewValueInTheSnapshot) {
  ScopeStoreRig rig;
  (void)rig.defaults->setBoolean("player.scopes.enabled", true);
  const auto store = rig.make();
  std::vector<PlayerScopeStore::Snapshot> seen;
  // Declared after the list and the store that the callback refers to, so it is destroyed before
  // them.
  auto subscription = store->changed().subscribe([&] { seen.push_back(store->snapshot()); });
  store->setScale(VideoScopeScale::code);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].scale, VideoScopeScale::code);

  store->setCount(4);
  // The active kinds and the current settings change along with the count, yet all of it arrives
  // in one notice.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1].desktopCount, 4);
  EXPECT_EQ(seen[1].activeSlotKinds.size(), 4U);
  EXPECT_EQ(seen[1].currentSettings.visibleKinds.size(), 4U);

  const auto owner = platform::Uuid::generate();
  store->beginPopOut(owner);
  store->setEnabled(false);  // the enabled change, then the end of the pop-out
  // One notice each for the scale, the count and the new owner, then two for disabling. The
  // enabled flag is already false in the first of these two, before the owner is cleared in the
  // second.
  ASSERT_EQ(seen.size(), 5U);
  EXPECT_EQ(seen[2].popOutOwner, owner);
  EXPECT_FALSE(seen[3].enabled);
  EXPECT_FALSE(seen[4].popOutOwner);
}

}  // namespace
}  // namespace qel::app::test
