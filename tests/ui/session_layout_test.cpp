// The session layout on a real frameless window under openbox: the menu
// bar's three forms (goldens), the inspector panel's place, closing it, the
// header's title and inset, the pointer near the edges of a filling window,
// an opened section scrolled to the top, and the application-wide monitor
// that consumes nothing.
#include "ui/session/qel_native_session_layout.hpp"

#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtGui/QCursor>
#include <QtTest/QTest>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtGui/QScreen>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "ui/core/kit/look_switches.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/session/qel_native_style.hpp"
#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/kit/collapsible_section.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/session/native_control_button.hpp"
#include "ui/session/native_session_header.hpp"
#include "ui/session/native_timecode_readout.hpp"
#include "ui/session/qel_native_control_section.hpp"
#include "ui/session/qel_native_groups.hpp"
#include "ui/session/qel_native_icon_button.hpp"
#include "ui/session/session_inspector_panel.hpp"
#include "ui/session/session_menu_bar.hpp"
#include "ui/session/qt_session_window.hpp"
#include "ui/session/view_that_fits.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::session_layout_test {
namespace {

using test::colorNear;
using test::grabWidget;

// Generous: only a hang trips it.
constexpr int kEventTimeoutMs = 20000;

QWidget* tools() {
  auto* group = new QELNativeToolbarGroup;
  group->add(new NativeControlButton("Controls"));
  group->add(new NativeControlButton("Guides"));
  group->add(new NativeControlButton("Scopes"));
  return group;
}

QWidget* rail() {
  auto* rail = new QELNativeEndControls;
  rail->add(new QELNativeIconButton("Microphone", "mic.slash", true, {}));
  rail->add(new QELNativeIconButton("Camera", "video", false, {}));
  return rail;
}

// A block of one colour, `height` high, as wide as it is given.
QWidget* block(QColor colour, int height) {
  auto* w = new QWidget;
  QPalette palette = w->palette();
  palette.setColor(QPalette::Window, colour);
  w->setPalette(palette);
  w->setAutoFillBackground(true);
  w->setFixedHeight(height);
  return w;
}

// Counts the key presses that reach a widget after every application filter ran.
class KeyPressCounter : public QObject {
 public:
  int presses = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) ++presses;
    return false;
  }
};

class SessionMenuBarTest : public test::UiTest {};

TEST_F(SessionMenuBarTest, ThreeFormsByWidthWithGoldens) {
  auto* bar = new SessionMenuBar(tools(), rail(), &backdrop());
  bar->apply(QString("01:02:03:04"), QString("fps"), true);
  auto* chooser = bar->findChild<ViewThatFits*>();
  ASSERT_NE(chooser, nullptr);
  const int centred = chooser->neededWidth(SessionMenuBar::centredReadout) + 2 * SessionMenuBar::inset;
  const int apart = chooser->neededWidth(SessionMenuBar::toolsAndRail) + 2 * SessionMenuBar::inset;
  ASSERT_GT(centred, apart);

  struct Case {
    int width;
    SessionMenuBar::Form form;
    const char* golden;
  };
  const Case cases[] = {
      {centred + 40, SessionMenuBar::centredReadout, "session_menu_bar_centred"},
      {centred, SessionMenuBar::centredReadout, nullptr},
      {centred - 1, SessionMenuBar::toolsAndRail, "session_menu_bar_apart"},
      {apart, SessionMenuBar::toolsAndRail, nullptr},
      {apart - 1, SessionMenuBar::scrolling, nullptr},
      {apart - 120, SessionMenuBar::scrolling, "session_menu_bar_scrolling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    bar->setFixedWidth(c.width);
    const QImage image = grabWidget(*bar);
    EXPECT_EQ(bar->height(), SessionMenuBar::barHeight);
    EXPECT_EQ(bar->form(), c.form);
    EXPECT_EQ(bar->readout().isVisibleTo(bar), c.form == SessionMenuBar::centredReadout);
    EXPECT_TRUE(bar->toolsRow().isVisibleTo(bar));
    EXPECT_TRUE(bar->railRow().isVisibleTo(bar));
    // Inset 16 at the leading end, the rail against the trailing inset unless it scrolls.
    EXPECT_EQ(bar->toolsRow().mapTo(bar, QPoint(0, 0)).x(), 16);
    if (c.form != SessionMenuBar::scrolling)
      EXPECT_EQ(bar->railRow().mapTo(bar, QPoint(bar->railRow().width(), 0)).x(), c.width - 16);
    if (c.form == SessionMenuBar::centredReadout)
      EXPECT_NEAR(bar->readout().mapTo(bar, bar->readout().rect().center()).x(), c.width / 2.0, 1);
    if (c.form == SessionMenuBar::scrolling) EXPECT_FALSE(bar->scrollArea().horizontalScrollBar()->isVisible());
    if (c.width < apart - 6) EXPECT_GT(bar->scrollArea().horizontalScrollBar()->maximum(), 0) << "the rail lies beyond";
    if (c.golden) test::expectNearGolden(image, c.golden);
  }

  auto* accessible = QAccessible::queryAccessibleInterface(bar);
  EXPECT_EQ(accessible->text(QAccessible::Name), "Session menu bar");
  EXPECT_GT(accessible->childCount(), 0) << "a container of its controls";
}

class SessionLayoutTest : public test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    values_.app = "QEL Player";
    values_.status = "Connected";
    values_.statusColor = QELColors::success();
    values_.timecode = "01:02:03:04";
    values_.timecodeUnit = "fps";
    values_.windowState = &state_;
    values_.inspectorTitle = "Controls";
    values_.presented = Binding<bool>::to(presented_);
    values_.selection = Binding<std::string>::to(selection_);
  }

  void TearDown() override {
    state_.detach(false);
    window_.reset();
    UiTest::TearDown();
  }

  // The layout filling a window, shown and adopted by the window state.
  void show(QWidget* content = nullptr) {
    window_ = std::make_unique<QWidget>();
    window_->setGeometry(200, 150, 1280, 600);
    auto* column = new QVBoxLayout(window_.get());
    column->setContentsMargins(0, 0, 0, 0);
    video_ = block(Qt::darkBlue, 10);
    video_->setMinimumHeight(0);
    video_->setMaximumHeight(QWIDGETSIZE_MAX);
    layout_ = new QELNativeSessionLayout(values_, video_, tools(), rail(), content ? content : new QWidget);
    column->addWidget(layout_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), kEventTimeoutMs));
    timers_.advance(platform::Duration::zero());  // the reader's pass
    ASSERT_NE(state_.window(), nullptr);
    ASSERT_TRUE(waitForSize({1280, 776}));
  }

  void update() { layout_->apply(values_); }

  // Native full screen (the window manager leaves a full-screen window's
  // size alone, where it may trim an expanded one to its aspect hints).
  int fillScreen() {
    state_.toggleNativeFullScreen();
    const QSize size = window_->screen()->size();
    if (!QTest::qWaitFor([&] { return window_->size() == size && layout_->size() == size; }, kEventTimeoutMs))
      ADD_FAILURE() << "full screen at " << window_->width() << "x" << window_->height();
    EXPECT_TRUE(layout_->rules().fillsScreen());
    return size.height();
  }

  bool waitForSize(QSize size) {
    const bool reached = QTest::qWaitFor([&] { return layout_->size() == size; }, kEventTimeoutMs);
    if (!reached) ADD_FAILURE() << "size " << layout_->width() << "x" << layout_->height();
    return reached;
  }

  QRect panelRect() const { return layout_->panel().geometry(); }

  QELNativeWindowState state_{timers_};
  bool presented_ = false;
  std::string selection_;
  SessionLayoutValues values_;
  std::unique_ptr<QWidget> window_;
  QWidget* video_ = nullptr;
  QELNativeSessionLayout* layout_ = nullptr;
};

TEST_F(SessionLayoutTest, NormalWindowPutsTheBarUnderTheVideoAndTheHeaderOnTop) {
  show();
  EXPECT_EQ(layout_->videoArea().geometry(), QRect(0, 0, 1280, 720));
  EXPECT_EQ(layout_->video().geometry(), QRect(0, 0, 1280, 720));
  EXPECT_TRUE(layout_->menuBar().isVisible());
  EXPECT_EQ(layout_->menuBar().geometry(), QRect(0, 720, 1280, 56));
  EXPECT_TRUE(layout_->header().isVisible());
  EXPECT_EQ(layout_->header().geometry(), QRect(0, 0, 1280, 48));
  EXPECT_FALSE(layout_->panel().isVisible());
  // No title: the application's name.
  EXPECT_EQ(layout_->header().title(), "QEL Player");
  values_.title = "Reel 4";
  update();
  EXPECT_EQ(layout_->header().title(), "Reel 4");
  // Clear of the window buttons, never closer than 20.
  const int inset = layout_->header().layout()->contentsMargins().left();
  EXPECT_EQ(inset, std::max(static_cast<int>(std::lround(state_.windowButtonsMaxX())) + 16, 20));
  EXPECT_GE(inset, 20);
  EXPECT_TRUE(lookValue<AngularControlsKey>(layout_->menuBar().toolsRow()));
}

TEST_F(SessionLayoutTest, PanelPlacedBesideTheAccessoriesAndBelowTheHeader) {
  // Laid out in a plain widget whose window the state never adopts (the
  // reader's pass waits for virtual time that does not pass here).
  presented_ = true;
  auto* layout = new QELNativeSessionLayout(values_, new QWidget, tools(), rail(), new QWidget, &backdrop());
  layout->setGeometry(0, 0, 1000, 600);
  struct Case {
    PlaneSize accessories;
    QRect panel;  // in the video area, 1000 × 544
  };
  const Case cases[] = {
      {{0, 0}, {640, 48, 360, 496}},
      {{100, 40}, {540, 48, 360, 456}},
      // Narrower than 360 once the strip is taken off: all of what is left.
      {{700, 40}, {0, 48, 300, 456}},
      // Negative sizes lay the panel out as if they were 0.
      {{-50, -50}, {640, 48, 360, 496}},
  };
  for (const Case& c : cases) {
    values_.videoAccessories = c.accessories;
    layout->apply(values_);
    EXPECT_EQ(layout->videoArea().geometry(), QRect(0, 0, 1000, 544));
    EXPECT_EQ(layout->panel().geometry(), c.panel) << c.accessories.width << "x" << c.accessories.height;
    EXPECT_TRUE(layout->panel().isVisibleTo(layout));
  }
  EXPECT_EQ(layout->panel().titleLabel().text(), "Controls");

  // The layout without tools calls its inspector "Session".
  auto* plain = new QELNativeSessionLayout(QELNativeSessionLayout::WithoutTools{}, values_, new QWidget, rail(),
                                           new QWidget, &backdrop());
  EXPECT_EQ(plain->panel().titleLabel().text(), "Session");
}

TEST_F(SessionLayoutTest, EscAndDoneClose) {
  show();
  presented_ = true;
  update();
  ASSERT_TRUE(layout_->panel().isVisible());
  InspectorDoneButton& done = layout_->panel().doneButton();
  EXPECT_EQ(done.toolTip(), "Close controls (Esc)");
  EXPECT_GE(done.width(), 36);
  EXPECT_GE(done.height(), 26);
  QTest::mouseClick(&done, Qt::LeftButton);
  EXPECT_FALSE(presented_);
  EXPECT_FALSE(layout_->panel().isVisible());

  presented_ = true;
  update();
  ASSERT_TRUE(layout_->panel().isVisible());
  QTest::keyClick(layout_, Qt::Key_Escape);
  EXPECT_FALSE(presented_);
  EXPECT_FALSE(layout_->panel().isVisible());
}

TEST_F(SessionLayoutTest, FillingWindowOverlaysTheBarAndTheEdgesBringItBack) {
  show();
  const int windowed = layout_->header().layout()->contentsMargins().left();
  const int height = fillScreen();
  ASSERT_TRUE(layout_->rules().fillsScreen());
  // The window keeps its own buttons when it fills the screen: the header's
  // text still starts after them.
  EXPECT_EQ(layout_->header().layout()->contentsMargins().left(), windowed);
  EXPECT_GT(windowed, 20) << "clear of the window buttons";
  EXPECT_EQ(layout_->videoArea().height(), height) << "the video takes the whole height";
  EXPECT_TRUE(layout_->menuBar().isVisible());
  EXPECT_EQ(layout_->menuBar().y(), height - 56);

  // Open, the panel keeps clear of the overlay bar.
  presented_ = true;
  update();
  EXPECT_EQ(panelRect().bottom() + 1, height - 56);
  presented_ = false;
  update();

  timers_.advance(std::chrono::seconds(3));
  const auto why = [&] {
    const SessionChromeRules& r = layout_->rules();
    return testing::Message() << "fills " << r.fillsScreen() << " near " << r.pointerNearChrome() << " footer "
                              << r.footerVisible() << " keyboard " << r.navigatingFooterWithKeyboard() << " pinned "
                              << r.chromePinned();
  };
  EXPECT_FALSE(layout_->menuBar().isVisible()) << why();
  QTest::mouseMove(window_.get(), QPoint(300, height / 2));
  EXPECT_FALSE(layout_->menuBar().isVisible()) << why();
  QTest::mouseMove(window_.get(), QPoint(300, height - 20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return layout_->menuBar().isVisible(); }, kEventTimeoutMs));
  timers_.advance(std::chrono::seconds(10));
  EXPECT_TRUE(layout_->menuBar().isVisible());
  QTest::mouseMove(window_.get(), QPoint(300, height / 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !layout_->rules().pointerNearChrome(); }, kEventTimeoutMs));
  timers_.advance(std::chrono::seconds(3));
  EXPECT_FALSE(layout_->menuBar().isVisible());

}

// A live session's pointer resting on a window button, or on the menu
// button after them: the buttons stay, and the chrome shown or hidden under
// the pointer is not taken for the pointer moving or leaving (which showed
// and hid them again without end, and froze the program).
TEST_F(SessionLayoutTest, APointerRestingOnTheWindowButtonsLeavesThemShown) {
  values_.isLive = true;
  show();
  const auto port = QtSessionWindow::forWidget(window_.get());
  auto* menuButton = new QWidget(window_.get());
  menuButton->setFixedSize(22, 16);
  port->setTrailingAccessory(menuButton);
  int idleChanges = 0;
  const auto counting = layout_->rules().pointer().subscribeWillChange([&] { ++idleChanges; });

  const std::vector<std::pair<const char*, QWidget*>> targets{{"close", port->button(WindowButton::close)},
                                                              {"minimise", port->button(WindowButton::minimise)},
                                                              {"zoom", port->button(WindowButton::zoom)},
                                                              {"menu", menuButton}};
  for (const auto& [name, target] : targets) {
    SCOPED_TRACE(name);
    // From outside the window (a warp within it sends no crossing event).
    // One warp is one event, which a loaded server may deliver before the
    // window's pointer query sees the new place: a pixel to and fro until
    // the window has noticed.
    QCursor::setPos(window_->geometry().bottomRight() + QPoint(100, 100));
    ASSERT_TRUE(QTest::qWaitFor([&] { return target->isHidden(); }, kEventTimeoutMs));
    int step = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          if (target->isVisible() && target->underMouse()) return true;
          QCursor::setPos(target->mapToGlobal(target->rect().center() + QPoint(step++ % 2, 0)));
          return false;
        },
        kEventTimeoutMs));
    idleChanges = 0;
    for (int second = 0; second < 5; ++second) {
      timers_.advance(std::chrono::seconds(1));
      QTest::qWait(50);
    }
    EXPECT_TRUE(target->isVisible() && target->underMouse());
    EXPECT_TRUE(layout_->header().isVisible());
    EXPECT_TRUE(layout_->rules().pointerNearChrome());
    EXPECT_LE(idleChanges, 1) << "the pointer's idleness went back and forth";
  }

  // Away from the header the resting pointer goes idle once and stays so,
  // and the buttons hide; the pointer moving brings them back, and leaving
  // the window makes it idle at once.
  QCursor::setPos(window_->mapToGlobal(QPoint(640, 300)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return layout_->underMouse() && !layout_->rules().pointerNearChrome(); },
                              kEventTimeoutMs));
  idleChanges = 0;
  timers_.advance(std::chrono::seconds(5));
  QTest::qWait(200);
  EXPECT_EQ(idleChanges, 1);
  EXPECT_TRUE(layout_->rules().pointer().isIdle());
  EXPECT_FALSE(layout_->header().isVisible());
  EXPECT_TRUE(port->button(WindowButton::close)->isHidden());

  QCursor::setPos(window_->mapToGlobal(QPoint(660, 300)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return layout_->header().isVisible(); }, kEventTimeoutMs));
  EXPECT_FALSE(layout_->rules().pointer().isIdle());
  QCursor::setPos(window_->geometry().bottomRight() + QPoint(100, 100));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !layout_->header().isVisible(); }, kEventTimeoutMs));
  EXPECT_TRUE(layout_->rules().pointer().isIdle());
  EXPECT_TRUE(layout_->menuBar().readout().showsLiveDot());
  EXPECT_FALSE(state_.headerVisible());
}

TEST_F(SessionLayoutTest, NoChildAnimatesAndTheMonitorConsumesNothing) {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  auto* edit = new QLineEdit;
  column->addWidget(edit);
  KeyPressCounter counter;
  edit->installEventFilter(&counter);
  show(content);
  EXPECT_TRUE(layout_->monitorInstalled());
  presented_ = true;
  update();

  // Typed text arrives whole at the focused field, in a normal window and in a filling one.
  window_->activateWindow();
  QApplication::setActiveWindow(window_.get());
  edit->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return edit->hasFocus(); }, kEventTimeoutMs));
  QTest::keyClicks(edit, "typed text, ");
  fillScreen();
  QTest::keyClicks(edit, "whole");
  EXPECT_EQ(edit->text(), "typed text, whole");
  EXPECT_FALSE(layout_->rules().navigatingFooterWithKeyboard());
  // Tab pins the filling window's chrome and still reaches the field.
  EXPECT_EQ(counter.presses, 17);
  QTest::keyClick(edit, Qt::Key_Tab);
  EXPECT_TRUE(layout_->rules().navigatingFooterWithKeyboard());
  EXPECT_EQ(counter.presses, 18);

  presented_ = false;
  update();
  timers_.advance(std::chrono::seconds(3));
  EXPECT_TRUE(motion_.requests().empty()) << "chrome shown and hidden without motion";

  layout_->hide();
  EXPECT_FALSE(layout_->monitorInstalled());
  layout_->show();
  EXPECT_TRUE(layout_->monitorInstalled());
}

// Three sections on one selection, as the inspector builds them.
class ControlSectionTest : public test::UiTest {
 protected:
  QELNativeControlSection* section(const QString& title, const QString& summary, int contentHeight = 60) {
    auto* s = new QELNativeControlSection(title, summary, Binding<std::string>::to(selection_), [contentHeight] {
      return QList<QWidget*>{block(Qt::darkGreen, contentHeight)};
    });
    return s;
  }
  void click(QELNativeControlSection& s) {
    // The empty middle of the row.
    QTest::mouseClick(&s.header(), Qt::LeftButton, {}, QPoint(s.header().width() / 2, s.header().height() / 2));
  }
  QString value(QELNativeControlSection& s) {
    return QAccessible::queryAccessibleInterface(&s.header())->text(QAccessible::Value);
  }

  std::string selection_;
};

TEST_F(ControlSectionTest, AccordionOnOneSelection) {
  auto* column = new QVBoxLayout(&backdrop());
  QELNativeControlSection* sections[] = {section("Colour", "Rec. 709"), section("Guides", "Off"),
                                         section("Audio", "Stereo"), section("Guides", "Off")};
  for (auto* s : sections) column->addWidget(s);
  backdrop().resize(360, 500);
  backdrop().show();
  auto& [colour, guides, audio, guidesAgain] = sections;

  const auto expect = [&](std::initializer_list<bool> open) {
    auto it = open.begin();
    for (auto* s : sections) {
      const bool expanded = *it++;
      EXPECT_EQ(s->isExpanded(), expanded) << s->title().toStdString();
      EXPECT_EQ(s->contentBlock().isVisible(), expanded);
      EXPECT_EQ(s->summaryLabel().isVisible(), !expanded);
      EXPECT_EQ(s->sign().text(), expanded ? QString(QChar(0x2212)) : "+");
      EXPECT_EQ(value(*s), expanded ? "Expanded" : "Collapsed");
      EXPECT_EQ(s->titleLabel().palette().color(QPalette::WindowText),
                expanded ? QColor(Qt::white) : toQColor(QELNativeStyle::chromePrimary()));
    }
  };
  expect({false, false, false, false});

  click(*colour);
  EXPECT_EQ(selection_, "Colour");
  expect({true, false, false, false});
  ASSERT_EQ(motion_.requests().size(), 1u);
  EXPECT_EQ(motion_.requests()[0], (MotionRequest{"control section", 0.18, MotionCurve::easeOut, 0, 1}));

  // Opening the second closes the first; two sections of one title move together.
  click(*guides);
  EXPECT_EQ(selection_, "Guides");
  expect({false, true, false, true});
  // Clicking the open one leaves all closed and the selection empty.
  click(*guidesAgain);
  EXPECT_EQ(selection_, "");
  expect({false, false, false, false});

  // From outside: a title opens its section, anything else closes all.
  selection_ = "Audio";
  for (auto* s : sections) s->apply();
  expect({false, false, true, false});
  selection_ = "Nothing of that name";
  for (auto* s : sections) s->apply();
  expect({false, false, false, false});

  // Header rows at least 40 high.
  for (auto* s : sections) EXPECT_GE(s->header().height(), 40);

  // A pane of the kit's collapsible sections placed inside shows only its content.
  static bool paneOpen = false;
  auto* pane = new CollapsibleSection("Pane", Binding<bool>::to(paneOpen), [] { return QList<QWidget*>{new QWidget}; });
  auto* holder = new QELNativeControlSection("Holder", "", Binding<std::string>::to(selection_),
                                             [pane] { return QList<QWidget*>{pane}; });
  column->addWidget(holder);
  selection_ = "Holder";
  holder->apply();
  EXPECT_TRUE(lookValue<SectionContentOnlyKey>(*pane));
  EXPECT_FALSE(pane->header().isVisibleTo(pane));
  EXPECT_TRUE(pane->contentBlock().isVisibleTo(pane));
}

TEST_F(ControlSectionTest, SummariesAndHairlines) {
  auto* column = new QVBoxLayout(&backdrop());
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* empty = section("Colour", "");
  auto* longOne = section("Guides", "Safe areas, centre cross, 2.39 letterbox, 4:3 pillarbox, grid thirds, title safe");
  auto* open = section("Audio", "Stereo");
  for (auto* s : {empty, longOne, open}) column->addWidget(s);
  selection_ = "Audio";
  open->apply();
  backdrop().resize(300, 400);
  backdrop().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop(), kEventTimeoutMs));

  EXPECT_EQ(empty->summaryLabel().sizeHint().width(), 0);
  EXPECT_EQ(empty->summaryLabel().shownText(), "");
  EXPECT_TRUE(longOne->summaryLabel().shownText().endsWith(QChar(0x2026))) << "cut to one line";
  EXPECT_EQ(longOne->header().height(), empty->header().height());
  // The sign keeps 14 at the end of the row.
  EXPECT_EQ(longOne->sign().width(), 14);
  EXPECT_EQ(longOne->sign().geometry().right() + 1, longOne->header().width());

  const QImage image = grabWidget(backdrop());
  const QColor hairline = test::over(toQColor(srgbWhite(0.08)));
  for (auto* s : {empty, longOne, open}) {
    const int top = s->y();
    EXPECT_TRUE(colorNear(image, {s->width() / 2, top}, hairline)) << s->title().toStdString();
    EXPECT_TRUE(colorNear(image, {s->width() / 2, top + 1}, Qt::black)) << s->title().toStdString();
  }
}

TEST_F(SessionLayoutTest, OpenedSectionScrollsToTheTopOfThePanel) {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  std::vector<QELNativeControlSection*> sections;
  for (const char* title : {"Colour", "Guides", "Audio", "Output", "Stream"}) {
    sections.push_back(new QELNativeControlSection(title, "summary", values_.selection,
                                                   [] { return QList<QWidget*>{block(Qt::darkGreen, 400)}; }));
    column->addWidget(sections.back());
  }
  column->addWidget(block(Qt::darkGray, 800));  // room to bring the last sections to the top
  show(content);
  presented_ = true;
  update();
  QScrollBar* bar = layout_->panel().scrollArea().verticalScrollBar();
  EXPECT_EQ(bar->value(), 0);

  QTest::mouseClick(&sections[3]->header(), Qt::LeftButton);
  EXPECT_EQ(selection_, "Output");
  const int top = sections[3]->mapTo(layout_->panel().scrollArea().widget(), QPoint(0, 0)).y();
  ASSERT_GT(top, 0);
  EXPECT_EQ(bar->value(), std::min(top, bar->maximum()));
  EXPECT_EQ(bar->value(), top) << "enough content below to reach the top";
  EXPECT_EQ(sections[3]->mapTo(layout_->panel().scrollArea().viewport(), QPoint(0, 0)).y(), 0);
  ASSERT_FALSE(motion_.requests().empty());
  const MotionRequest& scroll = motion_.requests().back();
  EXPECT_EQ(scroll.name, "scroll to item");
  EXPECT_EQ(scroll.durationSeconds, 0.15);
  EXPECT_EQ(scroll.curve, MotionCurve::easeOut);
  for (const MotionRequest& r : motion_.requests()) EXPECT_NE(r.name, "control section") << "no motion in the layout";

  // The empty selection (the open section clicked again) and unknown ones scroll nothing.
  const std::size_t requests = motion_.requests().size();
  QTest::mouseClick(&sections[3]->header(), Qt::LeftButton);
  EXPECT_EQ(selection_, "");
  selection_ = "Nothing of that name";
  update();
  EXPECT_EQ(motion_.requests().size(), requests);

  // From outside, and once when the panel opens.
  selection_ = "Guides";
  update();
  EXPECT_TRUE(sections[1]->isExpanded());
  EXPECT_EQ(sections[1]->mapTo(layout_->panel().scrollArea().viewport(), QPoint(0, 0)).y(), 0);
  presented_ = false;
  update();
  bar->setValue(0);
  presented_ = true;
  update();
  EXPECT_EQ(sections[1]->mapTo(layout_->panel().scrollArea().viewport(), QPoint(0, 0)).y(), 0);
}

}  // namespace
}  // namespace qel::ui::session_layout_test
