// The meter widgets as drawn: pills sampled against their model over black
// and over a bright picture, the overlay's parts and the speaker controls'
// reserve, the full view's scrolling row, and the one repaint clock.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QScrollBar>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/meters/hairline_outline_effect.hpp"
#include "ui/meters/loudness_meter_bars.hpp"
#include "ui/meters/meter_channel_row.hpp"
#include "ui/meters/meter_readout_row.hpp"
#include "ui/meters/meter_repaint_clock.hpp"
#include "ui/meters/pill_meter_channel.hpp"
#include "ui/meters/pro_audio_meters_view.hpp"
#include "ui/meters/qel_native_audio_meters_overlay.hpp"
#include "ui/meters/speaker_audition_controls.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::meter_views_test {
namespace {

using test::colorNear;
using test::over;

// Compares what the meter widgets paint with what their own models predict, so colours and lit
// counts come from the model rather than from fixed images. The drawing tests render a widget tree
// into an image over a known colour and probe single pixels; the repaint tests show the backdrop
// and count paint events instead. Those depend on the fixture's shared clock, which runs on test
// timers: a tick happens when the timers are advanced, and the paints it asks for arrive when
// events are processed next.
constexpr int kExposeTimeoutMs = 10000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const QColor kPicture(235, 235, 235);

// Installs a clock of its own as the shared one for the length of each test. The clock is built on
// the base class's timers, which exist before it. The shared pointer refers to a member, so it is
// withdrawn in TearDown, after the base has finished and before the fixture is destroyed.
class MeterViewsTest : public test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    MeterRepaintClock::installShared(&clock_);
  }
  void TearDown() override {
    UiTest::TearDown();
    MeterRepaintClock::installShared(nullptr);
  }

  // `widget` drawn over an opaque `backdrop`, children and effects included.
  static QImage rendered(QWidget& widget, const QColor& backdrop) {
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(backdrop);
    // DrawWindowBackground is left out on purpose: with it the widget's own background would cover
    // the fill, and the probes would no longer see translucent colours blended over the chosen
    // backdrop.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
  }

  // A bright picture of `size` with the widget made by `make` filling it.
  QWidget& picture(QSize size) {
    auto* area = new QWidget(&backdrop());
    // A plain child widget does not paint its palette's window colour unless it fills its
    // background, so without this the picture would not be bright.
    area->setAutoFillBackground(true);
    QPalette palette = area->palette();
    palette.setColor(QPalette::Window, kPicture);
    area->setPalette(palette);
    area->setGeometry(QRect(QPoint(), size));
    // The window takes the same size, so the whole picture is visible when a test shows the
    // backdrop.
    backdrop().resize(size);
    return *area;
  }

  void showBackdrop() {
    backdrop().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop(), kExposeTimeoutMs));
  }

  MeterRepaintClock clock_{timers_, std::chrono::milliseconds(16)};
};

// A pixel of pill `index` of `column` in an image of `root` that the pill
// covers whole: the row nearest its centre that lies inside it.
QPoint pillCentre(const PillMeterChannel& column, const QWidget& root, int index) {
  // The image is in root coordinates, so the column's frame is moved there before the pill is
  // looked up. When the column is itself the root, the offset is zero.
  const QRectF frame(QPointF(column.mapTo(&root, QPoint(0, 0))), QSizeF(column.size()));
  const QRectF pill = PillMeterChannel::pillRect(column.model(), frame, index);
  // Row y covers the span from y to y + 1. A pill from 20 to 29 has its centre at 24.5 and is
  // probed at row 24, which both checks below leave alone.
  int y = static_cast<int>(std::floor(pill.center().y()));
  if (y < pill.top()) ++y;
  if (y + 1 > pill.bottom()) --y;
  return QPoint(static_cast<int>(std::floor(pill.center().x())), y);
}

// Every pill of `column` as `image` shows it: ramp colours up to the lit
// count, the peak pill in its mark colour, the rest unlit over `behind`.
// Without `behind` (a panel with its outline shadow under translucent
// fills) only the opaque colours are compared exactly.
void expectPillsAsModelled(const QImage& image, const PillMeterChannel& column, const QWidget& root,
                           std::optional<QColor> behind) {
  const PillMeterChannelModel& model = column.model();
  // Without a peak this is empty, and an empty optional equals no index, so every pill then takes
  // the lit or unlit path.
  const auto peak = model.peakIndex();
  int lit = 0;
  for (int i = 0; i < model.pillCount; ++i) {
    const QPoint at = pillCentre(column, root, i);
    const SrgbColor fill = model.pillFill(i);
    if (peak == i) {
      if (behind) {
        // A mark inside the lit range keeps its glow, which shows through it.
        const QColor under = model.pillGlow(i) ? over(toQColor(*model.pillGlow(i)), *behind) : *behind;
        EXPECT_TRUE(colorNear(image, at, over(toQColor(fill), under), 3)) << "peak of " << model.label;
      } else if (fill.opacity == 1) {
        // Only an opaque mark has a colour that can be foretold here; a translucent one would
        // depend on the unknown colour below it.
        EXPECT_TRUE(colorNear(image, at, toQColor(fill), 3)) << "peak of " << model.label;
      }
      // The peak pill never adds to the lit count, even when it stands inside the lit range; the
      // expected count below allows for that.
      continue;
    }
    // A match is only counted here, not asserted, because the total is checked at the end. Where
    // the colour behind is known, a pill that is not lit must show white at 6 % over it.
    if (colorNear(image, at, toQColor(model.pillColor(i)), 3))
      ++lit;
    else if (behind)
      EXPECT_TRUE(colorNear(image, at, over(toQColor(srgbWhite(0.06)), *behind), 3)) << "pill " << i;
  }
  // With 10 lit pills and the peak at index 4, nine remain to be counted, since the peak pill was
  // skipped. With the peak at index 12 it lies outside the lit range and all ten count.
  const int expected = model.litCount() - (peak && *peak < model.litCount() ? 1 : 0);
  EXPECT_EQ(lit, expected) << "column " << model.label;
}

// Only the level, the peak, the look and the number of pills vary between the tests; the sizes and
// text settings stay fixed, so a difference between two rows comes from one of those four.
PillMeterChannelModel pills(float level, float peak, bool angular = false, int count = 16) {
  PillMeterChannelModel model;
  model.label = "L";
  model.ppmLevel = level;
  model.truePeak = peak;
  model.pillCount = count;
  model.pillWidth = 12;
  model.pillGap = 2;
  model.meterHeight = 200;
  model.fontSize = 10;
  model.showDb = true;
  model.angular = angular;
  model.labelOpacity = 0.9;
  return model;
}

TEST_F(MeterViewsTest, PillColumnDrawsItsModel) {
  struct Row {
    const char* name;
    PillMeterChannelModel model;
  };
  // The rows take in both ends of the scale, inputs that are not finite, a peak on either side of
  // the lit edge and a column of a single pill. The expectations come from the model, so this
  // checks that the drawing agrees with it, not which pills a level should light.
  const Row rows[] = {
      {"silent", pills(-60, -60)},
      {"not a number", pills(kNaN, kNaN)},
      {"full", pills(kInf, -0.5f)},
      {"peak above the lit range", pills(-30, -1.0f)},
      {"peak inside it", pills(0, -30)},
      {"angular", pills(-10, -3, true)},
      {"one pill", pills(0, -60, false, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PillMeterChannel column(row.model);
    // The column height can be fractional while widgets have whole sizes, so it is rounded up to
    // keep the last part from being cut off. The width of 16 leaves room beside the 12 wide pill
    // for the halo probe.
    column.resize(16, static_cast<int>(std::ceil(row.model.columnHeight())));
    const QImage image = rendered(column, Qt::black);
    expectPillsAsModelled(image, column, column, Qt::black);

    // The glow: a halo beside each lit pill in the rounded look only.
    if (row.model.litCount() > 0) {
      // The highest lit pill is probed one pixel left of its edge. The glow is read from the model
      // only in the rounded look; the angular one must leave the black backdrop untouched.
      const int i = row.model.litCount() - 1;
      const QRectF pill = PillMeterChannel::pillRect(row.model, QRectF(column.rect()), i);
      const QPoint beside(static_cast<int>(pill.left()) - 1, static_cast<int>(pill.center().y()));
      const QColor halo = row.model.angular ? QColor(Qt::black) : over(toQColor(*row.model.pillGlow(i)));
      EXPECT_TRUE(colorNear(image, beside, halo, 4)) << "halo of pill " << i;
    }
  }
}

TEST_F(MeterViewsTest, PillColumnTooShortGrowsPastItsHeight) {
  PillMeterChannelModel model = pills(-10, -5, false, 25);
  model.meterHeight = 40;
  PillMeterChannel column(model);
  // Pills stop shrinking at a height of 1: 25 pills take 25, the 24 gaps of 2 take 48, and 28 lie
  // outside the pills. That gives 101, well past the requested meter height of 40.
  EXPECT_EQ(column.sizeHint().height(), 28 + 25 * 1 + 24 * 2);
  const QRectF frame(0, 0, 16, column.sizeHint().height());
  // Index 0 is the lowest pill and 24 the topmost. From a top of 14 the pills and gaps take 73 and
  // end at 87, which leaves 14 of the 101 below them.
  EXPECT_DOUBLE_EQ(PillMeterChannel::pillRect(model, frame, 0).height(), 1);
  EXPECT_DOUBLE_EQ(PillMeterChannel::pillRect(model, frame, 24).top(), 12 + 2);  // below the number
}

TEST_F(MeterViewsTest, OverlayOverABrightPictureMatchesItsModel) {
  for (int channels : {2, 6, 16}) {
    for (AudioMeterContent content : kAllAudioMeterContents) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::string(toWire(content)));
      QWidget& area = picture(QSize(800, 700));
      std::vector<float> levels;
      std::vector<float> peaks;
      for (int i = 0; i < channels; ++i) {
        // With 16 channels the levels climb from -55 to -2.5 and the peaks from -40 to -2.5, so
        // the distance between level and peak narrows from 15 to nothing across the row.
        levels.push_back(-55.0f + 3.5f * static_cast<float>(i));
        peaks.push_back(-40.0f + 2.5f * static_cast<float>(i));
      }
      auto* overlay = new QELNativeAudioMetersOverlay(channels, levels, peaks, -18, -20, 0.7f, false, {}, std::nullopt,
                                                      std::nullopt, {}, content, &area);
      overlay->setGeometry(area.rect());
      const QImage image = rendered(area, kPicture);
      const bool columnsShown = content != AudioMeterContent::loudness;
      // The backdrop is not shown in this test, so isVisible would be false throughout.
      // isVisibleTo asks whether the part would appear if the overlay did.
      ASSERT_EQ(overlay->channelRow().isVisibleTo(overlay), columnsShown);
      EXPECT_EQ(overlay->loudnessBars().isVisibleTo(overlay), content != AudioMeterContent::levels);
      EXPECT_FALSE(overlay->waitingText().isVisibleTo(overlay));
      // The panel stands in the bottom-trailing corner, 12 in.
      const QRect panel = overlay->panel()->geometry();
      // QRect::right() is the last column inside the rectangle, hence the extra 1: the panel ends
      // at 787 and columns 788 to 799 make up the 12 free pixels.
      EXPECT_EQ(panel.right(), 800 - 12 - 1);
      EXPECT_EQ(panel.bottom(), 700 - 12 - 1);
      if (columnsShown) {
        ASSERT_EQ(overlay->channelRow().columns().size(), static_cast<std::size_t>(channels));
        for (const PillMeterChannel* column : overlay->channelRow().columns())
          expectPillsAsModelled(image, *column, area, std::nullopt);
      }
      // Deleting the picture also deletes the overlay inside it, so the next combination starts on
      // an empty backdrop.
      delete &area;
    }
  }
}

TEST_F(MeterViewsTest, OverlayWaitsAndScrolls) {
  QWidget& area = picture(QSize(600, 400));
  auto* overlay = new QELNativeAudioMetersOverlay(0, {}, {}, -20, -20, 1, true, {}, std::nullopt, std::nullopt, {},
                                                  AudioMeterContent::both, &area);
  overlay->setGeometry(area.rect());
  for (AudioMeterContent content : kAllAudioMeterContents) {
    // Two levels are passed along with a channel count of 0. The explicit count wins, so the
    // waiting text shows whatever the content.
    overlay->apply(0, {-10, -10}, {}, -20, -20, 1, true, {}, std::nullopt, std::nullopt, {}, content);
    EXPECT_TRUE(overlay->waitingText().isVisibleTo(overlay)) << toWire(content);
    EXPECT_FALSE(overlay->channelRow().isVisibleTo(overlay));
    EXPECT_FALSE(overlay->loudnessBars().isVisibleTo(overlay));
  }
  EXPECT_EQ(overlay->panel()->geometry().left(), 12);  // leading

  // 17 channels: a row sized for 16 that scrolls, meter height + 8 high.
  overlay->apply(std::nullopt, std::vector<float>(17, -20.0f), {}, -20, -20, 1, true, {}, std::nullopt, std::nullopt,
                 {}, AudioMeterContent::levels);
  // No count was given in this call, so the number of channels comes from the 17 levels.
  const MeterChannelRow& row = overlay->channelRow();
  EXPECT_TRUE(row.scrolls());
  EXPECT_EQ(row.width(), 284);
  EXPECT_EQ(row.height(), static_cast<int>(std::lround(overlay->currentLayout().meterHeight + 8)));
  EXPECT_EQ(row.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // The inner widget holding the columns is wider than the row, so there is something to scroll
  // to.
  EXPECT_GT(row.widget()->width(), row.width());
  // A scrolling row is announced by a double arrow as the last readout.
  EXPECT_EQ(overlay->readoutRow().readouts().back().label, "\u2194");
}

TEST_F(MeterViewsTest, SpeakerControlsHeightIsReservedAfterTheSecondPass) {
  QWidget& area = picture(QSize(700, 500));
  std::vector<audio::AudioChannelRoute> chosen;
  auto* overlay = new QELNativeAudioMetersOverlay(
      2, {-20, -20}, {-10, -10}, -20, -20, 1, false, {}, audio::AudioChannelRoute(), std::nullopt,
      [&chosen](const audio::AudioChannelRoute& route) { chosen.push_back(route); }, AudioMeterContent::both, &area);
  overlay->setGeometry(area.rect());
  overlay->apply(false, {});  // the first pass in this size
  ASSERT_NE(overlay->speakerControls(), nullptr);
  // The controls' height is not known yet, so the layout has to equal one computed with a speaker
  // height of 0.
  EXPECT_EQ(overlay->currentLayout(), overlay->model().layout(700, 500, 0));  // the first pass keeps 6
  showBackdrop();
  // The measured height is fed back into the layout only once the window is shown and its pending
  // events have run; the checks below would otherwise still see the first pass.
  QCoreApplication::processEvents();
  const double measured = overlay->speakerControls()->height();
  ASSERT_GT(measured, 0);
  EXPECT_EQ(overlay->speakerHeight(), measured);
  EXPECT_EQ(overlay->currentLayout(), overlay->model().layout(700, 500, measured));
  EXPECT_LT(overlay->currentLayout().meterHeight, overlay->model().layout(700, 500, 0).meterHeight);
  // The controls stand on the meters, the panel's bottom 12 in.
  const QRect panel = overlay->panel()->geometry();
  EXPECT_EQ(panel.bottom(), 500 - 12 - 1);
  // The controls' position is relative to their parent, so 0 puts them at its upper edge.
  EXPECT_EQ(overlay->speakerControls()->geometry().top(), 0);

  // Without a route-change action: no controls, nothing reserved.
  overlay->apply(2, {-20, -20}, {-10, -10}, -20, -20, 1, false, {}, audio::AudioChannelRoute(), std::nullopt, {},
                 AudioMeterContent::both);
  QCoreApplication::processEvents();
  EXPECT_EQ(overlay->speakerControls(), nullptr);
  EXPECT_EQ(overlay->currentLayout(), overlay->model().layout(700, 500, 0));
  // Without the action the model reserves nothing even when it is handed a real height, so an old
  // measurement cannot leave a gap.
  EXPECT_EQ(overlay->model().reservedHeight(measured), 0);
}

TEST_F(MeterViewsTest, FullViewInItsModes) {
  std::vector<float> levels;
  for (int i = 0; i < 16; ++i) levels.push_back(-50.0f + 3.0f * static_cast<float>(i));
  struct Row {
    MeterDisplayMode mode;
    AudioMeterContent content;
    QSize row;
    bool scrolls;
  };
  // An unscrolled row of 16 columns repeats every 3 + 9 pixels and drops the final gap: 12 * 16 -
  // 3 = 189. The height of 0 in those rows is not an expectation, because heights are compared
  // only where the row scrolls.
  const Row rows[] = {
      {MeterDisplayMode::compact, AudioMeterContent::both, {180, 136}, true},
      {MeterDisplayMode::compact, AudioMeterContent::levels, {189, 0}, false},
      {MeterDisplayMode::full, AudioMeterContent::levels, {(3 + 9) * 16 - 3, 0}, false},
      {MeterDisplayMode::overlay, AudioMeterContent::both, {189, 0}, false},
      {MeterDisplayMode::overlay, AudioMeterContent::levels, {189, 0}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.mode));
    int resets = 0;
    ProAudioMetersView view(16, levels, levels, -20, -22, 0.6f, row.mode, [&resets] { ++resets; }, row.content);
    view.resize(view.sizeHint());
    const MeterChannelRow& channels = view.channelRow();
    EXPECT_EQ(channels.scrolls(), row.scrolls);
    EXPECT_EQ(channels.width(), row.row.width());
    if (row.scrolls) EXPECT_EQ(channels.height(), row.row.height());
    EXPECT_EQ(view.loudnessBars().isVisibleTo(&view), row.content != AudioMeterContent::levels);
    // Columns in a scrolling row can lie outside the visible part and leave no pixels to probe, so
    // only the rows that fit are compared with their models.
    if (!row.scrolls) {
      const QImage image = rendered(view, Qt::black);
      for (const PillMeterChannel* column : channels.columns()) expectPillsAsModelled(image, *column, view, Qt::black);
    }
    EXPECT_EQ(resets, 0);  // carried, never called
    ASSERT_TRUE(view.onResetPeaks());
  }
  // Levels with no channels: no waiting text, the readouts all the same.
  ProAudioMetersView empty(0, {}, {}, -20, -20, 1, MeterDisplayMode::full, {}, AudioMeterContent::levels);
  EXPECT_FALSE(empty.waitingText().isVisibleTo(&empty));
  EXPECT_EQ(empty.readoutRow().readouts().size(), 2u);
  ProAudioMetersView waiting(0, {}, {}, -20, -20, 1, MeterDisplayMode::full, {}, AudioMeterContent::loudness);
  EXPECT_TRUE(waiting.waitingText().isVisibleTo(&waiting));
}

TEST_F(MeterViewsTest, OneClockRepaintsOnlyTheDirtyMeters) {
  std::vector<PillMeterChannel*> meters;
  std::map<QObject*, int> paints;
  // Returning false lets the paint go on to the meter, so counting does not change what is drawn.
  struct PaintCounter : QObject {
    std::map<QObject*, int>* paints;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++(*paints)[watched];
      return false;
    }
  } counter;
  counter.paints = &paints;
  backdrop().resize(400, 260);
  for (int i = 0; i < 10; ++i) {
    auto* meter = new PillMeterChannel(pills(-20, -10), &backdrop());
    meter->setGeometry(10 + 36 * i, 10, 18, 210);
    meter->installEventFilter(&counter);
    meters.push_back(meter);
  }
  // The meters exist but are not visible yet, and that alone must not start the clock.
  EXPECT_FALSE(clock_.running());
  showBackdrop();
  EXPECT_TRUE(clock_.running());
  EXPECT_EQ(timers_.pending(), 1u);  // one clock for all ten
  // Showing the window causes paints of its own; they are delivered and forgotten here so that the
  // counts below belong to the model changes.
  QCoreApplication::processEvents();
  paints.clear();

  // New inputs paint nothing by themselves; the next tick paints each once.
  for (int i : {1, 4, 7}) meters[static_cast<std::size_t>(i)]->setModel(pills(-5, -2));
  // Meter 4 changes a second time before the tick, and both changes must end in a single paint.
  meters[4]->setModel(pills(-4, -2));
  QCoreApplication::processEvents();
  EXPECT_TRUE(paints.empty());
  // Advancing the timers runs the tick, which only requests the repaints; the paint events
  // themselves are delivered by the call after it.
  timers_.advance(clock_.period());
  QCoreApplication::processEvents();
  EXPECT_EQ(paints, (std::map<QObject*, int>{{meters[1], 1}, {meters[4], 1}, {meters[7], 1}}));
  paints.clear();
  timers_.advance(clock_.period());
  QCoreApplication::processEvents();
  EXPECT_TRUE(paints.empty());  // nothing changed since

  // Hidden, the clock stops after its tick and schedules nothing more.
  backdrop().hide();
  timers_.advance(clock_.period());
  EXPECT_FALSE(clock_.running());
  EXPECT_EQ(timers_.pending(), 0u);
  // The meters belong to the backdrop and outlive the local counter, so the filters are taken off
  // before it goes out of scope.
  for (PillMeterChannel* meter : meters) meter->removeEventFilter(&counter);
}

TEST_F(MeterViewsTest, OverlayRepaintsOnTheClockNotOnEachUpdate) {
  QWidget& area = picture(QSize(800, 600));
  const std::vector<float> peaks(6, -12.0f);
  auto* overlay = new QELNativeAudioMetersOverlay(6, std::vector<float>(6, -30.0f), peaks, -20, -20, 0.5f, false, {},
                                                  std::nullopt, std::nullopt, {}, AudioMeterContent::both, &area);
  overlay->setGeometry(area.rect());
  showBackdrop();
  QCoreApplication::processEvents();
  struct PaintCounter : QObject {
    QWidget* root = nullptr;
    int paints = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
      // The filter sits on the application and sees events for objects of every kind, so the
      // widget test has to come before the cast. The overlay itself and anything below it count;
      // the picture and the backdrop do not.
      if (event->type() == QEvent::Paint && watched->isWidgetType() &&
          (watched == root || root->isAncestorOf(static_cast<QWidget*>(watched))))
        ++paints;
      return false;
    }
  } counter;
  counter.root = overlay;
  qApp->installEventFilter(&counter);
  timers_.advance(clock_.period());  // whatever the first layout left dirty
  QCoreApplication::processEvents();
  counter.paints = 0;

  // Three statistics steps of new values between ticks: no paint until the
  // tick, then the changed meters once.
  for (float level : {-25.0f, -20.0f, -15.0f})
    overlay->apply(6, std::vector<float>(6, level), peaks, level, level, 0.5f, false, {}, std::nullopt, std::nullopt,
                   {}, AudioMeterContent::both);
  QCoreApplication::processEvents();
  EXPECT_EQ(counter.paints, 0);
  timers_.advance(clock_.period());
  QCoreApplication::processEvents();
  // The number of parts that repaint depends on how the overlay is put together, so only the fact
  // that the tick painted something is checked.
  EXPECT_GT(counter.paints, 0);
  qApp->removeEventFilter(&counter);
}

TEST_F(MeterViewsTest, HairlineOutlineDarkensHalfAPixelRound) {
  QWidget& area = picture(QSize(40, 40));
  auto* panel = new QWidget(&area);
  panel->setGeometry(10, 10, 20, 20);
  // The widget takes ownership of its graphics effect, so nothing here deletes it. The arguments
  // are the half pixel offset and the 90 % opacity used in the expected edge colour below.
  panel->setGraphicsEffect(new HairlineOutlineEffect(0.5, 0.9, panel));
  auto* square = new QWidget(panel);
  square->setAutoFillBackground(true);
  QPalette palette = square->palette();
  palette.setColor(QPalette::Window, Qt::white);
  square->setPalette(palette);
  // The panel starts at 10 and the square at 5 inside it, so the square covers pixels 15 to 24 of
  // the picture in both directions. That makes 14 and 25 its direct neighbours, and 13 and 26 the
  // first pixels that must stay untouched.
  square->setGeometry(5, 5, 10, 10);
  const QImage image = rendered(area, kPicture);
  // Inside, the square; the pixel beside each edge half covered by one black
  // copy at 90 %; one further, the picture.
  EXPECT_TRUE(colorNear(image, {20, 20}, Qt::white));
  // Half coverage of a 90 % black gives an alpha of 0.45, so the picture's 235 falls to about 129.
  const QColor edge = over(QColor::fromRgbF(0, 0, 0, 0.45f), kPicture);
  for (QPoint beside : {QPoint(25, 20), QPoint(14, 20), QPoint(20, 25), QPoint(20, 14)})
    EXPECT_TRUE(colorNear(image, beside, edge, 3));
  for (QPoint clear : {QPoint(26, 20), QPoint(13, 20), QPoint(20, 26), QPoint(20, 13)})
    EXPECT_TRUE(colorNear(image, clear, kPicture));
}

TEST(MeterRepaintClockTest, PeriodFollowsTheScreenUpToSixtyHertz) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // A sixtieth of a second is 16666.67 microseconds, and duration_cast cuts off the fraction. A
  // 144 Hz screen is held to the same period, a 50 Hz one gets its own longer 20000, and a rate of
  // 0 falls back to sixty.
  EXPECT_EQ(duration_cast<microseconds>(MeterRepaintClock::periodForRefreshRate(60)).count(), 16666);
  EXPECT_EQ(duration_cast<microseconds>(MeterRepaintClock::periodForRefreshRate(144)).count(), 16666);
  EXPECT_EQ(duration_cast<microseconds>(MeterRepaintClock::periodForRefreshRate(50)).count(), 20000);
  EXPECT_EQ(duration_cast<microseconds>(MeterRepaintClock::periodForRefreshRate(0)).count(), 16666);
}

}  // namespace
}  // namespace qel::ui::meter_views_test
