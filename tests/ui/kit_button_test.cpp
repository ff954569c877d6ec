// Button styles and surfaces as drawn: heights, pressed and disabled fills
// and borders, corners, borders inside or centred on the edge; and texts
// shown as the characters they hold.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtGui/QFontMetricsF>

#include "ui/kit/kit_button.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/kit_surface.hpp"
#include "ui/kit/look.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::kit_button_test {
namespace {

using test::colorNear;
using test::grabWidget;
using test::over;

// White at the given alpha out of 255; the expected colours below are built by laying it over
// black or over a fill.
QColor white(int alpha) { return QColor(255, 255, 255, alpha); }

class KitButtonTest : public test::UiTest {
 protected:
  // Makes a fresh box for each call, owned by the backdrop, with its look set before a widget is
  // put in it. Widgets in different looks can therefore stand in one test.
  QWidget& container(bool angular, bool touch = false) {
    auto* box = new QWidget(&backdrop());
    setLookValue<AngularControlsKey>(*box, angular);
    setLookValue<TouchControlsKey>(*box, touch);
    return *box;
  }
};

TEST_F(KitButtonTest, HeightsPerLookAndMetrics) {
  // The legacy height follows the font, whose metrics depend on the machine, so it is computed
  // here. A font height of 10.5 would be rounded up to 11 and give 23.
  const QFontMetricsF legacyFont(toQFont(monospacedFont(9, FontWeight::bold), 0.5));
  const int legacyHeight = static_cast<int>(std::ceil(legacyFont.height())) + 12;
  for (auto kind : {QELButtonStyleKind::plain, QELButtonStyleKind::accent, QELButtonStyleKind::danger}) {
    // Under the angular look the height is fixed by the metrics, 26 for desktop and 44 for touch,
    // whatever the style.
    EXPECT_EQ((new KitButton("Apply", kind, &container(true)))->sizeHint().height(), 26);
    EXPECT_EQ((new KitButton("Apply", kind, &container(true, true)))->sizeHint().height(), 44);
    EXPECT_EQ((new KitButton("Apply", kind, &container(false)))->sizeHint().height(), legacyHeight);
  }
}

TEST_F(KitButtonTest, PressedAndDisabledPlainButtons) {
  auto* angular = new KitButton("Apply", QELButtonStyleKind::plain, &container(true));
  angular->setFixedSize(80, 26);
  // Both probes sit at half the height of 26: x = 3 is clear of the border, x = 0 is the border
  // itself.
  const QPoint inside(3, 13);
  const QPoint edge(0, 13);
  QImage image = grabWidget(*angular);
  EXPECT_TRUE(colorNear(image, inside, QColor(0, 0, 0)));
  // Alpha 46 is 18 % of 255.
  EXPECT_TRUE(colorNear(image, edge, over(white(46))));

  // Pressed: a white 8 % fill, the whole button at 85 %.
  angular->setDown(true);
  image = grabWidget(*angular);
  // 8 % of 255 at 85 % is 17.3, so 17.
  const QColor pressedFill = over(white(17));
  EXPECT_TRUE(colorNear(image, inside, pressedFill));
  // The border dims along with the fill: 46 at 85 % is 39, laid over the fill of 17 this comes to
  // about 53.
  EXPECT_TRUE(colorNear(image, edge, over(white(39), pressedFill), 3));
  angular->setDown(false);

  // Disabled under the angular look: 40 %.
  angular->setEnabled(false);
  // 46 at 40 % is 18.4, so 18.
  EXPECT_TRUE(colorNear(grabWidget(*angular), edge, over(white(18))));

  // Disabled under the legacy look: not dimmed.
  auto* legacy = new KitButton("Apply", QELButtonStyleKind::plain, &container(false));
  legacy->setFixedSize(80, 26);
  const QImage enabled = grabWidget(*legacy);
  EXPECT_TRUE(colorNear(enabled, inside, over(white(15))));
  legacy->setEnabled(false);
  // Whole images are compared, so the title and the border must be unchanged too, not just one
  // probed pixel.
  EXPECT_EQ(grabWidget(*legacy), enabled);
  // Pressed under the legacy look: a white 14 % fill at 85 %.
  legacy->setEnabled(true);
  legacy->setDown(true);
  // 14 % of 255 at 85 % is 30.3, so 30.
  EXPECT_TRUE(colorNear(grabWidget(*legacy), inside, over(white(30))));
}

TEST_F(KitButtonTest, AccentAndDangerFills) {
  auto* accent = new KitButton("Connect", QELButtonStyleKind::accent, &container(true));
  accent->setFixedSize(80, 26);
  EXPECT_TRUE(colorNear(grabWidget(*accent), QPoint(3, 13), QColor(255, 255, 255)));
  auto* danger = new KitButton("Remove", QELButtonStyleKind::danger, &container(false));
  danger->setFixedSize(80, 26);
  // In 8-bit channels this is about 140, 20, 20.
  EXPECT_TRUE(colorNear(grabWidget(*danger), QPoint(3, 13), QColor::fromRgbF(0.55f, 0.08f, 0.08f)));
  // Passing false turns the existing button plain, and the next grab must already show the plain
  // legacy fill of 15.
  dangerOrPlainButtonStyle(*danger, false);
  EXPECT_EQ(danger->buttonStyle(), QELButtonStyleKind::plain);
  EXPECT_TRUE(colorNear(grabWidget(*danger), QPoint(3, 13), over(white(15))));
}

TEST_F(KitButtonTest, CornersSquareInTheAngularLookAndRoundedBy8InTheLegacyLook) {
  for (bool angular : {true, false}) {
    SCOPED_TRACE(angular ? "angular" : "legacy");
    auto* button = new KitButton("Apply", QELButtonStyleKind::plain, &container(angular));
    button->setFixedSize(80, 26);
    const QImage image = grabWidget(*button);
    // The last pixels of an 80 by 26 button are at x = 79 and y = 25.
    for (QPoint corner : {QPoint(0, 0), QPoint(79, 0), QPoint(0, 25), QPoint(79, 25)}) {
      // Square: the corner pixel is border. Rounded by 8: it is outside the button.
      EXPECT_TRUE(colorNear(image, corner, angular ? over(white(46)) : QColor(0, 0, 0)));
    }
    // Black in both looks for different reasons. In the angular look this is the unfilled inside
    // of the border. In the legacy look it is still outside the curve: the pixel's centre at 1.5
    // lies 9.2 from the corner circle's centre at (8, 8), more than the radius of 8.
    EXPECT_TRUE(colorNear(image, QPoint(1, 1), angular ? QColor(0, 0, 0) : QColor(0, 0, 0)));
  }
}

TEST_F(KitButtonTest, OutlineBorderInsideInTheAngularLookCentredInTheLegacyLook) {
  auto* angular = new QELOutlineSurface(new KitLabel("Load LUT…"), &container(true));
  angular->setFixedSize(100, 26);
  QImage image = grabWidget(*angular);
  // A 1-wide border wholly inside the edge.
  EXPECT_TRUE(colorNear(image, QPoint(0, 13), over(white(46))));
  // One pixel further in there is no trace of the border, so it is neither wider than 1 nor
  // shifted off the pixel grid.
  EXPECT_TRUE(colorNear(image, QPoint(1, 13), QColor(0, 0, 0)));

  auto* legacy = new QELOutlineSurface(new KitLabel("Load LUT…"), &container(false));
  legacy->setFixedSize(100, 26);
  image = grabWidget(*legacy);
  // The legacy outline surface is filled, so the border is expected over this fill and not over
  // black.
  const QColor fill = over(white(20));
  EXPECT_TRUE(colorNear(image, QPoint(3, 13), fill));
  // A 0.5-wide line centred on the edge: a quarter of the edge pixel; inside
  // the edge it would cover half.
  EXPECT_TRUE(colorNear(image, QPoint(0, 13), over(QColor(255, 255, 255, 8), fill), 2));
}

TEST_F(KitButtonTest, AngularSurfacesDimWhenDisabled) {
  auto* surface = new QELAccentSurface(new KitLabel("Start"), &container(true));
  surface->setFixedSize(100, 26);
  EXPECT_TRUE(colorNear(grabWidget(*surface), QPoint(3, 13), QColor(255, 255, 255)));
  surface->setEnabled(false);
  // 40 % of 255 is 102, the same dimming as for a disabled angular button.
  EXPECT_TRUE(colorNear(grabWidget(*surface), QPoint(3, 13), over(white(102)), 3));
}

TEST_F(KitButtonTest, TextsAreShownAsTheCharactersTheyHold) {
  // Holds both things Qt may interpret: tags, which a label can take for rich text, and an
  // ampersand, which a button can take for a mnemonic.
  const QString hostile = "<b>x</b>&y";
  auto* label = new KitLabel(hostile, &container(true));
  EXPECT_EQ(label->text(), hostile);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // Drawn as rich text it would be "x&y", far narrower.
  EXPECT_NEAR(label->sizeHint().width(), QFontMetricsF(label->font()).horizontalAdvance(hostile), 2);
  auto* button = new KitButton(hostile, QELButtonStyleKind::plain, &container(true));
  EXPECT_EQ(button->title(), hostile);
  // An ampersand read as a mnemonic would have given the button the shortcut Alt+Y.
  EXPECT_TRUE(button->shortcut().isEmpty());
  // A screen reader must get the same characters as well, with the ampersand kept.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), hostile);
}

}  // namespace
}  // namespace qel::ui::kit_button_test
