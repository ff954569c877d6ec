// The scope tile drawn off screen from fixture snapshots carrying small
// synthetic trace images: each kind's trace where the model puts it, the
// placeholder over the plot while a still shows, the plot's backing with and
// without a dock action, the title menu's choices, wheel gestures and the
// accessible plot, each recorded as intents.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtGui/QAccessible>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QMenu>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/scopes/player_scope_tile.hpp"
#include "app/widgets/scopes/scope_title_menu.hpp"
#include "platform/media/rgba8_image.hpp"
#include "ui/support/ui_test_application.hpp"

namespace qel::app {
namespace {

using color::VideoScopeKind;

// Drives both liveFeed(), which gives each of these kinds other than the histogram an image, and
// the test that draws one tile per kind. A kind left out here gets no image and is not drawn
// there.
constexpr VideoScopeKind kTileKinds[] = {VideoScopeKind::waveform,    VideoScopeKind::parade,
                                         VideoScopeKind::vectorscope, VideoScopeKind::cie,
                                         VideoScopeKind::histogram,   VideoScopeKind::diamond};

// Every store edit as one line of text.
struct TileIntentRecorder {
  // In call order. The tests compare the whole list, so an extra or repeated intent fails them
  // just as a lost one does.
  std::vector<std::string> calls;

  // The lambdas keep a bare pointer to this recorder, so it must stay at the same address for as
  // long as a tile may still call them.
  std::shared_ptr<const ScopeStoreIntents> intents() {
    return std::make_shared<const ScopeStoreIntents>(ScopeStoreIntents{
        .setKind =
            [this](VideoScopeKind kind, int slot) {
              calls.push_back("setKind " + std::string(color::title(kind)) + " " + std::to_string(slot));
            },
        .cycleKind =
            [this](int slot, int step, std::optional<std::vector<int>> visible) {
              std::string list = "none";
              // A missing list is written as "none", an empty one as nothing, so the two stay
              // distinct. The slots {0, 1} become "0,1," with the trailing comma the tests expect.
              if (visible) {
                list.clear();
                for (const int v : *visible) list += std::to_string(v) + ",";
              }
              calls.push_back("cycleKind " + std::to_string(slot) + " " + std::to_string(step) + " " + list);
            },
        .setCount = [this](int count) { calls.push_back("setCount " + std::to_string(count)); },
        .removeSlot = [this](int slot) { calls.push_back("removeSlot " + std::to_string(slot)); },
    });
  }
};

// Only slot 0 is chosen here; normalizedSlots makes the store's full slot value from that one
// kind. The default scale is what the units tag shows as "code", and a count of 4 serves the test
// in which the title menu loses an entry.
PlayerScopeStore::Snapshot storeShowing(VideoScopeKind kind, int count = 2,
                                        color::VideoScopeScale scale = color::VideoScopeScale::code) {
  PlayerScopeStore::Snapshot store;
  const VideoScopeKind first[] = {kind};
  store.slots = PlayerScopeStore::normalizedSlots(first);
  store.desktopCount = count;
  store.scale = scale;
  store.guides = {color::VideoScopeGamut::rec709};
  return store;
}

// A measured 10-bit frame whose every plot is one opaque green image and
// whose luma histogram is full height.
PlayerScopeFeed::Snapshot liveFeed() {
  auto image = platform::Rgba8Image::create(16, 16);
  image->fill({0, 255, 0, 255});
  // One immutable image is shared by the plots of the frame, so the map below copies pointers
  // rather than pixels. `image` is moved from after this line.
  auto shared = std::make_shared<const platform::Rgba8Image>(std::move(*image));
  color::VideoScopeFrame frame;
  frame.traceAvailable = true;
  frame.depth = 10;
  frame.signal = color::VideoScopeSignal{};
  frame.signal->depth = 10;
  frame.signal->primaries = color::trianglePoints(color::VideoScopeGamut::rec709);
  // The histogram gets no image because its plot is drawn from the bins set below.
  for (const VideoScopeKind kind : kTileKinds) {
    if (kind != VideoScopeKind::histogram) frame.images[kind] = shared;
  }
  // With 64 bins at 1.0 the luma area covers the whole height at each level, so a test may sample
  // away from the edges without working out a curve. The other three channels stay empty, which
  // keeps that area a neutral grey.
  frame.histogram = color::VideoScopeHistogram{std::vector<float>(64, 1.0f), {}, {}, {}};
  frame.readout = color::VideoScopeReadout{.minLumaCode = 64, .maxLumaCode = 940};
  return {.frame = frame, .signal = std::nullopt, .showingStill = false, .isFullRange = false};
}

// DrawWindowBackground is left out of the flags, so a widget that does not fill its own background
// lets the black of the image show through. The widget needs a size that is not empty, or the
// painter has no image to draw on.
QImage renderedTile(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  widget.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Counts the failed parts of the running test. Callers take the number before a case and compare
// it afterwards, which tells a failure of this case from one of an earlier loop pass. It needs a
// current test, so it cannot be called outside one.
int tileFailuresSoFar() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failures += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failures;
}

// Does nothing while the failure count is unchanged, so the failure added at the end, which only
// reports the path, cannot turn a passing test into a failing one. A later image of the same name
// replaces the earlier one.
void keepTileImageOnFailure(const QImage& image, const std::string& name, int failuresBefore) {
  if (tileFailuresSoFar() == failuresBefore) return;
  const QString folder = QCoreApplication::applicationDirPath() + "/ui-output";
  QDir().mkpath(folder);
  const QString path = folder + "/" + QString::fromStdString(name) + ".png";
  image.save(path);
  ADD_FAILURE() << "image of the case: " << path.toStdString();
}

// Red and blue must be low as well, so white or grey lines do not count: (0, 255, 0) passes and
// (255, 255, 255) does not.
bool isGreen(QRgb pixel) { return qGreen(pixel) > 150 && qRed(pixel) < 100 && qBlue(pixel) < 100; }

// A point of the plot, given as fractions of it, in the tile's coordinates.
QPoint inPlot(const PlayerScopeTile& tile, ScopePoint point) {
  // The offset is in pixels from the plot's top left corner and is cut to whole pixels: {3, 3}
  // lands three pixels right of and below that corner.
  const QRect plot = tile.plot().geometry();
  return plot.topLeft() + QPoint(int(point.x), int(point.y));
}

QPoint traceCentre(const PlayerScopeTile& tile) {
  const QRect plot = tile.plot().geometry();
  // Asks the model for the rectangle instead of repeating its layout rules. The result is read
  // without a check, so the tile's kind must be one that has a trace rectangle; the tests do not
  // call this for the histogram.
  const auto rect = PlayerScopeTileModel::traceRect(tile.model().kind, {double(plot.width()), double(plot.height())});
  return inPlot(tile, {rect->x + rect->width / 2, rect->y + rect->height / 2});
}

// Whether `target` took the event. Events sent by hand do not travel on to
// the parent as the window system's do, so each goes where it would end.
bool sendWheel(QWidget& target, QPoint angle, QPoint pixels, Qt::ScrollPhase phase, ulong milliseconds) {
  const QPointF at(target.width() / 2.0, target.height() / 2.0);
  QWheelEvent event(at, target.mapToGlobal(at), pixels, angle, Qt::NoButton, Qt::NoModifier, phase, false);
  // The time is set by hand, so a test can place events in one gesture or leave a pause between
  // two without waiting.
  event.setTimestamp(milliseconds);
  QApplication::sendEvent(&target, &event);
  return event.isAccepted();
}

class PlayerScopeTileTest : public ui::test::UiTest {
 protected:
  // The parent owns the tile, so a caller need not delete it, though a loop may do so to clear the
  // backdrop between passes. Without a parent given, the tile goes on the shared backdrop.
  PlayerScopeTile& tile(const PlayerScopeStore::Snapshot& store, const PlayerScopeFeed::Snapshot& feed,
                        QWidget* parent = nullptr) {
    // The backdrop is shown once and kept for later tiles of the same test. WA_DontShowOnScreen
    // makes it count as visible without a window appearing.
    if (!backdrop().isVisible()) {
      backdrop().setAttribute(Qt::WA_DontShowOnScreen, true);
      backdrop().resize(400, 300);
      backdrop().show();
    }
    auto* view = new PlayerScopeTile(0, recorder_.intents(), parent ? parent : &backdrop());
    view->setStore(store);
    view->setFeed(feed);
    view->resize(320, 240);
    view->show();
    // Runs the layout at once. The tests read the plot's geometry right after this call, with no
    // event loop pass in between to place the children.
    view->layout()->activate();
    return *view;
  }

  // GoogleTest builds a new fixture for each test, so the list starts empty.
  TileIntentRecorder recorder_;
};

TEST_F(PlayerScopeTileTest, EachKindDrawsItsTraceWhereTheModelPutsIt) {
  for (const VideoScopeKind kind : kTileKinds) {
    const std::string name = "scope-tile-" + std::string(color::title(kind));
    SCOPED_TRACE(name);
    const int failuresBefore = tileFailuresSoFar();
    PlayerScopeTile& view = tile(storeShowing(kind), liveFeed());
    const QImage image = renderedTile(view);
    EXPECT_EQ(view.titleMenu().model().kind, kind);
    // QRect::bottom() is the last row inside the rectangle, so adding 1 gives the first row below
    // the title; the 6 is the gap before the plot.
    EXPECT_EQ(view.plot().geometry().top(), view.titleMenu().geometry().bottom() + 1 + 6);
    if (kind == VideoScopeKind::histogram) {
      // The luma area, white at 0.3, between the scale's lines.
      const QRgb pixel = image.pixel(inPlot(view, {view.plot().width() * 0.4, view.plot().height() * 0.4}));
      // White at 0.3 over black is 0.3 * 255, about 77.
      EXPECT_NEAR(qGreen(pixel), 77, 12);
      EXPECT_EQ(qRed(pixel), qGreen(pixel));
    } else {
      EXPECT_TRUE(isGreen(image.pixel(traceCentre(view))));
    }
    const bool levels =
        kind == VideoScopeKind::waveform || kind == VideoScopeKind::parade || kind == VideoScopeKind::histogram;
    // Asked relative to the tile, so the answer does not depend on whether the tile's ancestors
    // are shown.
    EXPECT_EQ(view.unitsTag().isVisibleTo(&view), levels);
    if (levels) EXPECT_EQ(view.unitsTag().text(), "code");
    keepTileImageOnFailure(image, name, failuresBefore);
    delete &view;
  }
}

// The GPU plots are premultiplied: a half-covered trace pixel keeps its
// colour's weight over the black plot instead of being weighted twice.
TEST_F(PlayerScopeTileTest, AHalfTransparentTraceIsDrawnAtItsOwnIntensity) {
  const int failuresBefore = tileFailuresSoFar();
  // The plot's own pixel under the trace centre, then the trace over it.
  const auto drawn = [&](platform::Rgba8 colour) {
    auto image = platform::Rgba8Image::create(16, 16);
    image->fill(colour);
    image->setAlphaMode(platform::AlphaMode::premultiplied);
    auto feed = liveFeed();
    feed.frame->images[VideoScopeKind::waveform] = std::make_shared<const platform::Rgba8Image>(std::move(*image));
    PlayerScopeTile& view = tile(storeShowing(VideoScopeKind::waveform), feed);
    const QImage rendered = renderedTile(view);
    const QRgb pixel = rendered.pixel(traceCentre(view));
    keepTileImageOnFailure(rendered, "scope-tile-half-transparent", failuresBefore);
    delete &view;
    return pixel;
  };
  // A fully transparent trace leaves the plot's own pixel, which is the base for the sums below.
  const QRgb under = drawn({0, 0, 0, 0});
  const QRgb over = drawn({0, 128, 0, 128});
  // Premultiplied drawing adds the stored 128 to about half of what lies below: a base of 20 gives
  // 138. Weighting the green by its alpha again would add only about 64. Red has no share in the
  // trace, so it is just halved.
  EXPECT_NEAR(qGreen(over), 128 + qGreen(under) / 2, 4);  // 64 more would be drawn as straight alpha
  EXPECT_NEAR(qRed(over), qRed(under) / 2, 4);
}

TEST_F(PlayerScopeTileTest, AStillHidesTheTraceAndShowsItsMessage) {
  const int failuresBefore = tileFailuresSoFar();
  PlayerScopeFeed::Snapshot still = liveFeed();
  still.showingStill = true;
  PlayerScopeTile& view = tile(storeShowing(VideoScopeKind::vectorscope), still);
  const QImage image = renderedTile(view);
  // Same kind and size but an empty feed, so the two images can be compared pixel by pixel and
  // what differs comes from the still's feed.
  PlayerScopeTile& bare = tile(storeShowing(VideoScopeKind::vectorscope), {});
  const QImage graticuleOnly = renderedTile(bare);

  EXPECT_FALSE(isGreen(image.pixel(traceCentre(view))));
  // The message: grey ink over the plot's centre band that the graticule
  // alone does not have.
  const QRect plot = view.plot().geometry();
  int textPixels = 0;
  for (int y = plot.center().y() - 8; y <= plot.center().y() + 8; ++y) {
    for (int x = plot.left(); x <= plot.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      // Pixels equal in both images belong to the graticule or the backing, and would otherwise be
      // counted as text.
      if (pixel == graticuleOnly.pixel(x, y)) continue;
      ++textPixels;
      EXPECT_LE(std::abs(qRed(pixel) - qGreen(pixel)), 2);
    }
  }
  EXPECT_GT(textPixels, 100);
  EXPECT_EQ(view.model().placeholder, PlayerScopeTileModel::stillMessage);
  keepTileImageOnFailure(image, "scope-tile-still", failuresBefore);
}

TEST_F(PlayerScopeTileTest, ThePlotIsBlackInThePanelAndClearWithADockAction) {
  QWidget holder(&backdrop());
  // The holder has to fill itself because renderedTile() does not ask for window backgrounds. Its
  // red is what tells a clear plot from a black one: over the black image alone both would look
  // the same.
  holder.setAutoFillBackground(true);
  QPalette palette = holder.palette();
  palette.setColor(QPalette::Window, QColor(200, 40, 40));
  holder.setPalette(palette);
  holder.resize(320, 240);
  holder.show();
  PlayerScopeTile& view = tile(storeShowing(VideoScopeKind::vectorscope), {}, &holder);
  // Outside the vectorscope's square: only the backing is there.
  const QPoint corner = inPlot(view, {3, 3});
  // The holder is rendered, not the tile, so that its red lies beneath. The tile sits at the
  // holder's origin, so a point in the tile's coordinates is valid here.
  EXPECT_EQ(QColor(renderedTile(holder).pixel(corner)), QColor(Qt::black));

  // An empty function is enough, since the backing depends on whether a dock action is present and
  // not on what it does.
  view.setHost({.popOut = {}, .floatOver = {}, .dock = [] {}, .actions = {}});
  EXPECT_EQ(QColor(renderedTile(holder).pixel(corner)), QColor(200, 40, 40));
}

TEST_F(PlayerScopeTileTest, AClickOnTheTitleOpensTheMenuAndAChoiceIsOneIntent) {
  PlayerScopeTile& view = tile(storeShowing(VideoScopeKind::waveform), liveFeed());
  ScopeTitleMenu& title = view.titleMenu();
  EXPECT_EQ(title.popupMode(), QToolButton::InstantPopup);
  bool found = false;
  // Queued before the click because opening an instant popup runs its own event loop and the click
  // does not return until the menu closes. The timer fires inside that loop, and choosing the
  // entry ends it.
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return;
    for (QAction* action : menu->actions()) {
      if (action->text() != "Vectorscope") continue;
      found = true;
      QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    }
  });
  // Never left open, whatever went wrong.
  QTimer::singleShot(5000, [] {
    // Closing the popup ends the menu's loop, so a missing entry fails the test instead of hanging
    // it. The lambda captures nothing and may therefore fire after the test has ended.
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  });
  // Past the title's text: the chevron's end opens it too.
  QTest::mouseClick(&title, Qt::LeftButton, {}, QPoint(title.width() - 1, title.height() / 2));
  EXPECT_TRUE(found);
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"setKind Vectorscope 0"}));
}

TEST_F(PlayerScopeTileTest, ANewActionOfTheSamePresenceKeepsTheMenu) {
  PlayerScopeTile& view = tile(storeShowing(VideoScopeKind::waveform), {});
  int first = 0;
  int second = 0;
  view.setHost({.popOut = {}, .floatOver = [&](std::optional<QPointF>) { ++first; }, .dock = {}, .actions = {}});
  // Taken after the first action is in place, because going from no action to one may itself
  // change the menu.
  const std::size_t builds = view.titleMenu().menuBuilds();
  view.setHost({.popOut = {},
                .floatOver = [&](std::optional<QPointF> point) { second += point ? 10 : 1; },
                .dock = {},
                .actions = {}});
  view.setFeed(liveFeed());
  EXPECT_EQ(view.titleMenu().menuBuilds(), builds);
  // The menu was built while the first function was set, yet triggering its entry must reach the
  // second one.
  for (QAction* action : view.titleMenu().menu()->actions()) {
    if (action->text() == "Float over picture") action->trigger();
  }
  EXPECT_EQ(first, 0);
  // 1 means a single call without a point; a call with a point would have added 10.
  EXPECT_EQ(second, 1);
  // Four in use: "Add scope" goes, and the menu is made again.
  view.setStore(storeShowing(VideoScopeKind::waveform, 4));
  EXPECT_EQ(view.titleMenu().menuBuilds(), builds + 1);
}

TEST_F(PlayerScopeTileTest, EachWheelGestureIsOneCycle) {
  PlayerScopeTile& view = tile(storeShowing(VideoScopeKind::waveform), {});
  view.setVisibleSlots(std::vector{0, 1});
  // Neither the title nor the plot takes a wheel event: each reaches the
  // tile, clicks or not.
  EXPECT_FALSE(sendWheel(view.titleMenu(), {0, 120}, {}, Qt::NoScrollPhase, 500));
  EXPECT_FALSE(sendWheel(view.plot(), {0, 120}, {}, Qt::NoScrollPhase, 500));
  // A mouse wheel: five notches away from the user, then after a pause
  // four towards them.
  for (ulong t : {1000, 1100, 1200, 1300, 1400}) EXPECT_TRUE(sendWheel(view, {0, 120}, {}, Qt::NoScrollPhase, t));
  for (ulong t : {2000, 2100, 2200, 2300}) sendWheel(view, {0, -120}, {}, Qt::NoScrollPhase, t);
  // A trackpad swipe, its momentum after it.
  sendWheel(view, {}, {0, -2}, Qt::ScrollBegin, 3000);
  // Twenty updates of -10 pixels follow the opening -2, and the whole swipe is still one step of
  // +1. The momentum events after the end add none.
  for (ulong t = 3010; t <= 3200; t += 10) sendWheel(view, {}, {0, -10}, Qt::ScrollUpdate, t);
  sendWheel(view, {}, {}, Qt::ScrollEnd, 3210);
  for (ulong t = 3220; t <= 3400; t += 10) sendWheel(view, {}, {0, -10}, Qt::ScrollMomentum, t);
  // The wheel passes no slot list although visible slots were set above, hence "none"; the
  // accessible actions in the next test do pass it.
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"cycleKind 0 -1 none", "cycleKind 0 1 none", "cycleKind 0 1 none"}));
}

TEST_F(PlayerScopeTileTest, AssistiveTechnologiesReadOnePlotAndItsActions) {
  PlayerScopeFeed::Snapshot feed = liveFeed();
  PlayerScopeTile& view = tile(storeShowing(VideoScopeKind::waveform), feed);
  view.setVisibleSlots(std::vector{0, 1});
  std::vector<std::string> performed;
  view.setHost({.popOut = [] {},
                .floatOver = [&](std::optional<QPointF> point) { performed.push_back(point ? "float at" : "float"); },
                .dock = [&] { performed.push_back("dock"); },
                .actions = {{"Move", [&] { performed.push_back("move"); }}}});

  QAccessibleInterface* plot = QAccessible::queryAccessibleInterface(&view.plot());
  ASSERT_NE(plot, nullptr);
  EXPECT_EQ(plot->text(QAccessible::Name), "Waveform");
  // Compared with the model, so the wording is not repeated here. The next line pins just the
  // start, where 64 is the lowest luma code set in liveFeed().
  EXPECT_EQ(plot->text(QAccessible::Value), QString::fromStdString(view.model().accessibilityValue));
  EXPECT_TRUE(plot->text(QAccessible::Value).startsWith("Luma 64"));
  EXPECT_EQ(plot->text(QAccessible::Description), "Adjust to change the scope");
  EXPECT_EQ(plot->object()->objectName(), "player.scopes.field.0");
  // The plot is a leaf: nothing drawn inside it is offered as a separate element.
  EXPECT_EQ(plot->childCount(), 0);
  QAccessibleActionInterface* actions = plot->actionInterface();
  ASSERT_NE(actions, nullptr);
  // The order matters: the two adjust actions, then Float, the host's own actions, and Dock last.
  // The pop-out function is set as well but has no entry in this list.
  EXPECT_EQ(actions->actionNames(),
            (QStringList{QAccessibleActionInterface::increaseAction(), QAccessibleActionInterface::decreaseAction(),
                         "Float", "Move", "Dock"}));
  actions->doAction(QAccessibleActionInterface::increaseAction());
  actions->doAction(QAccessibleActionInterface::decreaseAction());
  for (const char* name : {"Float", "Move", "Dock"}) actions->doAction(name);
  // Increase is a step of +1 and decrease one of -1, both with the visible slots 0 and 1.
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"cycleKind 0 1 0,1,", "cycleKind 0 -1 0,1,"}));
  // "float" rather than "float at" shows that the accessible action passes no point.
  EXPECT_EQ(performed, (std::vector<std::string>{"float", "move", "dock"}));

  QAccessibleInterface* title = QAccessible::queryAccessibleInterface(&view.titleMenu());
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(QAccessible::Name), "Waveform scope");
  EXPECT_EQ(title->text(QAccessible::Description), "Choose the scope shown here");
  EXPECT_EQ(title->object()->objectName(), "player.scopes.kind.0");
}

}  // namespace
}  // namespace qel::app
