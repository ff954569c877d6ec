// The statistics panel and the connection readout as drawn: glyphs and their
// outline over white and black pictures, the alert colour, the column's
// extent against the size value it emits, plain text, the readout's place
// and dot.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtGui/QFontMetricsF>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/overlays/diagnostics_overlay_view.hpp"
#include "ui/overlays/stats_overlay_view.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::overlays_test {
namespace {

using test::colorNear;
using test::grabWidget;

// The lit area of `image`: pixels at least `threshold` away from `backdrop`
// in some channel, within `area`.
QRect inkBounds(const QImage& image, const QColor& backdrop, const QRect& area, int threshold = 40) {
  // Starts as a null rectangle, which QRect's union treats as nothing: the first lit pixel becomes
  // the bounds and later ones widen them. With no lit pixel it stays null, so callers can test
  // isEmpty() or isValid(). right() and bottom() name the last lit pixel, which is why callers add
  // 1 to get an extent.
  QRect bounds;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - backdrop.red()) >= threshold || std::abs(c.green() - backdrop.green()) >= threshold ||
          std::abs(c.blue() - backdrop.blue()) >= threshold)
        bounds |= QRect(x, y, 1, 1);
    }
  return bounds;
}

// The report can be written only while `change` runs; the return converts it to a pointer to
// const, which is what the views take.
std::shared_ptr<const core::DiagnosticReport> aReport(auto change) {
  auto report = std::make_shared<core::DiagnosticReport>();
  change(*report);
  return report;
}

// The overlay alone over a picture of one colour: the window's own
// background is left out, as over video.
QImage drawOver(QWidget& widget, const QColor& picture) {
  grabWidget(widget);  // settles the window
  // One image pixel per widget point, so rectangles taken from the view index the image directly.
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(picture);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// The accessible names of `widget`'s children.
QStringList accessibleChildNames(QWidget& widget) {
  QStringList names;
  // Qt caches and owns the interfaces, so nothing here deletes them. Names come back in child
  // order.
  QAccessibleInterface* overlay = QAccessible::queryAccessibleInterface(&widget);
  for (int i = 0; i < overlay->childCount(); ++i) names << overlay->child(i)->text(QAccessible::Name);
  return names;
}

// The views are built with backdrop() as their parent, so the tests keep plain references and
// pointers to them and mostly leave their deletion to it.
class OverlaysTest : public test::UiTest {
 protected:
  // Shown off screen: a widget learns its size once its window is shown.
  void showOffScreen(QSize size) {
    backdrop().resize(size);
    // Has to be set before show(), which is when Qt decides whether a native window appears.
    backdrop().setAttribute(Qt::WA_DontShowOnScreen, true);
    backdrop().show();
  }

  StatsOverlayView& statsOverlay(std::shared_ptr<const core::DiagnosticReport> report, StatsOverlayFields fields,
                                 QSize size = {1280, 720}) {
    // Built before showOffScreen(): showing a parent shows the children it already has, while a
    // child added to a visible parent stays hidden until it is shown itself.
    auto* view = new StatsOverlayView(StatsRole::player, std::move(report), std::move(fields), &backdrop());
    showOffScreen(size);
    view->setGeometry(QRect(QPoint(), size));
    return *view;
  }

  // Fields that give the panel many lines, with one text that has to wrap.
  static StatsOverlayFields busyFields() {
    StatsOverlayFields f;
    f.timecode = "01:00:00:00";
    f.signalResolution = "1920x1080";
    f.signalFPS = "50";
    f.encodingCodec = "HEVC";
    f.hdrMode = "PQ";
    f.viewerCount = 2;
    // Long enough to wrap: the column fills its 360 pt.
    f.transportTier = "relay-quic via a relay whose name is far too long for one line of the panel";
    return f;
  }
};

TEST_F(OverlaysTest, GlyphsAreWhiteWithABlackOutlineAndStayInTheColumn) {
  auto& view = statsOverlay(aReport([](auto& r) { r.currentBitrateKbps = 12345; }), busyFields());
  // toAlignedRect() rounds outwards to whole pixels, so no partly covered edge pixel is lost from
  // the searches below.
  const QRect column = view.columnRect().toAlignedRect();
  ASSERT_EQ(column.left(), 16);
  ASSERT_EQ(column.top(), 38);
  ASSERT_EQ(column.width(), 360);
  const QRect everywhere(0, 0, 1280, 720);

  const QImage onBlack = drawOver(view, Qt::black);
  // Searches the whole picture, not just the column, so that ink drawn outside it is found. The
  // column covers pixels 16 to 375; half a point of outline may touch 15 on the left and 376 on
  // the right, which are the limits below.
  const QRect ink = inkBounds(onBlack, Qt::black, everywhere);
  // The outline reaches half a point beyond the glyphs, no further.
  EXPECT_GE(ink.left(), 15);
  EXPECT_GE(ink.top(), 37);
  EXPECT_LE(ink.right(), 16 + 360);
  // A wrapped line ends at a word break, so it may stop short of the edge, here by up to 20
  // pixels.
  EXPECT_GE(ink.right(), 16 + 360 - 20) << "the wrapped header fills the column";
  // Full white glyph pixels exist.
  EXPECT_FALSE(inkBounds(onBlack, Qt::black, column, 250).isEmpty());

  const QImage onWhite = drawOver(view, Qt::white);
  // Over white the glyphs vanish into the picture but their outline shows:
  // dark pixels, each beside a white one.
  int outlined = 0;
  // A dark pixel counts when its right neighbour is nearly white. The inner loop stops one short
  // of the column's last pixel because it reads x + 1.
  for (int y = column.top(); y <= column.bottom(); ++y)
    for (int x = column.left(); x < column.right(); ++x)
      if (qGray(onWhite.pixel(x, y)) < 60 && qGray(onWhite.pixel(x + 1, y)) > 240) ++outlined;
  EXPECT_GT(outlined, 50);
  EXPECT_LE(inkBounds(onWhite, Qt::white, everywhere).right(), 16 + 360);
}

TEST_F(OverlaysTest, AlertValuesAreDrawnInTheErrorColour) {
  // The loss is held in hundredths of a percent: 125 is shown as 1.25%.
  auto& view = statsOverlay(aReport([](auto& r) { r.packetLossPct = 125; }), {});
  const QImage image = drawOver(view, Qt::black);
  QRect loss;
  // The row has no accessor, so it is found by its accessible name, which also fixes the text it
  // has to show.
  for (QObject* child : view.children())
    if (auto* row = qobject_cast<QWidget*>(child);
        row && QAccessible::queryAccessibleInterface(row)->text(QAccessible::Name) == "Loss, 1.25%")
      loss = row->geometry();
  // Without a match the rectangle stays null, and the pixel loops below would run over nothing.
  ASSERT_FALSE(loss.isEmpty());
  const QColor error = toQColor(QELColors::statusError());
  int reddest = 0;
  QPoint at;
  // Looks for the pixel with the largest lead of red over green. White, grey and black score 0 and
  // blended glyph edges score low, so the winner is a well covered part of the value. The search
  // starts 66 points in, past the label.
  for (int y = loss.top(); y <= loss.bottom(); ++y)
    for (int x = loss.left() + 66; x <= loss.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() - c.green() > reddest) reddest = c.red() - c.green(), at = QPoint(x, y);
    }
  EXPECT_TRUE(colorNear(image, at, error, 40));
  // The label beside it stays grey.
  EXPECT_TRUE(inkBounds(image, Qt::black, loss.adjusted(0, 0, -(loss.width() - 56), 0)).isValid());
  for (int y = loss.top(); y <= loss.bottom(); ++y)
    for (int x = loss.left(); x < loss.left() + 56; ++x) {
      const QColor c = image.pixelColor(x, y);
      ASSERT_LE(std::abs(c.red() - c.green()), 8) << x << "," << y;
    }
}

TEST_F(OverlaysTest, EmittedSizeMatchesThePaintedColumnAndFollowsChanges) {
  std::vector<StatsPanelSize> emitted;
  // Built by hand instead of through statsOverlay(), so that the signal is connected before the
  // view is shown and laid out and the first size is caught.
  auto* view = new StatsOverlayView(StatsRole::player, aReport([](auto&) {}), busyFields(), &backdrop());
  QObject::connect(view, &StatsOverlayView::statsSizeChanged, [&](StatsPanelSize size) { emitted.push_back(size); });
  showOffScreen({1280, 720});
  view->setGeometry(0, 0, 1280, 720);
  ASSERT_FALSE(emitted.empty());
  const StatsPanelSize size = emitted.back();
  EXPECT_EQ(size, view->sizeValue());
  // The column's left inset of 16 plus its 360 of width.
  EXPECT_EQ(size.width, 376);

  const QRect ink = inkBounds(drawOver(*view, Qt::black), Qt::black, QRect(0, 0, 1280, 720));
  EXPECT_LE(ink.right() + 1, size.width);
  EXPECT_LE(ink.bottom() + 1, size.height + 1);
  // The lower bound matters as much as the upper one: a size value well beyond the painted text
  // would fail here.
  EXPECT_GE(ink.bottom() + 1, size.height - 6) << "the last line's descent at most";

  const std::size_t count = emitted.size();
  // Hands the view a copy of its own fields, which must not emit again.
  view->setFields(view->fields());
  EXPECT_EQ(emitted.size(), count) << "an equal set changes nothing";
  StatsOverlayFields more = view->fields();
  // One more field adds to the panel's height, and the change must be reported by exactly one
  // signal.
  more.audioChannels = 2;
  view->setFields(more);
  ASSERT_EQ(emitted.size(), count + 1);
  EXPECT_GT(emitted.back().height, size.height);
  view->resize(100, 720);
  // In a view narrower than the column the size follows the view: 100 - 16 = 84.
  EXPECT_EQ(emitted.back().width, 84);
}

TEST_F(OverlaysTest, MarkupInALabelIsShownAsItsCharacters) {
  StatsOverlayFields fields;
  fields.transportTier = "<b>x</b>";
  auto& view = statsOverlay(aReport([](auto&) {}), fields);
  // Just the first line of the column, so that lower rows cannot widen the measured ink.
  const QRect header(16, 38, 360, 14);
  const QRect ink = inkBounds(drawOver(view, Qt::black), Qt::black, header, 100);
  const QFont font = toQFont(monospacedFont(10, FontWeight::semibold));
  // The header is drawn in capitals, tags included. Read as markup, <B>X</B> would shrink from
  // eight characters to one, leaving the line seven advances short and far outside the tolerance
  // below.
  const double plain = QFontMetricsF(font).horizontalAdvance(QString::fromUtf8("RECEIVER \u00B7 <B>X</B>"));
  // Adding 1 and taking off the column's 16 turns the last lit pixel into a width. The slack of 8
  // allows for blank space beside the last glyph.
  EXPECT_GE(ink.right() + 1 - 16, plain - 8);
  EXPECT_LE(ink.right() + 1 - 16, plain + 2);
}

TEST_F(OverlaysTest, OverlayIsOneContainerWithAnElementPerLine) {
  StatsOverlayFields fields;
  fields.hdrMode = "HLG";
  auto& view = statsOverlay(aReport([](auto& r) { r.currentBitrateKbps = 12345; }), fields);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&view)->text(QAccessible::Name), "Stream statistics");
  const QStringList names = accessibleChildNames(view);
  EXPECT_TRUE(names.contains("HDR, HLG")) << names.join(" | ").toStdString();
  // 12345 kb/s is shown in Mb/s with one decimal, 12.3.
  EXPECT_TRUE(names.contains("Receive, 12.3 Mb/s")) << names.join(" | ").toStdString();
  EXPECT_TRUE(names.contains("Frames, 0 rendered \u00B7 0 decoded")) << names.join(" | ").toStdString();
}

TEST_F(OverlaysTest, PipelineRowKeepsToOneLineAndTouchChangesNothing) {
  StatsOverlayFields fields;
  // Far wider than the 360 point column, so a row that wrapped would be several lines high.
  fields.pipelineStatus = std::string(400, 'p');
  auto* view = new StatsOverlayView(StatsRole::streamer, nullptr, fields, &backdrop());
  showOffScreen({1280, 720});
  view->setGeometry(0, 0, 1280, 720);
  // Drawing settles the layout, so the size read next is the final one.
  drawOver(*view, Qt::black);
  const StatsPanelSize before = view->sizeValue();
  QRect pipeline;
  for (QObject* child : view->children())
    if (auto* row = qobject_cast<QWidget*>(child);
        row && QAccessible::queryAccessibleInterface(row)->text(QAccessible::Name).startsWith("Pipeline, "))
      pipeline = row->geometry();
  ASSERT_FALSE(pipeline.isEmpty());
  EXPECT_LE(pipeline.height(), QFontMetricsF(toQFont(monospacedFont(11, FontWeight::medium))).height() + 1);

  // Set on the backdrop, not on the view, which has to pick it up from its parent.
  setLookValue<TouchControlsKey>(backdrop(), true);
  EXPECT_TRUE(view->touch());
  EXPECT_EQ(view->sizeValue(), before);
}

TEST_F(OverlaysTest, DiagnosticsLineSitsAtTheBottomWithItsDot) {
  struct Case {
    const char* name;
    std::shared_ptr<const core::DiagnosticReport> report;
    SrgbColor dot;
  };
  // The dot depends on the report: red when there is none, green for a round trip of 35 ms.
  const Case cases[] = {{"no report", nullptr, DesktopStatusColors::standardRed},
                        {"report", aReport([](auto& r) { r.rttMs = 35; }), DesktopStatusColors::standardGreen}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* view = new DiagnosticsOverlayView(c.report, "<i>relay</i>", &backdrop());
    showOffScreen({400, 200});
    view->setGeometry(0, 0, 400, 200);
    const QImage image = drawOver(*view, Qt::black);
    // The line keeps 8 points from the bottom and right edges: 192 of 200 and 392 of 400.
    EXPECT_EQ(view->lineRect().bottom(), 200 - 8);
    EXPECT_EQ(view->lineRect().right(), 400 - 8);
    EXPECT_TRUE(colorNear(image, view->dotRect().center().toPoint(), toQColor(c.dot), 4));
    // All ink has to lie within the line's height, so neither the text nor the dot spills above or
    // below it.
    const QRect ink = inkBounds(image, Qt::black, QRect(0, 0, 400, 200));
    EXPECT_GE(ink.top(), view->lineRect().top());
    EXPECT_LE(ink.bottom(), view->lineRect().bottom());
    // Removed before the next case puts its own view on the same backdrop.
    delete view;
  }
}

}  // namespace
}  // namespace qel::ui::overlays_test
