// The session menu-bar controls as drawn (text control and icon button
// colour tables: selected, hover, disabled, pressed, off) and the session
// command: Ctrl+, reaches only the focus window's target, no target disables
// it, and installing again on the same widget keeps its channel.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtGui/QAction>
#include <QtGui/QEnterEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <memory>

#include "ui/kit/kit_paint.hpp"
#include "ui/session/native_control_button.hpp"
#include "ui/session/qel_native_icon_button.hpp"
#include "ui/session/qel_native_session_commands.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::session_controls_test {
namespace {

using test::colorNear;
using test::grabWidget;
using test::over;

// Generous: only a hang trips it.
constexpr int kEventTimeoutMs = 20000;

QColor white(double opacity) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity)); }

void hover(QWidget& widget, bool inside) {
  if (inside) {
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), widget.mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(&widget, &enter);
  } else {
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&widget, &leave);
  }
}

class SessionControlsTest : public test::UiTest {};

TEST_F(SessionControlsTest, TextControlColours) {
  struct Case {
    bool selected, hovering, enabled, pressed;
    double label;      // white level of the label's solid glyph, all opacities applied
    double underline;  // white level of the mark (0: none)
  };
  const Case cases[] = {
      {false, false, true, false, 0.55, 0},
      {true, false, true, false, 1, 1},
      {false, true, true, false, 1, 0},
      {false, true, false, false, 0.55 * 0.35, 0},  // disabled: no brightening on hover
      {true, false, false, false, 0.35, 0.35},
      {true, false, true, true, 0.7, 0.7},
      {false, false, true, true, 0.55 * 0.7, 0},
  };
  for (const Case& c : cases) {
    // A full block: its middle is solid, so it shows the label's colour.
    auto* button = new NativeControlButton(QString(QChar(0x2588)), {c.selected}, &backdrop());
    button->setEnabled(c.enabled);
    button->setDown(c.pressed);
    hover(*button, c.hovering);
    EXPECT_EQ(button->hovering(), c.hovering);
    button->resize(button->sizeHint());
    EXPECT_EQ(button->height(), 44);
    const QImage image = grabWidget(*button);
    const auto what = testing::Message() << "selected " << c.selected << " hovering " << c.hovering << " enabled "
                                         << c.enabled << " pressed " << c.pressed;
    EXPECT_TRUE(colorNear(image, {button->width() / 2, 22}, over(white(c.label)), 3)) << what;
    // The mark: 12 × 1 at the bottom-leading corner, 8 above the bottom.
    EXPECT_TRUE(colorNear(image, {0, 44 - 9}, over(white(c.underline)), 3)) << what;
    EXPECT_TRUE(colorNear(image, {0, 44 - 8}, Qt::black)) << what;
    EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->state().selected, c.selected) << what;
    hover(*button, false);
    EXPECT_FALSE(button->hovering());
  }
}

TEST_F(SessionControlsTest, SettingsButtonFlipsPresented) {
  bool presented = false;
  auto* settings = new QELNativeSettingsButton(Binding<bool>::to(presented), &backdrop());
  auto* accessible = QAccessible::queryAccessibleInterface(settings);
  EXPECT_EQ(accessible->text(QAccessible::Name), "Settings");
  EXPECT_EQ(accessible->text(QAccessible::Value), "Closed");
  EXPECT_EQ(settings->toolTip(), "Session controls (Ctrl+,)");
  settings->click();
  EXPECT_TRUE(presented);
  EXPECT_TRUE(settings->selected());
  EXPECT_EQ(accessible->text(QAccessible::Value), "Open");
}

TEST_F(SessionControlsTest, IconButtonColours) {
  struct Case {
    bool hovering, off;
    double symbol;
    double background;
  };
  const Case cases[] = {{false, true, 0.45, 0}, {false, false, 0.80, 0}, {true, true, 1, 0.06}, {true, false, 1, 0.06}};
  for (const Case& c : cases) {
    int runs = 0;
    auto* button = new QELNativeIconButton(
        "Camera", "video", c.off, [&runs] { ++runs; }, &backdrop());
    hover(*button, c.hovering);
    EXPECT_EQ(button->size(), QSize(36, 36));
    const QImage image = grabWidget(*button);
    const QColor background = over(white(c.background));
    EXPECT_TRUE(colorNear(image, {1, 1}, background));
    // The symbol's most covered pixel shows its colour.
    int brightest = 0;
    for (int y = 11; y < 25; ++y) {
      for (int x = 11; x < 25; ++x) brightest = std::max(brightest, qRed(image.pixel(x, y)));
    }
    EXPECT_NEAR(brightest, over(white(c.symbol), background).red(), 3) << c.hovering << c.off;
    EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), "Camera");
    EXPECT_EQ(button->toolTip(), "Camera");
    button->click();
    EXPECT_EQ(runs, 1);
    delete button;  // the action refers to this iteration's counter
  }
}

class SessionCommandsTest : public test::UiTest {
 protected:
  std::unique_ptr<QWidget> window(int x) {
    auto w = std::make_unique<QWidget>();
    w->resize(200, 120);
    w->move(x, 50);
    // Where the application's menu bar carries the action.
    w->addAction(&commands_.showSessionAction());
    return w;
  }
  static void activate(QWidget& w) {
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, kEventTimeoutMs));
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w, kEventTimeoutMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == w.windowHandle(); }, kEventTimeoutMs));
  }

  QELNativeSessionCommands commands_;
};

TEST_F(SessionCommandsTest, CtrlCommaReachesOnlyTheFocusWindow) {
  QAction& action = commands_.showSessionAction();
  EXPECT_EQ(action.text(), QString::fromUtf8("Session Controls\u2026"));
  EXPECT_EQ(action.shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_EQ(action.shortcutContext(), Qt::ApplicationShortcut);

  auto first = window(50);
  auto second = window(400);
  auto plain = window(750);
  auto* firstContent = new QWidget(first.get());
  auto* secondContent = new QWidget(second.get());
  int firstRuns = 0;
  int secondRuns = 0;
  sessionControlsCommandTarget(*firstContent, [&] { ++firstRuns; });
  sessionControlsCommandTarget(*secondContent, [&] { ++secondRuns; });

  activate(*first);
  EXPECT_TRUE(action.isEnabled());
  QTest::keyClick(first.get(), Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(firstRuns, 1);
  EXPECT_EQ(secondRuns, 0);

  activate(*second);
  EXPECT_TRUE(action.isEnabled());
  QTest::keyClick(second.get(), Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(firstRuns, 1);
  EXPECT_EQ(secondRuns, 1);

  // A focus window without a target: disabled, and the key does nothing.
  activate(*plain);
  EXPECT_FALSE(action.isEnabled());
  QTest::keyClick(plain.get(), Qt::Key_Comma, Qt::ControlModifier);
  action.trigger();
  EXPECT_EQ(firstRuns, 1);
  EXPECT_EQ(secondRuns, 1);

  // No focus window at all.
  plain->hide();
  second->hide();
  first->hide();
  ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::focusWindow() == nullptr; }, kEventTimeoutMs));
  EXPECT_FALSE(action.isEnabled());
}

TEST_F(SessionCommandsTest, InstallingAgainKeepsTheChannel) {
  auto w = window(50);
  auto* content = new QWidget(w.get());
  int oldRuns = 0;
  int newRuns = 0;
  SessionRequestChannel* channel = &sessionControlsCommandTarget(*content, [&] { ++oldRuns; }).requests();
  activate(*w);
  ASSERT_TRUE(commands_.showSessionAction().isEnabled());

  // A rebuild of the window's content installs again on the same widget.
  EXPECT_EQ(&sessionControlsCommandTarget(*content, [&] { ++newRuns; }).requests(), channel);
  EXPECT_EQ(FocusedValues::sessionAction(), channel);
  EXPECT_TRUE(commands_.showSessionAction().isEnabled());
  QTest::keyClick(w.get(), Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(oldRuns, 0);
  EXPECT_EQ(newRuns, 1) << "each request runs the action once";

  // The channel ends with its widget, and the command follows.
  delete content;
  EXPECT_TRUE(QTest::qWaitFor([&] { return !commands_.showSessionAction().isEnabled(); }, kEventTimeoutMs));
  EXPECT_EQ(FocusedValues::sessionAction(), nullptr);
}

}  // namespace
}  // namespace qel::ui::session_controls_test
