// The timecode readout and the centred layout as drawn: texts, help and
// accessible labels per case, the live dot keeping its place, the middle
// item exactly centred between unequal sides, and the session bar golden.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtWidgets/QBoxLayout>

#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/session/centred_readout_layout.hpp"
#include "ui/session/native_control_button.hpp"
#include "ui/session/native_session_header.hpp"
#include "ui/session/native_timecode_readout.hpp"
#include "ui/session/qel_native_groups.hpp"
#include "ui/session/qel_native_icon_button.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::session_readout_test {
namespace {

using test::colorNear;
using test::grabWidget;

// A block of one colour and a fixed ideal size.
QWidget* block(QWidget* parent, QColor colour, QSize size) {
  auto* w = new QWidget(parent);
  QPalette palette = w->palette();
  palette.setColor(QPalette::Window, colour);
  w->setPalette(palette);
  // A plain child widget paints no background of its own, so without this the palette colour would
  // never reach a grabbed image.
  w->setAutoFillBackground(true);
  // Fixes minimum and maximum alike, so a layout reads this size as the block's size hint and
  // cannot stretch or squeeze it.
  w->setFixedSize(size);
  return w;
}

class SessionReadoutTest : public test::UiTest {};

TEST_F(SessionReadoutTest, TextsHelpAndLabelsPerCase) {
  struct Case {
    std::optional<QString> timecode, unit;
    bool dot;
    const char *help, *label, *unitShown;
  };
  // The rows cross a present or absent timecode with the dot on or off. The unit appears in
  // capitals and only beside a timecode: the third row passes "fps" yet shows nothing. The dot
  // turns the help into "Live" alone, while the label keeps its timecode part after "Live, ".
  const Case cases[] = {
      {"01:02:03:04", "fps", false, "Source timecode", "source timecode 01:02:03:04", "FPS"},
      {"01:02:03:04", std::nullopt, true, "Live", "Live, source timecode 01:02:03:04", ""},
      {std::nullopt, "fps", false, "This source sends no timecode", "no source timecode", ""},
      {std::nullopt, std::nullopt, true, "Live", "Live, no source timecode", ""},
  };
  for (const Case& c : cases) {
    // Lives on the stack, so each pass destroys it and takes it off the backdrop before the next
    // one is built.
    NativeTimecodeReadout readout(c.timecode, c.unit, c.dot, &backdrop());
    EXPECT_EQ(readout.toolTip(), c.help);
    auto* accessible = QAccessible::queryAccessibleInterface(&readout);
    EXPECT_EQ(accessible->text(QAccessible::Name), c.label);
    EXPECT_EQ(accessible->childCount(), 0);
    EXPECT_EQ(readout.unitShown(), c.unitShown);
    // No layout holds the readout here, so it must have taken this size by itself.
    EXPECT_EQ(readout.size(), readout.sizeHint()) << "held at its ideal size";
    // The minimum of 45 holds for an empty unit too, as in the last three rows.
    EXPECT_GE(readout.unitRect().width(), 45);
    // The dot sits 1 above the baseline.
    EXPECT_DOUBLE_EQ(readout.liveDotRect().bottom(), readout.baseline() - 1);
  }
}

TEST_F(SessionReadoutTest, TheLiveDotKeepsItsPlace) {
  auto* shown = new NativeTimecodeReadout("01:02:03:04", "fps", true, &backdrop());
  auto* hidden = new NativeTimecodeReadout("01:02:03:04", "fps", false, &backdrop());
  EXPECT_EQ(shown->timecodeRect(), hidden->timecodeRect());
  EXPECT_EQ(shown->size(), hidden->size());

  // One point serves both images, because the rectangles and sizes above are equal. The hidden
  // readout must show bare background there: the room is kept, the dot is not painted.
  const QPoint centre = shown->liveDotRect().center().toPoint();
  EXPECT_TRUE(colorNear(grabWidget(*shown), centre, toQColor(QELColors::statusError()), 3));
  EXPECT_TRUE(colorNear(grabWidget(*hidden), centre, Qt::black));
}

TEST_F(SessionReadoutTest, MiddleItemExactlyCentredBetweenUnequalSides) {
  auto* bar = new QWidget(&backdrop());
  auto* layout = new CentredReadoutLayout(28, bar);
  layout->addWidget(block(bar, Qt::red, {100, 20}));
  layout->addWidget(block(bar, Qt::green, {60, 30}));
  layout->addWidget(block(bar, Qt::blue, {40, 44}));
  // Both sides are reckoned at the wider one's width: 2 × 100 + 60 + 2 × 28 = 316, where a plain
  // sum would give 256. The height is that of the tallest item, 44.
  EXPECT_EQ(layout->sizeHint(), QSize(316, 44));
  // A proposal narrower than the ideal does not shrink the result.
  EXPECT_EQ(layout->sizeThatFits(200, std::nullopt), QSize(316, 44));
  // Wider than the ideal, so the gaps grow unequally: 70 before the green block and 130 after it.
  // Sharing the spare 200 evenly would start green at 200 instead of 170.
  bar->setFixedSize(400, 44);

  const QImage image = grabWidget(*bar);
  EXPECT_TRUE(colorNear(image, {0, 22}, Qt::red));
  EXPECT_TRUE(colorNear(image, {99, 22}, Qt::red));
  EXPECT_TRUE(colorNear(image, {100, 22}, Qt::black));
  EXPECT_TRUE(colorNear(image, {169, 22}, Qt::black));
  EXPECT_TRUE(colorNear(image, {170, 22}, Qt::green));  // 200 − 30
  EXPECT_TRUE(colorNear(image, {229, 22}, Qt::green));
  EXPECT_TRUE(colorNear(image, {230, 22}, Qt::black));
  EXPECT_TRUE(colorNear(image, {170, 6}, Qt::black));  // 30 high, centred: rows 7...36
  EXPECT_TRUE(colorNear(image, {170, 7}, Qt::green));
  EXPECT_TRUE(colorNear(image, {359, 22}, Qt::black));
  EXPECT_TRUE(colorNear(image, {360, 22}, Qt::blue));
  EXPECT_TRUE(colorNear(image, {399, 22}, Qt::blue));
}

TEST_F(SessionReadoutTest, TwoOrFourItemsAreNotPlaced) {
  for (int items : {2, 4}) {
    auto* bar = new QWidget(&backdrop());
    auto* layout = new CentredReadoutLayout(28, bar);
    std::vector<QWidget*> blocks;
    for (int i = 0; i < items; ++i) {
      blocks.push_back(block(bar, Qt::red, {20, 20}));
      // Set before the block joins the layout, so any placement, even at the origin, shows up as a
      // changed position.
      blocks.back()->move(1000, 1000);  // where nothing should move them from
      layout->addWidget(blocks.back());
    }
    EXPECT_EQ(layout->sizeHint(), QSize(0, 0));
    bar->setFixedSize(400, 44);
    // The image is dropped; the grab is here to give the layout its chance to place the blocks.
    grabWidget(*bar);
    for (QWidget* b : blocks) EXPECT_EQ(b->pos(), QPoint(1000, 1000)) << items << " items";
  }
}

TEST_F(SessionReadoutTest, SessionBarGolden) {
  auto* chrome = new QWidget(&backdrop());
  // The header's 48 above the bar's 44, with no margins or spacing between them.
  chrome->setFixedSize(720, 48 + 44);
  auto* column = new QVBoxLayout(chrome);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new NativeSessionHeader("Reel 4 grading review", "Connected", QELColors::success(), 16));

  auto* bar = new QWidget;
  auto* centred = new CentredReadoutLayout(28, bar);
  auto* tools = new QELNativeToolbarGroup;
  // Static because the button bound to it belongs to the backdrop's tree and outlives this
  // function's locals.
  static bool presented = true;
  tools->add(new QELNativeSettingsButton(Binding<bool>::to(presented)));
  tools->add(new NativeControlButton("Guides"));
  auto* disabled = new NativeControlButton("Scopes");
  // Puts the disabled look into the golden beside an enabled button.
  disabled->setEnabled(false);
  tools->add(disabled);
  auto* rail = new QELNativeEndControls;
  rail->add(new QELNativeIconButton("Microphone", "mic.slash", true, {}));
  rail->add(new QELNativeIconButton("Camera", "video", false, {}));
  // The order of adding decides the places: leading, centred, trailing. It takes exactly three
  // items, since the layout leaves two or four unplaced.
  centred->addWidget(tools);
  centred->addWidget(new NativeTimecodeReadout("01:02:03:04", "fps", true));
  centred->addWidget(rail);
  column->addWidget(bar);

  test::expectNearGolden(grabWidget(*chrome), "session_bar");
}

}  // namespace
}  // namespace qel::ui::session_readout_test
