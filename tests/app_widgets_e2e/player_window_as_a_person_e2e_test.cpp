// The program's window as a person uses it: qel_player runs as a program of
// its own, joined to the suite's publisher, and the test moves the pointer,
// clicks and types through the X server's test extension under openbox,
// waits for the window manager's answers, reads the window's frame back
// from the server and compares screenshots.
//
//   - The pointer resting on each window button (and on the menu button
//     after them) for 5 s while playing: the pictures keep coming, the
//     button stays, and a click on close ends the program.
//   - F, Esc and the zoom button: expanded (the largest 16:9 window,
//     centred, exact; the footer lies over the picture) and back to the same
//     frame, the pictures coming throughout.
//   - Ctrl+, and Ctrl+Q with the pointer outside the window (the menu
//     button hidden): the inspector opens, the program ends.
//   - With the statistics shown (S), a double-click on the picture expands
//     the window and another brings it back.
//   - A second program's window opens where the window manager puts it,
//     not over the first one.
//   - "Check for Updates…" from the window's menu, on a service serving the
//     development feed: the feed is fetched and the answer shows.
//   - In a room of two people (the player and the streamer, the room in a
//     process of its own), P then L to the spotlight: a box two tiles wide
//     at the picture's bottom trailing corner.
#include <gtest/gtest.h>

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_SERVICE_PROGRAM) && defined(QEL_PLAYER_PROGRAM)

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_e2e/join_e2e_session.hpp"
#if defined(QEL_ROOM_PROGRAM)
#include "app_e2e/play_room_road.hpp"
#endif
#include "app_widgets_e2e/display_person.hpp"
#include "app_widgets_e2e/player_program_e2e.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using test::DisplayPerson;
namespace keysym = test::keysym;

// Generous: the suites share two loaded cores; only a hang trips these.
constexpr int kPersonWaitMs = 60000;
// The window as the program opens it: 16:9 video 1280 wide over the footer.
constexpr QSize kNormalSize(1280, 776);
constexpr int kFooterHeight = 56;
// Window coordinates of the window buttons' centres and of the menu button.
const std::vector<std::pair<const char*, QPoint>> kButtons{
    {"close", {18, 24}}, {"minimise", {38, 24}}, {"zoom", {58, 24}}, {"menu", {83, 24}}};
const QColor kCloseRed(0xff, 0x5f, 0x57);
const QColor kMinimiseYellow(0xfe, 0xbc, 0x2e);

JoinE2ESession* personSession = nullptr;

double meanLuma(const QImage& image) {
  if (image.isNull()) return 0;
  double sum = 0;
  int count = 0;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) {
      const QRgb c = image.pixel(x, y);
      sum += 0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c);
      ++count;
    }
  }
  return count > 0 ? sum / count : 0;
}

class PlayerWindowAsAPersonE2ETest : public ui::test::UiTest {
 protected:
  static void SetUpTestSuite() {
    UiTest::SetUpTestSuite();
    personSession = new JoinE2ESession();
  }
  static void TearDownTestSuite() {
    delete personSession;
    personSession = nullptr;
  }
  void SetUp() override {
    UiTest::SetUp();
    ASSERT_TRUE(personSession->ready()) << "the service, relay or publisher did not start";
    ASSERT_TRUE(person_.ready()) << "no X display with the test extension";
  }
  void TearDown() override {
    if (program_) {
      program_->signal(SIGTERM);  // nothing once it has ended
      program_->wait(60s);
    }
    program_.reset();
    UiTest::TearDown();
  }

  bool waitFor(const std::function<bool()>& done, int ms = kPersonWaitMs) { return QTest::qWaitFor(done, ms); }

  // Starts the program joined to the publisher and waits for its window at
  // its opening size with the pictures coming.
  void open(const std::string& name) { open(name, personSession->baseURL); }
  void open(const std::string& name, const std::string& serviceURL, const std::vector<std::string>& extra = {}) {
    person_.moveTo({1900, 1070});
    program_ = test::startPlayerProgram(serviceURL, personSession->folder.path() / name, "dev", extra);
    ASSERT_TRUE(waitFor([&] {
      window_ = person_.findWindow(program_->pid(), "QEL Player");
      return window_.has_value();
    })) << program_->err();
    ASSERT_TRUE(settlesAt(kNormalSize)) << frameText();
    ASSERT_TRUE(picturesKeepComing(5)) << "the stage shows no moving picture";
  }

  QRect frame() { return program_ ? person_.frameOf(program_->pid(), "QEL Player", window_) : QRect(); }
  std::string frameText() {
    const QRect f = frame();
    return std::to_string(f.x()) + "," + std::to_string(f.y()) + " " + std::to_string(f.width()) + "x" +
           std::to_string(f.height());
  }
  QPoint at(QPoint inWindow) { return frame().topLeft() + inWindow; }
  QRect stage() {
    const QRect f = frame();
    return QRect(f.x(), f.y(), f.width(), f.height() - kFooterHeight);
  }

  // The window's frame is `size` and stays so across a few polls (the
  // manager's late answers and the program's 200 ms live-resize quiet time
  // have had their say).
  bool settlesAt(QSize size, std::optional<QPoint> where = std::nullopt) {
    int steady = 0;
    return waitFor([&] {
      const QRect f = frame();
      const bool there = f.size() == size && (!where || f.topLeft() == *where);
      steady = there ? steady + 1 : 0;
      if (steady < 5) QTest::qWait(200);
      return steady >= 5;
    });
  }

  // The middle of the stage changes `changes` times (the publisher's ramps
  // move every picture); a stopped picture never does.
  bool picturesKeepComing(int changes) {
    const QRect f = stage();
    const QRect middle(f.center() - QPoint(160, 90), QSize(320, 180));
    QImage last;
    int seen = 0;
    return waitFor([&] {
      const QImage now = ui::test::grabScreen(middle);
      if (!last.isNull() && now != last) ++seen;
      last = now;
      QTest::qWait(100);
      return seen >= changes;
    });
  }

  // The close button's red or the minimise button's yellow shows (the one
  // under the pointer is drawn brighter).
  bool buttonsShown() {
    const auto shows = [&](QPoint place, const QColor& colour) {
      return ui::test::colorNear(ui::test::grabScreen(QRect(at(place), QSize(1, 1))), {0, 0}, colour, 40);
    };
    return shows(kButtons[0].second, kCloseRed) || shows(kButtons[1].second, kMinimiseYellow);
  }
  // Brings the pointer onto the zoom button and presses it once it shows.
  void pressZoom() {
    person_.moveTo(at(kButtons[2].second) + QPoint(1, 0));
    person_.moveTo(at(kButtons[2].second));
    ASSERT_TRUE(waitFor([&] { return buttonsShown(); }));
    person_.click(at(kButtons[2].second));
  }

  // The mean luma of the stage's trailing 360 columns below the header,
  // where the inspector lies when open.
  double panelLuma() {
    const QRect s = stage();
    return meanLuma(ui::test::grabScreen(QRect(s.right() - 340, s.y() + 60, 320, s.height() - 120)));
  }

  // The expanded window: the largest 16:9 window, centred.
  QRect expandedFrame() {
    const QRect screen = ui::test::grabScreen().rect();
    const int width = std::min(static_cast<int>(std::lround(16.0 / 9 * screen.height())), screen.width());
    const int height = std::min(static_cast<int>(std::lround(width * 9.0 / 16)), screen.height());
    return {static_cast<int>(std::lround((screen.width() - width) / 2.0)),
            static_cast<int>(std::lround((screen.height() - height) / 2.0)), width, height};
  }

  DisplayPerson person_;
  std::unique_ptr<::qel::test::ChildProcess> program_;
  std::optional<xcb_window_t> window_;
};

TEST_F(PlayerWindowAsAPersonE2ETest, APointerRestingOnEachWindowButtonLeavesThePicturesComing) {
  open("resting");
  for (const auto& [name, place] : kButtons) {
    SCOPED_TRACE(name);
    // From outside, and a pixel's move on arrival: as a hand comes to rest.
    person_.moveTo(frame().bottomRight() + QPoint(100, 100));
    person_.moveTo(at(place) + QPoint(1, 0));
    person_.moveTo(at(place));
    const QDeadlineTimer resting(5s);
    int changes = 0;
    QImage last;
    while (!resting.hasExpired()) {
      const QImage now = ui::test::grabScreen(QRect(stage().center() - QPoint(160, 90), QSize(320, 180)));
      if (!last.isNull() && now != last) ++changes;
      last = now;
      QTest::qWait(100);
    }
    EXPECT_GE(changes, 3) << "the picture stopped while the pointer rested";
    EXPECT_TRUE(buttonsShown()) << "the window buttons hid under the resting pointer";
  }
  person_.click(at(kButtons.front().second));
  EXPECT_EQ(program_->wait(120s), 0) << program_->err();
}

TEST_F(PlayerWindowAsAPersonE2ETest, ExpandedAndBackByKeysAndTheZoomButton) {
  open("expanded");
  const QPoint normalPlace = frame().topLeft();
  // Expanded, the footer lies over the picture: the largest 16:9 window.
  const QRect screen = ui::test::grabScreen().rect();
  const int width = std::min(static_cast<int>(std::lround(16.0 / 9 * screen.height())), screen.width());
  const int height = std::min(static_cast<int>(std::lround(width * 9.0 / 16)), screen.height());
  const QPoint expandedPlace(static_cast<int>(std::lround((screen.width() - width) / 2.0)),
                             static_cast<int>(std::lround((screen.height() - height) / 2.0)));
  person_.click(at({640, 300}));  // the window takes the keys

  const std::vector<std::pair<const char*, std::function<void()>>> ways{
      {"F", [&] { person_.type(keysym::f); }},
      {"F", [&] { person_.type(keysym::f); }},
      {"zoom button", [&] { pressZoom(); }}};
  const std::vector<std::pair<const char*, std::function<void()>>> waysBack{
      {"F", [&] { person_.type(keysym::f); }},
      {"Esc", [&] { person_.type(keysym::escape); }},
      {"zoom button", [&] { pressZoom(); }}};
  for (std::size_t i = 0; i < ways.size(); ++i) {
    SCOPED_TRACE(std::string(ways[i].first) + ", then " + waysBack[i].first);
    ways[i].second();
    ASSERT_TRUE(settlesAt({width, height}, expandedPlace)) << frameText();
    EXPECT_TRUE(picturesKeepComing(3));
    waysBack[i].second();
    ASSERT_TRUE(settlesAt(kNormalSize, normalPlace)) << frameText();
    EXPECT_TRUE(picturesKeepComing(3));
  }
}

TEST_F(PlayerWindowAsAPersonE2ETest, TheMenusShortcutsWorkWithThePointerOutsideTheWindow) {
  open("shortcuts");
  person_.click(at({640, 300}));  // the window takes the keys
  person_.moveTo(frame().bottomRight() + QPoint(100, 100));
  ASSERT_TRUE(waitFor([&] { return !buttonsShown(); }))
      << "the window buttons and the menu button hide with the pointer outside";
  const double picture = panelLuma();
  EXPECT_GT(picture, 40) << "the picture is where the inspector will lie";

  person_.type(keysym::comma, {keysym::controlLeft});
  EXPECT_TRUE(waitFor([&] { return panelLuma() < 25; })) << "no inspector: " << panelLuma();
  person_.type(keysym::q, {keysym::controlLeft});
  EXPECT_EQ(program_->wait(120s), 0) << program_->err();
}

TEST_F(PlayerWindowAsAPersonE2ETest, ADoubleClickThroughTheStatisticsExpandsTheWindowAndBack) {
  open("statistics");
  const QPoint normalPlace = frame().topLeft();
  person_.click(at({640, 300}));  // the window takes the keys
  // The statistics column lies over the picture's top leading corner.
  const QRect column(QPoint(16, 60), QSize(300, 120));
  person_.type(keysym::s);
  ASSERT_TRUE(waitFor([&] {
    // White text on a black outline: the column's pixels spread to both
    // ends, where the picture's ramps have neither.
    const QImage shown = ui::test::grabScreen(QRect(at(column.topLeft()), column.size()));
    int white = 0;
    int black = 0;
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x) {
        const QRgb c = shown.pixel(x, y);
        white += qRed(c) > 235 && qGreen(c) > 235 && qBlue(c) > 235;
        black += qRed(c) < 20 && qGreen(c) < 20 && qBlue(c) < 20;
      }
    return white > 100 && black > 100;
  })) << "no statistics over the picture";

  const QRect expanded = expandedFrame();
  person_.doubleClick(at(column.center()));
  ASSERT_TRUE(settlesAt(expanded.size(), expanded.topLeft())) << frameText();
  person_.doubleClick(at({expanded.width() / 4, expanded.height() / 4}));
  ASSERT_TRUE(settlesAt(kNormalSize, normalPlace)) << frameText();
  EXPECT_TRUE(picturesKeepComing(3));
}

TEST_F(PlayerWindowAsAPersonE2ETest, ASecondWindowOpensBesideTheFirstNotOverIt) {
  open("first");
  const QRect first = frame();
  auto second = test::startPlayerProgram(*personSession, personSession->folder.path() / "second", "dev");
  std::optional<xcb_window_t> window;
  QRect placed;
  int steady = 0;
  // Found, at its opening size, and staying where it is for a few polls.
  ASSERT_TRUE(waitFor([&] {
    // Qt makes the window anew when the program makes it frameless.
    QRect now = window ? person_.frame(*window) : QRect();
    if (now.isEmpty()) {
      window = person_.findWindow(second->pid(), "QEL Player");
      now = window ? person_.frame(*window) : QRect();
    }
    steady = now.size() == kNormalSize && now == placed ? steady + 1 : 0;
    placed = now;
    if (steady < 5) QTest::qWait(200);
    return steady >= 5;
  })) << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height() << "\n"
      << second->err();
  EXPECT_NE(placed.topLeft(), first.topLeft()) << "the second window lies exactly over the first";
  EXPECT_EQ(frame(), first) << "the first window stays";
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(120s), 0) << second->err();
}

TEST_F(PlayerWindowAsAPersonE2ETest, CheckForUpdatesIsAnsweredByTheDevelopmentFeed) {
  // A service of its own serving the feed scripts/play serves.
  auto feedService = personSession->startService(
      "feed-service", {"--update-feed", std::string(QEL_SOURCE_DIR) + "/tools/service/dev-update-feed.json"});
  const std::string feedBase = JoinE2ESession::serviceURL(*feedService);
  ASSERT_FALSE(feedBase.empty()) << feedService->err();
  open("updates", personSession->baseURL, {"--update-feed", feedBase + "/updates/player/feed.json"});
  const xcb_window_t main = *window_;

  // The menu button shows with the pointer on the window; the menu's second
  // item is "Check for Updates…".
  person_.moveTo(at(kButtons[3].second) + QPoint(1, 0));
  person_.moveTo(at(kButtons[3].second));
  ASSERT_TRUE(waitFor([&] { return buttonsShown(); }));
  const auto fetches = [&] {
    const std::string log = feedService->err();
    int count = 0;
    for (auto at = log.find("GET player-update-feed: 200"); at != std::string::npos;
         at = log.find("GET player-update-feed: 200", at + 1))
      ++count;
    return count;
  };
  std::optional<xcb_window_t> dialog;
  int before = 0;
  ASSERT_TRUE(waitFor([&] {
    before = fetches();
    // A check already under way (the one at start) leaves the item
    // disabled; the menu is asked again until the answer comes.
    person_.click(at(kButtons[3].second));
    QTest::qWait(500);
    person_.type(keysym::down);
    person_.type(keysym::down);
    person_.type(keysym::enter);
    return waitFor([&] { return (dialog = person_.findWindow(program_->pid(), "QEL Player", main)).has_value(); },
                   3000);
  })) << feedService->err();
  EXPECT_TRUE(waitFor([&] { return fetches() > before; })) << "the check fetched no feed: " << feedService->err();
  const QRect shown = person_.frame(*dialog);
  EXPECT_FALSE(shown.isEmpty());
  EXPECT_LT(shown.width(), kNormalSize.width()) << "a dialog, not the main window";
  QTest::qWait(1000);  // painted, for the picture kept beside the run
  ui::test::grabScreen(shown).save(
      QString::fromStdString((personSession->folder.path() / "updates" / "answer.png").string()));
  person_.type(keysym::escape);
  EXPECT_TRUE(waitFor([&] { return person_.frame(*dialog).isEmpty(); })) << "the answer closes with Esc";
  feedService->signal(SIGTERM);
  feedService->wait(30s);
}

#if defined(QEL_ROOM_PROGRAM)
TEST_F(PlayerWindowAsAPersonE2ETest, TheSpotlightShowsBothPeopleAtThePicturesBottomTrailingCorner) {
  PlayRoomRoad road;
  ASSERT_TRUE(road.ready()) << road.why();
  open("spotlight", road.serviceURL());
  person_.click(at({640, 300}));  // the window takes the keys
  // The people column, once both are in the room, widens the window by its
  // 320; the strip below adds its 156; the grid and the spotlight lie over
  // the picture.
  person_.type(keysym::p);
  ASSERT_TRUE(settlesAt({kNormalSize.width() + 320, kNormalSize.height()})) << frameText();
  person_.type(keysym::l);
  ASSERT_TRUE(settlesAt({kNormalSize.width(), kNormalSize.height() + 156})) << frameText();
  person_.type(keysym::l);
  ASSERT_TRUE(settlesAt(kNormalSize)) << frameText();
  const QRect s = stage();
  // The spotlight's box: 16 in from the trailing edge, 24 up from the
  // bottom, 80 high; two tiles make it 256 wide (one would make it 132).
  const QRect box(s.right() + 1 - 16 - 256, s.bottom() + 1 - 24 - 80, 256, 80);
  const QRect around = box.adjusted(-150, -40, 10, 10);
  const auto darkRun = [&](const QImage& image, int y) {
    // The longest run of dark pixels along row y of `around`.
    int best = 0;
    int run = 0;
    for (int x = 0; x < image.width(); ++x) {
      run = qGray(image.pixel(x, y)) < 40 ? run + 1 : 0;
      best = std::max(best, run);
    }
    return best;
  };
  const int boxTop = box.y() - around.y();
  person_.type(keysym::l);
  QImage shot;
  // The tiles' names and "Mic off" badges: white text on the dark tiles,
  // counted in the box's columns from `from` to `to`.
  const auto whiteIn = [&](const QImage& image, int from, int to) {
    int white = 0;
    for (int y = boxTop; y < boxTop + box.height(); ++y)
      for (int x = box.x() + from - around.x(); x < box.x() + to - around.x(); ++x)
        white += qGray(image.pixel(x, y)) > 200;
    return white;
  };
  const auto whiteInBox = [&](const QImage& image) { return whiteIn(image, 0, box.width()); };

  const bool boxShown = waitFor([&] {
    shot = ui::test::grabScreen(around);
    // The box's top row lies on its dark backing, above the tiles.
    const int run = darkRun(shot, boxTop + 3);
    return run >= 250 && run <= 262 && whiteInBox(shot) > 20;
  });
  shot.save(QString::fromStdString((personSession->folder.path() / "spotlight" / "spotlight.png").string()));
  ASSERT_TRUE(boxShown) << "dark run " << darkRun(shot, boxTop + 3) << " along the box's top, " << whiteInBox(shot)
                        << " white pixels of names in it";
  // A tile in each column, each with its name.
  EXPECT_GT(whiteIn(shot, 6, 126), 10) << "no tile in the first column";
  EXPECT_GT(whiteIn(shot, 130, 250), 10) << "no tile in the second column";
  // Above the box the picture goes on.
  EXPECT_GT(meanLuma(shot.copy(0, 0, shot.width(), boxTop - 10)), 40);
}
#endif

}  // namespace
}  // namespace qel::app

#endif
