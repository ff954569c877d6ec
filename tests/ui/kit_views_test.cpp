// The status dot, setting rows and groups and the selectable button as drawn:
// colour probes at computed points over a black backdrop.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "ui/core/kit/text_role.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/kit/selectable_button.hpp"
#include "ui/kit/setting_group.hpp"
#include "ui/kit/setting_row.hpp"
#include "ui/kit/status_dot.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::kit_views_test {
namespace {

using test::colorNear;
using test::grabWidget;
using test::over;

struct Look {
  const char* name;
  bool angular;
  bool touch;
};
const Look kLooks[] = {
    {"legacy", false, false}, {"legacy touch", false, true}, {"angular", true, false}, {"angular touch", true, true}};

class KitViewsTest : public test::UiTest {
 protected:
  // A container in `look` holding `widget`.
  QWidget& container(const Look& look) {
    auto* box = new QWidget(&backdrop());
    setLookValue<AngularControlsKey>(*box, look.angular);
    setLookValue<TouchControlsKey>(*box, look.touch);
    return *box;
  }

  static QColor darkest(const QImage& image, const QRect& area) {
    int best = 256;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) best = std::min(best, qGray(image.pixel(x, y)));
    return QColor(best, best, best);
  }
  static QColor brightest(const QImage& image, const QRect& area) {
    int best = -1;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) best = std::max(best, qGray(image.pixel(x, y)));
    return QColor(best, best, best);
  }
};

TEST_F(KitViewsTest, InactiveStatusDotShowsTheLooksColourWhateverTheActiveColour) {
  const QColor red(255, 0, 0);
  for (const Look& look : {kLooks[0], kLooks[2]}) {
    SCOPED_TRACE(look.name);
    auto* dot = new StatusDot(false, {1, 0, 0, 1}, 10, &container(look));
    const QPoint centre(5, 5);
    EXPECT_TRUE(
        colorNear(grabWidget(*dot), centre, look.angular ? over(QColor(255, 255, 255, 102)) : QColor(166, 166, 166)));
    dot->apply(true, {1, 0, 0, 1}, 10);
    EXPECT_TRUE(colorNear(grabWidget(*dot), centre, red));
    // A colour that is not finite, or a size that is not, draws the defaults.
    dot->apply(true, {std::nan(""), 0, 0, 1}, std::nan(""));
    EXPECT_EQ(dot->size(), QSize(6, 6));
    EXPECT_TRUE(colorNear(grabWidget(*dot), QPoint(3, 3), QColor(34, 197, 94)));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(dot)->state().invisible);
  }
}

TEST_F(KitViewsTest, RowsAreAtLeast44HighOnlyUnderAngularTouch) {
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    auto* row = new SettingRow(
        "Device", [] { return new QLabel("None"); }, &container(look));
    row->adjustSize();
    const bool tall = look.angular && look.touch;
    EXPECT_EQ(row->minimumHeight(), tall ? 44 : 0);
    if (tall) {
      EXPECT_GE(row->height(), 44);
    } else {
      EXPECT_LT(row->height(), 44);
    }
  }
}

TEST_F(KitViewsTest, GroupTitleIsAHeaderOnlyUnderAngularTouch) {
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    auto* group = new SettingGroup(
        "Grading", [] { return new QLabel("content"); }, &container(look));
    auto* title = QAccessible::queryAccessibleInterface(&group->title());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->role(), look.angular && look.touch ? QAccessible::Heading : QAccessible::StaticText);
    EXPECT_EQ(title->text(QAccessible::Name), "Grading");
  }
}

TEST_F(KitViewsTest, SelectableButtonTextFillAndBorderPerLookAndState) {
  const QColor black(0, 0, 0);
  struct Case {
    bool angular;
    bool selected;
    QColor interior;  // beside the text, inside the padding
    QColor edge;      // the middle of the left edge
  };
  const QColor legacyFillSelected = over(QColor(255, 255, 255, 31));
  const QColor legacyFillUnselected = over(QColor(255, 255, 255, 10));
  const Case cases[] = {
      {true, true, QColor(255, 255, 255), QColor(255, 255, 255)},
      {true, false, black, over(QColor(255, 255, 255, 46))},
      // Legacy borders lie inside the rounded edge: width 1 at 35 %, width 0.5 at 8 %.
      {false, true, legacyFillSelected, over(QColor(255, 255, 255, 89), legacyFillSelected)},
      {false, false, legacyFillUnselected, over(QColor(255, 255, 255, 10), legacyFillUnselected)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.angular ? "angular" : "legacy") + (c.selected ? " selected" : " unselected"));
    int clicks = 0;
    auto* button = new SelectableButton(
        "Levels", c.selected, false, [&] { ++clicks; }, &container({"", c.angular, false}));
    button->setFixedSize(120, 30);
    const QImage image = grabWidget(*button);
    EXPECT_TRUE(colorNear(image, QPoint(3, 15), c.interior, 3));
    EXPECT_TRUE(colorNear(image, QPoint(0, 15), c.edge, 4));
    // The text: black on white when selected under the angular look, else a
    // light grey no brighter than its colour.
    const QRect text(30, 6, 60, 18);
    if (c.angular && c.selected) {
      EXPECT_LT(qGray(darkest(image, text).rgb()), 100);
    } else {
      // Unselected: white 66 % over nothing, or white 55 % over the legacy 4 % fill.
      const int limit = c.selected ? 255 : (c.angular ? 168 : 145);
      EXPECT_GT(qGray(brightest(image, text).rgb()), 90);
      EXPECT_LE(qGray(brightest(image, text).rgb()), limit + 3);
    }
    // Rounded corners of 7 in the legacy look, square in the angular one.
    EXPECT_TRUE(colorNear(image, QPoint(0, 0), c.angular ? c.edge : black, 4));
    auto* accessible = QAccessible::queryAccessibleInterface(button);
    EXPECT_EQ(accessible->state().selected, c.selected);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Levels");
    // The action runs on every click, also when already selected.
    button->click();
    button->click();
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(button->isSelected(), c.selected);
  }
}

TEST_F(KitViewsTest, CompactSelectableButtonLooksTheSameUnderTheAngularLook) {
  for (bool touch : {false, true}) {
    QWidget& box = container({"", true, touch});
    auto* compact = new SelectableButton("Both", true, true, {}, &box);
    auto* full = new SelectableButton("Both", true, false, {}, &box);
    EXPECT_EQ(compact->sizeHint(), full->sizeHint());
    compact->setFixedSize(90, 30);
    full->setFixedSize(90, 30);
    EXPECT_EQ(grabWidget(*compact), grabWidget(*full));
  }
}

TEST_F(KitViewsTest, AngularLabelShrinksTo70PercentBeforeItIsElided) {
  const QString label = "Loudness";
  const double natural = QFontMetricsF(toQFont(QELAngular::emphasisFont())).horizontalAdvance(label);
  auto* button = new SelectableButton(label, false, false, {}, &container({"", true, false}));
  // Wide enough: drawn at 12.
  button->setFixedSize(static_cast<int>(natural) + 40, 26);
  EXPECT_EQ(button->drawnPixelSize(), 12);
  // Room for 10.5 / 12 of the text: drawn at 10.
  button->setFixedSize(12 + static_cast<int>(natural * 10.5 / 12), 26);
  EXPECT_EQ(button->drawnPixelSize(), 10);
  // Far too narrow: no smaller than 9 (70 % of 12, rounded up), then elided.
  button->setFixedSize(20, 26);
  EXPECT_EQ(button->drawnPixelSize(), 9);
  // The legacy look does not shrink.
  auto* legacy = new SelectableButton(label, false, false, {}, &container({"", false, false}));
  legacy->setFixedSize(20, 26);
  EXPECT_EQ(legacy->drawnPixelSize(), 10);
}

}  // namespace
}  // namespace qel::ui::kit_views_test
