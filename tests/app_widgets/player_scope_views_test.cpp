// The scopes panel, the floating scope and the scope settings pane, off
// screen from fixture snapshots delivered through the bridge, with every
// intent recorded; and a test host of the main window's size with a picture,
// a docked panel, two floating cards and the settings in a side column,
// driven by real mouse events.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QAccessible>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/scopes/player_floating_scope.hpp"
#include "app/widgets/scopes/player_scope_panel.hpp"
#include "app/widgets/scopes/player_scope_readout.hpp"
#include "app/widgets/scopes/player_scope_settings_desktop.hpp"
#include "app/widgets/scopes/player_scope_tile.hpp"
#include "ui/kit/kit_button.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/kit/selectable_button.hpp"
#include "ui/kit/setting_row.hpp"
#include "ui/support/ui_test_application.hpp"

namespace qel::app {
namespace {

using color::VideoScopeKind;
using Tier = PlayerScopeReadoutLayout::Tier;

// Supplies the last part of the recorder's "place" entries. The drag tests compare only the part
// before it, so they don't depend on how a placement is written out.
std::string placementOf(const FloatingScopePlacement& placement) { return placementText(placement); }

// Every store edit as one line of text.
struct ScopeIntentRecorder {
  // Entries stand in the order of the calls. Comparing the whole vector therefore also proves that
  // nothing else was posted, which is how a second commit or an echoed edit would show.
  std::vector<std::string> calls;
  // Read when intents() runs, not when an intent is called, so a change reaches only the sets
  // built after it.
  bool withResetLight = true;

  // Makes a new set on each call. The callbacks hold a pointer to this recorder, so it must stay
  // at its address and outlive every use a view makes of the set.
  std::shared_ptr<const ScopeStoreIntents> intents() {
    // Enums are recorded as their numbers, so an entry such as "setScale 2" also pins the
    // enumerator's value. resetLight isn't named here and keeps its default until the conditional
    // step below.
    ScopeStoreIntents intents{
        .setKind = [this](VideoScopeKind, int slot) { calls.push_back("setKind " + std::to_string(slot)); },
        .cycleKind = [this](int slot, int, std::optional<std::vector<int>>) {
          calls.push_back("cycleKind " + std::to_string(slot));
        },
        .setCount = [this](int count) { calls.push_back("setCount " + std::to_string(count)); },
        .removeSlot = [this](int slot) { calls.push_back("removeSlot " + std::to_string(slot)); },
        .setEnabled = [this](bool on) { calls.push_back(on ? "setEnabled true" : "setEnabled false"); },
        .setScale = [this](color::VideoScopeScale scale) {
          calls.push_back("setScale " + std::to_string(int(scale)));
        },
        .setDetail = [this](color::VideoScopeDetail detail) {
          calls.push_back("setDetail " + std::to_string(int(detail)));
        },
        .setTrace = [this](color::VideoScopeTrace trace) { calls.push_back("setTrace " + std::to_string(int(trace))); },
        .toggleGuide = [this](color::VideoScopeGamut gamut) {
          calls.push_back("toggleGuide " + std::string(color::title(gamut)));
        },
        .setFloating = [this](bool floating, int slot) {
          calls.push_back(std::string(floating ? "float " : "dock ") + std::to_string(slot));
        },
        .setFloatPlacement = [this](FloatingScopePlacement placement, int slot) {
          calls.push_back("place " + std::to_string(slot) + " " + placementOf(placement));
        },
    };
    if (withResetLight) intents.resetLight = [this] { calls.push_back("resetLight"); };
    return std::make_shared<const ScopeStoreIntents>(std::move(intents));
  }
};

// Fills a snapshot whose flags and index lists agree. storeWith(3, {1}) flags slot 1 and gives
// floatingSlotIndices {1} and dockedSlotIndices {0, 2}. The slots in `floating` have to be valid
// indexes of store.floating; one at or above `count` would be flagged but stand in neither list.
PlayerScopeStore::Snapshot storeWith(int count, std::vector<int> floating = {}) {
  PlayerScopeStore::Snapshot store;
  store.enabled = true;
  // All six slots get a kind whatever the count; desktopCount and the two lists say which are in
  // use.
  store.slots = {VideoScopeKind::waveform, VideoScopeKind::vectorscope, VideoScopeKind::cie,
                 VideoScopeKind::histogram, VideoScopeKind::parade, VideoScopeKind::diamond};
  store.desktopCount = count;
  // Has to come before the loop below, which sorts each slot by this flag.
  for (const int slot : floating) store.floating[std::size_t(slot)] = true;
  for (int slot = 0; slot < count; ++slot)
    (store.floating[std::size_t(slot)] ? store.floatingSlotIndices : store.dockedSlotIndices).push_back(slot);
  return store;
}

// DrawChildren without DrawWindowBackground keeps Qt from painting the widget's window background
// first, so wherever the widget is translucent `backing` stays visible and its share can be
// measured.
QImage renderedOver(QWidget& widget, QColor backing = Qt::black) {
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(backing);
  QPainter painter(&image);
  widget.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// The darkest pixel around `centre`: graticule lines and labels only add
// light, so this is the backing where the plot shows no trace.
QRgb darkest(const QImage& image, QPoint centre, int radius = 6) {
  // Starting at white lets any darker pixel win. The default radius reads a 13 by 13 square, so
  // `centre` must lie at least 6 pixels inside the image.
  QRgb best = qRgb(255, 255, 255);
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      const QRgb pixel = image.pixel(centre + QPoint(dx, dy));
      if (qGray(pixel) < qGray(best)) best = pixel;
    }
  return best;
}

// State goes in through sink_ and edits come out as text in recorder_.calls. Nothing joins the two
// ends: a click never changes the snapshot, so a test that wants a view to see the result of an
// edit delivers the next snapshot itself.
class ScopeViewsTest : public ui::test::UiTest {
 protected:
  // Replaces the whole state, not just the scopes: everything but the store and the feed is at its
  // default. A call without `feed` therefore also clears a feed delivered earlier.
  void deliver(const PlayerScopeStore::Snapshot& store, const PlayerScopeFeed::Snapshot& feed = {}) {
    auto state = std::make_shared<PlayerUiState>();
    state->scopes = store;
    state->scopeFeed = feed;
    sink_(std::move(state));
    // Lets whatever the sink queued run, so the views are up to date before the next expectation.
    QCoreApplication::processEvents();
  }

  QWidget& shownBackdrop(QSize size) {
    // Set before show(), so that Qt treats the widget and its children as visible and lays them
    // out without putting a window on the screen.
    backdrop().setAttribute(Qt::WA_DontShowOnScreen, true);
    backdrop().resize(size);
    backdrop().show();
    return backdrop();
  }

  // The backdrop owns the panel, and a test may delete it earlier. No float action is passed, so a
  // test of that action has to build its own panel.
  PlayerScopePanel& panel(QSize size, PlayerScopeArrangement arrangement = PlayerScopeArrangement::stacked) {
    auto* view = new PlayerScopePanel(bridge_, recorder_.intents(), arrangement, false, false, std::nullopt, nullptr,
                                      nullptr, &shownBackdrop({1000, 1000}));
    view->resize(size);
    view->show();
    return *view;
  }

  UiStateBridge bridge_;
  // Declared after bridge_ because members are initialised in order of declaration and this one is
  // taken from the bridge.
  PlayerUiStateSink sink_ = bridge_.sink();
  ScopeIntentRecorder recorder_;
};

// ---- Panel

TEST_F(ScopeViewsTest, PanelLaysOutTheTilesAndTheReadoutItsLayoutChooses) {
  struct Case {
    const char* name;
    PlayerScopeStore::Snapshot store;
    QSize size;
    PlayerScopeArrangement arrangement;
    std::vector<int> tiles;
    Tier tier;
  };
  // Slot 1 is flagged as floating and missing from dockedSlotIndices. With a pop-out owner set the
  // panel must list it all the same, giving 0, 1, 2 where the same store without an owner gives 0,
  // 2.
  auto poppedOut = storeWith(3, {1});
  poppedOut.popOutOwner = platform::Uuid::generate();
  // The 300 and 289 wide cases differ in nothing else, so the full readout must give way to the
  // compact one between those widths. In the 40 high case the three gaps of 18 between four tiles
  // already need 54, which leaves no room for a readout.
  const Case cases[] = {
      {"two stacked", storeWith(2), {300, 700}, PlayerScopeArrangement::stacked, {0, 1}, Tier::full},
      {"289 wide", storeWith(2), {289, 700}, PlayerScopeArrangement::stacked, {0, 1}, Tier::compact},
      {"lower than the spacing", storeWith(4), {300, 40}, PlayerScopeArrangement::stacked, {0, 1, 2, 3},
       Tier::hidden},
      {"side by side", storeWith(3), {600, 300}, PlayerScopeArrangement::sideBySide, {0, 1, 2}, Tier::full},
      {"every slot floating", storeWith(2, {0, 1}), {300, 400}, PlayerScopeArrangement::stacked, {}, Tier::full},
      {"floating slot left out", storeWith(3, {1}), {300, 700}, PlayerScopeArrangement::stacked, {0, 2}, Tier::full},
      {"popped out lists it", poppedOut, {300, 700}, PlayerScopeArrangement::stacked, {0, 1, 2}, Tier::full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(c.store);
    auto& view = panel(c.size, c.arrangement);
    EXPECT_EQ(view.objectName(), "player.scopes");
    ASSERT_EQ(view.tileCount(), int(c.tiles.size()));
    // The panel's own minimum is used as the bound, so even the 40 high case must keep its tiles
    // at that height instead of squeezing them to nothing.
    const double least = view.layout().minimumTileHeight;
    // Empty for the first tile, which has no gap to check. After the loop it holds the last tile,
    // from which the gap to the readout is measured, or stays empty when every slot floats.
    std::optional<QRect> previous;
    for (const int slot : c.tiles) {
      PlayerScopeTile* tile = view.tile(slot);
      ASSERT_NE(tile, nullptr) << slot;
      EXPECT_GE(tile->height(), int(least)) << slot;
      // QRect::bottom() is top + height - 1, hence the extra 1. A tile at 0 that is 100 high has
      // bottom 99; with the next one at 118 the gap is 118 - 99 - 1 = 18.
      if (previous && c.arrangement == PlayerScopeArrangement::stacked)
        EXPECT_NEAR(tile->geometry().top() - previous->bottom() - 1, 18, 1) << slot;
      if (previous && c.arrangement == PlayerScopeArrangement::sideBySide)
        EXPECT_NEAR(tile->geometry().left() - previous->right() - 1, 18, 1) << slot;
      previous = tile->geometry();
    }
    EXPECT_EQ(view.layout().readout.tier, c.tier);
    PlayerScopeReadout* readout = view.readout();
    EXPECT_EQ(readout != nullptr, c.tier != Tier::hidden);
    if (readout) {
      EXPECT_EQ(readout->objectName(), "player.scopes.readout");
      // Heights are laid down in units and drawn at 11/12 of them, so 120 units would come to 110
      // pixels. The tolerance of 1 takes up the rounding to whole pixels.
      EXPECT_NEAR(readout->height(), PlayerScopeReadoutLayout::heightUnits(c.tier) * 11 / 12, 1);
      EXPECT_LE(readout->geometry().bottom(), c.size.height());
      if (previous) EXPECT_NEAR(readout->geometry().top() - previous->bottom() - 1, 14, 1);
    }
    // Removed before the next case, which would otherwise share the backdrop and the delivered
    // snapshots with this panel.
    delete &view;
  }
}

TEST_F(ScopeViewsTest, PanelFollowsTheStoreAndItsFloatActionNamesTheSlot) {
  deliver(storeWith(1));
  std::vector<int> floated;
  // Built here because panel() passes no float action. The callback drops the optional point and
  // keeps the slot, which is what this test compares.
  auto* view = new PlayerScopePanel(bridge_, recorder_.intents(), PlayerScopeArrangement::stacked, false, false,
                                    std::nullopt, nullptr,
                                    [&](int slot, std::optional<QPointF>) { floated.push_back(slot); },
                                    &shownBackdrop({400, 800}));
  view->resize(300, 700);
  view->show();
  EXPECT_EQ(view->tileCount(), 1);
  // The existing panel has to add the two tiles itself; it isn't built again.
  deliver(storeWith(3));
  EXPECT_EQ(view->tileCount(), 3);
  // The tile's float action, as assistive technologies reach it.
  PlayerScopeTile* tile = view->tile(2);
  ASSERT_NE(tile, nullptr);
  // The action is looked up on the plot inside the tile, not on the tile. Slot 2 is used so that
  // an action naming the first slot by mistake would show.
  QAccessibleInterface* plot = QAccessible::queryAccessibleInterface(&tile->plot());
  ASSERT_NE(plot, nullptr);
  plot->actionInterface()->doAction("Float");
  EXPECT_EQ(floated, std::vector<int>{2});
}

// ---- Floating scope

class FloatingScopeTest : public ScopeViewsTest {
 protected:
  // The picture fills the parent; the bounds are inset by 8.
  PlayerFloatingScope& card(int slot, PlayerScopeStore::Snapshot store, QSize room = {816, 466}) {
    // The parent gets the size of `room`, so the card's parent coordinates are the picture's
    // coordinates.
    auto& parent = shownBackdrop(room);
    // A room of 816 x 466 gives bounds of 800 x 450 at (8, 8), which end at 808 and 458.
    const QRectF bounds(8, 8, room.width() - 16, room.height() - 16);
    auto* view = new PlayerFloatingScope(recorder_.intents(), slot, bounds, room, false, std::nullopt, nullptr,
                                         &parent);
    // The card is built without the bridge, so deliver() doesn't reach it and the snapshot is
    // handed over directly.
    view->setStore(store);
    view->show();
    return *view;
  }
};

TEST_F(FloatingScopeTest, CardStandsAtItsPlacementWithTheReadoutItsSizeAllows) {
  struct Case {
    const char* name;
    int slot;
    std::optional<FloatingScopePlacement> placement;
    QSize room;
    QRect geometry;
    Tier tier;
  };
  // x is a fraction of the room's width and y of its height, but both w and h are fractions of the
  // height. With 816 x 466, 0.1 and 0.1 give 81.6 and 46.6, rounded to (82, 47), and w = 300 / 466
  // gives 300 pixels.
  const auto fraction = [](double x, double y, double w, double h) {
    return FloatingScopePlacement{{x, y, w, h}, false};
  };
  // Without a usable placement the card is 250 x 207 in its slot's corner: slot 3 ends at 558 +
  // 250 = 808 and 251 + 207 = 458, the far edges of the bounds. An empty fraction counts as no
  // placement. A room 106 high leaves 106 - 16 = 90, so the card shrinks to that.
  const Case cases[] = {
      {"slot 3 in its corner", 3, std::nullopt, {816, 466}, {558, 251, 250, 207}, Tier::compact},
      {"an empty fraction", 0, fraction(0.5, 0.5, 0, 0), {816, 466}, {8, 8, 250, 207}, Tier::compact},
      {"300 x 200", 0, fraction(0.1, 0.1, 300.0 / 466, 200.0 / 466), {816, 466}, {82, 47, 300, 200}, Tier::compact},
      {"200 x 120", 0, fraction(0.1, 0.1, 200.0 / 466, 120.0 / 466), {816, 466}, {82, 47, 200, 120}, Tier::summary},
      {"140 x 100", 0, fraction(0.1, 0.1, 140.0 / 466, 100.0 / 466), {816, 466}, {82, 47, 140, 100}, Tier::summary},
      {"bounds 90 high", 0, std::nullopt, {816, 106}, {8, 8, 250, 90}, Tier::hidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = storeWith(4, {0, 1, 2, 3});
    store.floatFrames[std::size_t(c.slot)] = c.placement;
    auto& view = card(c.slot, store, c.room);
    EXPECT_EQ(view.objectName(), QString("player.scopes.floating.%1").arg(c.slot));
    EXPECT_EQ(view.geometry(), c.geometry);
    PlayerScopeReadout* readout = view.readout();
    ASSERT_EQ(readout != nullptr, c.tier != Tier::hidden);
    if (readout) {
      EXPECT_EQ(readout->objectName(), "player.scopes.compact-readout");
      // Presses on the readout have to pass to what lies beneath it, or the card couldn't be
      // dragged by that part.
      EXPECT_TRUE(readout->testAttribute(Qt::WA_TransparentForMouseEvents));
      EXPECT_NEAR(readout->height(), PlayerScopeReadoutLayout::heightUnits(c.tier) * 11 / 12, 1);
      EXPECT_EQ(readout->geometry().left(), 10);
    }
    // The handle keeps its 40 x 40 size in the bottom right corner at every card size; on a 250 x
    // 207 card it starts at (210, 167).
    EXPECT_EQ(view.handle().geometry(), QRect(view.width() - 40, view.height() - 40, 40, 40));
    EXPECT_EQ(view.tile().geometry().left(), 10);
    EXPECT_EQ(view.tile().geometry().top(), 2);
    delete &view;
  }
}

TEST_F(FloatingScopeTest, MenuActionsAndTheDoubleClickPostTheirEdits) {
  auto store = storeWith(2, {0});
  // Bottom left: 308 + 150 = 458 is the lower edge of the bounds, so the card stands there without
  // being moved or cut.
  store.floatFrames[0] = FloatingScopePlacement{{8.0 / 816, 308.0 / 466, 200.0 / 466, 150.0 / 466}, false};
  auto& view = card(0, store);
  EXPECT_EQ(view.geometry(), QRect(8, 308, 200, 150));
  // Only the offer is checked, by name; none of these three actions is run here.
  const auto offered = view.tile().model().accessibilityActions;
  for (const char* name : {"Move to next corner", "Make larger", "Make smaller"})
    EXPECT_NE(std::ranges::find(offered, std::string(name)), offered.end()) << name;

  // The double click docks; the placement stays for the next float.
  QTest::mouseDClick(&view, Qt::LeftButton, {}, QPoint(100, 60));
  // A double click also brings presses and releases. The single entry shows that they post no
  // placement.
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"dock 0"}));
}

TEST_F(FloatingScopeTest, CardPaintsBlackAtTheCardsAlphaOverThePictureWithTheHandle) {
  auto store = storeWith(2, {0});
  store.floatFrames[0] = FloatingScopePlacement{{0.1, 0.1, 300.0 / 466, 200.0 / 466}, false};
  auto& view = card(0, store);
  const QImage image = renderedOver(view, QColor(200, 200, 200));
  // Inside the plot (clear backing, no feed): the grey shows through 0.62 black.
  const QPoint plot = view.tile().mapTo(&view, view.tile().plot().geometry().center());
  // 0.62 black leaves 0.38 of the grey: 200 * 0.38 = 76, give or take 6. An opaque card would read
  // 0 and a missing backing 200.
  EXPECT_NEAR(qRed(darkest(image, plot + QPoint(37, 23))), 200 * 0.38, 6);
  // The handle: white at 0.5 over the card.
  const QPoint handle(view.width() - 6 - 5, view.height() - 6 - 5);
  // Half of the 76 beneath plus half of white: 38 + 127.5 = 165.5.
  EXPECT_NEAR(qRed(image.pixel(handle)), 200 * 0.38 * 0.5 + 255 * 0.5, 6);
}

// ---- Settings

class ScopeSettingsTest : public ScopeViewsTest {
 protected:
  PlayerScopeSettingsDesktop& pane() {
    // Popping out is a callback of its own and not a store intent. It is written to the same list
    // so that its order among the edits can be compared.
    auto* view = new PlayerScopeSettingsDesktop(bridge_, recorder_.intents(), [this] { recorder_.calls.push_back("popOut"); },
                                                &shownBackdrop({400, 600}));
    view->show();
    return *view;
  }

  // Reads the labels in the order of the row's buttons. isVisibleTo() asks whether a button is
  // hidden within the view, so the answer doesn't depend on the view itself being on show.
  static std::vector<std::string> shownLabels(const PlayerScopeSettingsDesktop& view, const QString& row,
                                              bool selectedOnly = false) {
    std::vector<std::string> labels;
    for (auto* button : view.choices(row))
      if (button->isVisibleTo(&view) && (!selectedOnly || button->isSelected()))
        labels.push_back(button->label().toStdString());
    return labels;
  }
};

// Without a tag the feed has no signal at all, which stands for no stream; with one, everything
// but the transfer is at its default.
PlayerScopeFeed::Snapshot feedIn(std::optional<color::ScopeTransferTag> tag) {
  PlayerScopeFeed::Snapshot feed;
  if (tag) {
    feed.signal = color::ScopeSignalMode{};
    feed.signal->transfer = tag;
  }
  return feed;
}

TEST_F(ScopeSettingsTest, RowsInOrderAndTheWindowRowOnlyWhileOn) {
  auto store = storeWith(2);
  store.enabled = false;
  deliver(store);
  auto& view = pane();
  std::vector<std::string> labels;
  // rows() also returns hidden rows, so these are skipped. A visible row that isn't a SettingRow
  // has no label to read and is entered as "toggle".
  for (QWidget* row : view.rows()) {
    if (!row->isVisibleTo(&view)) continue;
    if (auto* setting = dynamic_cast<ui::SettingRow*>(row)) labels.push_back(setting->label().text().toStdString());
    else labels.push_back("toggle");
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"toggle", "Shown", "Scale", "Detail", "Trace", "Gamut guides",
                                              "Measured light"}));
  store.enabled = true;
  deliver(store);
  EXPECT_TRUE(view.windowRow().isVisibleTo(&view));
  EXPECT_EQ(view.popOutButton().title(), "Pop out");
  // The same button serves both ways: the owner changes its title, while the click below still
  // calls the one pop-out callback.
  store.popOutOwner = platform::Uuid::generate();
  deliver(store);
  EXPECT_EQ(view.popOutButton().title(), "Return to player");
  view.popOutButton().click();
  // Off: the store ends the pop-out and saves.
  view.scopesToggle().click();
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"popOut", "setEnabled false"}));
  EXPECT_EQ(view.choices("Shown").front()->parentWidget()->width(), PlayerScopeSettingsDesktop::kChoiceWidth);
}

TEST_F(ScopeSettingsTest, ScaleRowOffersWhatTheSignalMeasures) {
  struct Case {
    const char* name;
    color::VideoScopeScale stored;
    std::optional<color::ScopeTransferTag> tag;
    std::vector<std::string> shown;
    std::vector<std::string> selected;
  };
  using S = color::VideoScopeScale;
  using T = color::ScopeTransferTag;
  // `stored` and `selected` differ on purpose. Nits can't be offered for HLG or without a stream,
  // so the pane selects % although the store still holds nits; with PQ the same stored value is
  // offered and selected.
  const Case cases[] = {
      {"HLG with nits stored", S::nits, T::hlg, {"%", "Code"}, {"%"}},
      {"no stream", S::nits, std::nullopt, {"%", "Code"}, {"%"}},
      {"PQ", S::nits, T::pq, {"Nits", "%", "Code"}, {"Nits"}},
      {"SDR code", S::code, T::gamma24, {"%", "Code"}, {"Code"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = storeWith(2);
    store.scale = c.stored;
    deliver(store, feedIn(c.tag));
    auto& view = pane();
    EXPECT_EQ(shownLabels(view, "Scale"), c.shown);
    EXPECT_EQ(shownLabels(view, "Scale", true), c.selected);
    delete &view;
  }
  auto store = storeWith(2);
  store.scale = S::nits;
  deliver(store, feedIn(T::hlg));
  auto& view = pane();
  recorder_.calls.clear();
  // Hidden buttons keep their index. Nits is hidden for HLG, yet Code is still at 2, not at 1.
  view.choices("Scale")[2]->click();
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"setScale 2"}));
}

TEST_F(ScopeSettingsTest, ChoicesPostTheirEditsAndTheSelectedCountNone) {
  auto store = storeWith(2);
  store.guides = {color::VideoScopeGamut::p3};
  deliver(store);
  auto& view = pane();
  EXPECT_EQ(shownLabels(view, "Shown", true), (std::vector<std::string>{"2"}));
  EXPECT_EQ(shownLabels(view, "Gamut guides", true), (std::vector<std::string>{"P3"}));
  view.choices("Shown")[1]->click();  // selected already
  // The count is the index plus one, so index 3 posts 4.
  view.choices("Shown")[3]->click();
  view.choices("Detail")[1]->click();
  view.choices("Trace")[0]->click();
  view.choices("Gamut guides")[1]->click();  // the last guide off: the empty set
  view.resetButton().click();
  // Six clicks leave five entries, since the count already selected posts nothing.
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"setCount 4", "setDetail 1", "setTrace 0", "toggleGuide P3",
                                                       "resetLight"}));

  // Without a resetLight the button does nothing.
  recorder_.withResetLight = false;
  recorder_.calls.clear();
  // A second pane is needed because the first holds a set of intents made while withResetLight was
  // still true.
  auto* bare = new PlayerScopeSettingsDesktop(bridge_, recorder_.intents(), nullptr, &backdrop());
  bare->resetButton().click();
  EXPECT_TRUE(recorder_.calls.empty());
}

// ---- A host of the main window's size

// A picture of four coloured quarters, as the video surface would show it.
class TestPicture final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // Red on the left and blue on the right, so that a sample tells which half lies under a card.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, width() / 2, height()), QColor(220, 40, 40));
    // Takes the remainder instead of width() / 2, so an odd width leaves no bare column: 521 is
    // split into 260 and 261.
    painter.fillRect(QRect(width() / 2, 0, width() - width() / 2, height()), QColor(40, 40, 220));
  }
};

class ScopeHostTest : public ScopeViewsTest {
 protected:
  void SetUp() override {
    ScopeViewsTest::SetUp();
    QWidget& host = shownBackdrop({1280, 772});
    auto* row = new QHBoxLayout(&host);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    picture_ = new TestPicture;
    // The only widget with a stretch, so it gets what the fixed columns leave: 1280 - 440 - 320 =
    // 520 pixels.
    row->addWidget(picture_, 1);
    panel_ = new PlayerScopePanel(bridge_, recorder_.intents(), PlayerScopeArrangement::stacked, false, false,
                                  std::nullopt, nullptr, nullptr);
    panel_->setFixedWidth(440);
    row->addWidget(panel_);
    settings_ = new PlayerScopeSettingsDesktop(bridge_, recorder_.intents(), nullptr);
    settings_->setFixedWidth(320);
    row->addWidget(settings_, 0, Qt::AlignTop);
    // Applies the layout at once. The picture's size is read below to place the cards and would
    // otherwise not yet be the laid out one.
    row->activate();
    // Slots 1 and 2 float, which leaves the docked panel slot 0 alone.
    store_ = storeWith(3, {1, 2});
    deliver(store_);
    const QSizeF room = picture_->size();
    const QRectF bounds = QRectF(QPointF(), room).adjusted(8, 8, -8, -8);
    // Fixes the order of cards_: index 0 is slot 1 and index 1 is slot 2. The cards are children
    // of the picture, so their geometry is in its coordinates.
    for (const int slot : {1, 2}) {
      auto* card = new PlayerFloatingScope(recorder_.intents(), slot, bounds, room, false, std::nullopt, nullptr,
                                           picture_);
      card->setStore(store_);
      card->show();
      cards_.push_back(card);
    }
    QCoreApplication::processEvents();
  }

  // Presses at `from` in the card and moves through `path`, then releases.
  void drag(QWidget& target, QPoint from, const std::vector<QPoint>& path) {
    QTest::mousePress(&target, Qt::LeftButton, {}, from);
    for (const QPoint& to : path) QTest::mouseMove(&target, to);
    QTest::mouseRelease(&target, Qt::LeftButton, {}, path.empty() ? from : path.back());
  }

  // Plain pointers without ownership: the layout gives these widgets to the backdrop, and the
  // cards belong to the picture.
  TestPicture* picture_ = nullptr;
  PlayerScopePanel* panel_ = nullptr;
  PlayerScopeSettingsDesktop* settings_ = nullptr;
  std::vector<PlayerFloatingScope*> cards_;
  PlayerScopeStore::Snapshot store_;
};

TEST_F(ScopeHostTest, DragsMoveOnlyPastTheThresholdAndCommitOnceOnRelease) {
  PlayerFloatingScope& card = *cards_[0];  // slot 1, top right
  const QRect start = card.geometry();
  EXPECT_EQ(panel_->tileCount(), 1);

  // QTest hands each event to the card itself at a point of the card, so
  // the pointer is given in the picture's coordinates, which stay put while
  // the card moves under it, and mapped when sent.
  const QPoint grip = start.topLeft() + QPoint(60, 60);
  // Maps with the card's position at the moment of sending. A point mapped before the card moved
  // would count that movement twice.
  const auto at = [&](QPoint inPicture) { return card.mapFrom(picture_, inPicture); };
  QTest::mousePress(&card, Qt::LeftButton, {}, at(grip));
  // (3, 4) is 5 pixels away, still within the threshold, so the press and release count as a click
  // and post nothing.
  QTest::mouseMove(&card, at(grip + QPoint(3, 4)));
  EXPECT_EQ(card.geometry(), start);
  QTest::mouseRelease(&card, Qt::LeftButton, {}, at(grip + QPoint(3, 4)));
  EXPECT_TRUE(recorder_.calls.empty());

  QTest::mousePress(&card, Qt::LeftButton, {}, at(grip));
  QTest::mouseMove(&card, at(grip + QPoint(-20, 0)));
  // Once past the threshold the card follows by the full 20 pixels, not by 20 less the threshold,
  // and nothing is posted while the button is down.
  EXPECT_EQ(card.geometry().topLeft(), start.topLeft() + QPoint(-20, 0));
  EXPECT_TRUE(recorder_.calls.empty());
  // Far past the top edge: the card touches it, during and after.
  QTest::mouseMove(&card, at(grip + QPoint(-40, -660)));
  EXPECT_EQ(card.geometry().top(), 8);
  QTest::mouseRelease(&card, Qt::LeftButton, {}, at(grip + QPoint(-40, -660)));
  ASSERT_EQ(recorder_.calls.size(), 1u);
  // rfind with position 0 is a test for the prefix.
  EXPECT_EQ(recorder_.calls[0].rfind("place 1 ", 0), 0u) << recorder_.calls[0];
  EXPECT_EQ(card.geometry().top(), 8);
  // The axes are limited separately: the top stops at 8 while the left edge still follows the
  // pointer by 40. No snapshot was delivered, so the card holds the released place itself.
  EXPECT_EQ(card.geometry().left(), start.left() - 40);
}

TEST_F(ScopeHostTest, TheHandleResizesAndADoubleClickDocks) {
  PlayerFloatingScope& card = *cards_[1];  // slot 2, bottom left
  const QRect start = card.geometry();
  QWidget& handle = card.handle();
  QTest::mousePress(&handle, Qt::LeftButton, {}, QPoint(30, 30));
  // A move of (2, 1) is shorter than the one that left the card in place in the drag test, yet
  // here it must take effect.
  QTest::mouseMove(&handle, QPoint(32, 31));
  EXPECT_EQ(card.geometry().size(), start.size() + QSize(2, 1)) << "no threshold for the handle";
  QTest::mouseRelease(&handle, Qt::LeftButton, {}, QPoint(32, 31));
  ASSERT_EQ(recorder_.calls.size(), 1u);
  EXPECT_EQ(recorder_.calls[0].rfind("place 2 ", 0), 0u);

  QTest::mouseDClick(&card, Qt::LeftButton, {}, QPoint(50, 50));
  // Looks at the last entry only, since the resize before it is still in the list.
  EXPECT_EQ(recorder_.calls.back(), "dock 2");
}

TEST_F(ScopeHostTest, SettingsPostTheirIntentsAndThePictureShowsThroughTheCards) {
  settings_->choices("Trace")[2]->click();
  settings_->scopesToggle().click();
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"setTrace 2", "setEnabled false"}));

  // Renders the whole host, so the real picture lies beneath the card instead of a flat backing.
  const QImage image = renderedOver(backdrop());
  PlayerFloatingScope& card = *cards_[0];  // over the blue half
  const QPoint inPlot =
      card.tile().plot().mapTo(&backdrop(), card.tile().plot().rect().center() + QPoint(41, 29));
  const QRgb seen = darkest(image, inPlot);
  // The blue half is (40, 40, 220); 0.38 of it is about 84 in blue and 15 in red. Checking both
  // channels tells the picture showing through from a grey or black card.
  EXPECT_NEAR(qBlue(seen), 220 * 0.38, 8);
  EXPECT_NEAR(qRed(seen), 40 * 0.38, 8);
  // Outside the cards the picture is as drawn.
  EXPECT_EQ(image.pixel(picture_->mapTo(&backdrop(), QPoint(picture_->width() / 2 + 4, picture_->height() / 2))),
            QColor(40, 40, 220).rgb());
}

}  // namespace
}  // namespace qel::app
