/*
 * Checks how a floating scope card gets its rectangle, from the stored placement to the screen and
 * back. Model::placedRect turns a slot's stored fractions into a rectangle held inside the bounds,
 * or picks a corner when there is no usable placement; Model::commit goes the other way. Menu
 * actions and drags yield a target rectangle that has to pass through commit, so their tests read
 * results back through placedRect. The last test takes the same path through a store and its
 * intents.
 */
#include "app/scopes/player_floating_scope_model.hpp"

#include <gtest/gtest.h>

#include "app/scopes/scope_store_intents.hpp"
#include "scope_store_test_support.hpp"

namespace qel::app::test {
namespace {

using Model = PlayerFloatingScopeModel;
using Tier = PlayerScopeReadoutLayout::Tier;

// The picture area of 816 x 466 with its bounds inset by 8.
Model::Where where(int slot, ScopeRect bounds = {8, 8, 800, 450}, ScopeSize room = {816, 466}) {
  return {.slot = slot, .bounds = bounds, .room = room};
}

PlayerScopeStore::Snapshot floatingStore(int slot, std::optional<FloatingScopePlacement> placement) {
  PlayerScopeStore::Snapshot store;
  store.floatFrames[std::size_t(slot)] = placement;
  return store;
}

void expectRect(const ScopeRect& actual, const ScopeRect& expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.width, expected.width, 1e-9);
  EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

TEST(PlayerFloatingScopeModelTest, PlacedRectangles) {
  struct Case {
    const char* name;
    int slot;
    std::optional<FloatingScopePlacement> placement;
    Model::Where where;
    ScopeRect expected;
  };
  // The right edge of the bounds is 808 and the bottom 458, so an unplaced 250 x 207 card in slot
  // 3 starts at 808 - 250 = 558 and 458 - 207 = 251. Stored x scales by the room's width, but
  // width and height both scale by 466: a width of 0.5 gives 233, not 408. Fractions of 3 are cut
  // to 0.8 * 816 = 652.8 wide and to the 450 of the bounds.
  const Case cases[] = {
      {"slot 3 without a placement: bottom right", 3, std::nullopt, where(3), {558, 251, 250, 207}},
      {"slot 0 without a placement: top left", 0, std::nullopt, where(0), {8, 8, 250, 207}},
      {"an empty fraction falls back to the corner", 1, FloatingScopePlacement{{0.2, 0.2, 0, 0.3}, false}, where(1),
       {558, 8, 250, 207}},
      {"a placement in fractions of the room", 2, FloatingScopePlacement{{0.25, 0.5, 0.5, 0.25}, false}, where(2),
       {204, 233, 233, 116.5}},
      // A hand-edited placement far outside is brought inside the bounds.
      {"fractions up to 3 are clamped", 0, FloatingScopePlacement{{3, 3, 3, 3}, false}, where(0),
       {808 - 652.8, 8, 652.8, 450}},
      // Bounds only 90 high: the card is 90 high whatever the minimum.
      {"bounds lower than the minimum", 0, std::nullopt, where(0, {8, 8, 800, 90}, {816, 106}), {8, 8, 250, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRect(Model::placedRect(floatingStore(c.slot, c.placement), c.where), c.expected);
  }
}

TEST(PlayerFloatingScopeModelTest, CommitStoresFractionsOfTheRoomAndAnEmptyRoomStoresZeros) {
  const auto placement = Model::commit({204, 233, 233, 116.5}, where(2));
  EXPECT_FALSE(placement.relativeToBounds);
  EXPECT_DOUBLE_EQ(placement.fraction.x, 0.25);
  EXPECT_DOUBLE_EQ(placement.fraction.y, 0.5);
  EXPECT_DOUBLE_EQ(placement.fraction.width, 0.5);
  EXPECT_DOUBLE_EQ(placement.fraction.height, 0.25);
  // The round trip lands where it started.
  expectRect(Model::placedRect(floatingStore(2, placement), where(2)), {204, 233, 233, 116.5});

  // An empty room leaves nothing to divide by, so commit stores zeros, not infinities or NaN.
  const auto empty = Model::commit({10, 10, 200, 150}, where(1, {0, 0, 0, 0}, {0, 0}));
  EXPECT_EQ(empty, (FloatingScopePlacement{{0, 0, 0, 0}, false}));
  // ...which the next evaluation reads as no placement: the corner layout.
  expectRect(Model::placedRect(floatingStore(1, empty), where(1)), {558, 8, 250, 207});
}

TEST(PlayerFloatingScopeModelTest, ReadoutTierFollowsTheCardSize) {
  struct Case {
    ScopeSize card;
    Tier tier;
    double width;
  };
  // Width and height both count: 140 x 100 still gets the summary, but losing 10 of height or
  // being only 110 wide hides the readout. The layout's width is the card's less 20.
  const Case cases[] = {
      {{300, 200}, Tier::compact, 280}, {{200, 120}, Tier::summary, 180}, {{140, 100}, Tier::summary, 120},
      {{140, 90}, Tier::hidden, 120},   {{600, 600}, Tier::compact, 580}, {{110, 200}, Tier::hidden, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.card.width << " x " << c.card.height);
    const auto layout = Model::readoutLayout(c.card);
    EXPECT_EQ(layout.tier, c.tier);
    EXPECT_DOUBLE_EQ(layout.width, c.width);
    EXPECT_DOUBLE_EQ(layout.scale, 11.0 / 12.0);
  }
}

TEST(PlayerFloatingScopeModelTest, MenuActions) {
  const ScopeRect bounds{8, 8, 800, 450};
  const auto commitOf = [&](const ScopeRect& placed, std::size_t index) {
    const auto actions = Model::actions(placed, bounds);
    // Not an ASSERT, which returns void and can't be used in a lambda that returns a rectangle;
    // at() below throws if the list is too short.
    EXPECT_EQ(actions.size(), 3u);
    const auto placement = Model::commit(actions.at(index).target, where(0));
    return Model::placedRect(floatingStore(0, placement), where(0));
  };
  const auto names = Model::actions({8, 8, 200, 150}, bounds);
  EXPECT_EQ(names[0].name, "Move to next corner");
  EXPECT_EQ(names[1].name, "Make larger");
  EXPECT_EQ(names[2].name, "Make smaller");

  // Smaller on 150 x 110 stops at the minimum, not at 120 x 88.
  expectRect(commitOf({100, 100, 150, 110}, 2), {100, 100, 140, 100});
  // Larger multiplies both sides by 1.25 and keeps the top left corner: 200 x 160 becomes 250 x
  // 200.
  expectRect(commitOf({100, 100, 200, 160}, 1), {100, 100, 250, 200});
  // Next corner: bottom left goes to top left, top left to top right.
  expectRect(commitOf({8, 308, 200, 150}, 0), {8, 8, 200, 150});
  expectRect(commitOf({8, 8, 200, 150}, 0), {608, 8, 200, 150});
  expectRect(commitOf({608, 308, 200, 150}, 0), {8, 308, 200, 150});
}

TEST(PlayerFloatingScopeModelTest, DragsMoveAfterTheThresholdResizeAtOnceAndStayInside) {
  const ScopeRect placed{100, 100, 200, 150};
  FloatingScopeDrag drag;

  // Under 6 pt: nothing moves and nothing is committed.
  drag.press(FloatingScopeDrag::Grip::card, {500, 500});
  // The translation (3, 4) is 5 long, and (4, 4) at release about 5.7, both short of 6.
  drag.drag({503, 504});
  EXPECT_EQ(drag.move(), (ScopeSize{0, 0}));
  EXPECT_FALSE(drag.release({504, 504}, placed).has_value());

  // Beyond it the whole translation counts; past the bounds the live card
  // touches the edge, and so does the committed one.
  drag.press(FloatingScopeDrag::Grip::card, {500, 500});
  drag.drag({503, 503});
  drag.drag({1500, 500});
  EXPECT_TRUE(drag.moving());
  EXPECT_EQ(drag.move(), (ScopeSize{1000, 0}));
  expectRect(Model::liveRect(placed, drag.move(), drag.grow(), where(0)), {608, 100, 200, 150});
  // release isn't given the bounds; the limit comes from the commit and placedRect that follow. It
  // clears the translation too, or the live card would add it to a rectangle that already includes
  // it.
  const auto moved = drag.release({1500, 500}, placed);
  ASSERT_TRUE(moved.has_value());
  const auto stored = Model::commit(moved->target, where(0));
  expectRect(Model::placedRect(floatingStore(0, stored), where(0)), {608, 100, 200, 150});
  EXPECT_EQ(drag.move(), (ScopeSize{0, 0}));

  // The handle resizes from the first pixel.
  drag.press(FloatingScopeDrag::Grip::handle, {10, 10});
  drag.drag({12, 11});
  EXPECT_EQ(drag.grow(), (ScopeSize{2, 1}));
  EXPECT_EQ(drag.move(), (ScopeSize{0, 0}));
  // The release point counts, not the last drag: 40 - 10 and 30 - 10 add 30 x 20 to the size.
  const auto grown = drag.release({40, 30}, placed);
  ASSERT_TRUE(grown.has_value());
  expectRect(grown->target, {100, 100, 230, 170});
  EXPECT_FALSE(drag.active());
}

TEST(PlayerFloatingScopeModelTest, DockingAndFloatingAgainThroughTheStoreRestoresTheLastRectangle) {
  ScopeStoreRig rig;
  auto store = rig.make();
  const ScopeStoreIntents intents = ScopeStoreIntents::on(*store);
  intents.setCount(2);
  intents.setFloating(true, 1);
  intents.setFloatPlacement(Model::commit({300, 120, 220, 160}, where(1)), 1);
  const ScopeRect committed = Model::placedRect(store->snapshot(), where(1));
  expectRect(committed, {300, 120, 220, 160});

  // Docking empties the list of floating slots but keeps the placement, so floating again needs no
  // new commit.
  intents.setFloating(false, 1);  // the double click
  EXPECT_TRUE(store->snapshot().floatingSlotIndices.empty());
  intents.setFloating(true, 1);  // the docked panel's float action
  expectRect(Model::placedRect(store->snapshot(), where(1)), committed);
}

}  // namespace
}  // namespace qel::app::test
