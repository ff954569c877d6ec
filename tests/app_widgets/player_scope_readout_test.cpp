// The measurement readout drawn off screen from fixture snapshots: its frame
// follows the tier alone, its texts take the model's colours, the reset
// button sits where the model puts it and posts one intent per click, and
// assistive technologies read the lines' labels.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtGui/QAccessible>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <algorithm>
#include <string>

#include "app/widgets/scopes/player_scope_readout.hpp"
#include "app/widgets/scopes/scope_qt_palette.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app {
namespace {

using Tier = PlayerScopeReadoutLayout::Tier;
constexpr double kScale = 11.0 / 12.0;

// PQ with light, a range mismatch and both gamut shares: every line has
// something to draw.
PlayerScopeFeed::Snapshot fixtureFeed() {
  color::VideoScopeReadout readout;
  readout.minLumaCode = 64;
  readout.maxLumaCode = 940;
  readout.belowLegalFraction = 0.01;
  readout.aboveLegalFraction = 0.02;
  readout.rangeHint = color::VideoScopeRangeHint::signalledVideoLooksFull;
  readout.outside709Fraction = 0.125;
  readout.outsideP3Fraction = 0.02;
  readout.light = color::VideoScopeLight{203.456, 40, 1000, 80};
  color::VideoScopeFrame frame;
  frame.traceAvailable = true;
  frame.readout = readout;
  frame.signal = color::VideoScopeSignal{};
  color::ScopeSignalMode mode;
  mode.transfer = color::ScopeTransferTag::pq;
  mode.measuredRange = core::SignalRange::video;
  mode.matrix = "bt2020ncl";
  mode.primaries = "bt2020";
  mode.signalledBitDepth = 10;
  mode.signalledMaxCLL = 1000;
  return {.frame = frame, .signal = mode, .showingStill = false, .isFullRange = false};
}

// QWidget::render into an image over black: no window, no display needed.
QImage rendered(QWidget& widget) {
  QImage image(widget.size().expandedTo(QSize(1, 1)), QImage::Format_ARGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  widget.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

int failuresSoFar() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failures += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failures;
}

// Keeps the image of a case that failed since `failuresBefore` for a look.
void keepOnFailure(const QImage& image, const std::string& name, int failuresBefore) {
  if (failuresSoFar() == failuresBefore) return;
  const QString folder = QCoreApplication::applicationDirPath() + "/ui-output";
  QDir().mkpath(folder);
  const QString path = folder + "/" + QString::fromStdString(name) + ".png";
  image.save(path);
  ADD_FAILURE() << "image of the case: " << path.toStdString();
}

// The brightest grey level inside `rect`, and whether every lit pixel there
// is a neutral grey.
struct Ink {
  int brightest = 0;
  bool neutral = true;
};
Ink inkIn(const QImage& image, const QRectF& rect) {
  Ink ink;
  const QRect pixels = rect.toAlignedRect().intersected(image.rect());
  for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
    for (int x = pixels.left(); x <= pixels.right(); ++x) {
      const QRgb p = image.pixel(x, y);
      ink.brightest = std::max(ink.brightest, qGreen(p));
      if (std::abs(qRed(p) - qGreen(p)) > 2 || std::abs(qBlue(p) - qGreen(p)) > 2) ink.neutral = false;
    }
  }
  return ink;
}

class PlayerScopeReadoutTest : public ui::test::UiTest {
 protected:
  PlayerScopeReadout& readout(Tier tier, double widthUnits, PlayerScopeFeed::Snapshot feed = fixtureFeed()) {
    // Shown, though never mapped: hidden widgets read as invisible to
    // assistive technologies, and the button takes no clicks.
    if (!backdrop().isVisible()) {
      backdrop().setAttribute(Qt::WA_DontShowOnScreen, true);
      backdrop().show();
    }
    auto* view = new PlayerScopeReadout([this] { ++resets_; }, &backdrop());
    view->show();
    view->setShowsGamut(true);
    view->setFeed(feed);
    view->setReadoutLayout({widthUnits * kScale, kScale, tier});
    return *view;
  }

  int resets_ = 0;
};

TEST_F(PlayerScopeReadoutTest, EachTierKeepsItsFrameAndColoursItsTexts) {
  const int greyLight = scopeQtPalette().labelGreyLight.green();
  const int grey = scopeQtPalette().labelGrey.green();
  for (Tier tier : PlayerScopeReadoutLayout::allTiers) {
    for (double units : {316.0, 178.0, 104.0}) {
      const std::string name = "scope-readout-" + std::to_string(int(tier)) + "-" + std::to_string(int(units));
      SCOPED_TRACE(name);
      const int failuresBefore = failuresSoFar();
      PlayerScopeReadout& view = readout(tier, units);
      const QImage image = rendered(view);
      EXPECT_EQ(view.height(), std::lround(PlayerScopeReadoutLayout::heightUnits(tier) * kScale));
      EXPECT_EQ(view.width(), std::lround(units * kScale));
      const auto& lines = view.model().lines;
      for (int l = 0; l < int(lines.size()); ++l) {
        for (int i = 0; i < int(lines[l].items.size()); ++i) {
          const PlayerScopeReadoutItem& item = lines[l].items[i];
          const QRectF rect = view.itemRect(l, i);
          // Rows wider than a narrow readout are cut at its edge.
          if (item.text.empty() || rect.width() < 8 || rect.right() > view.width() + 0.5) continue;
          SCOPED_TRACE(item.text);
          const Ink ink = inkIn(image, rect);
          EXPECT_TRUE(ink.neutral);
          switch (item.colour) {
            case ScopeTextColour::white: EXPECT_GE(ink.brightest, 235); break;
            case ScopeTextColour::labelGreyLight:
              EXPECT_GE(ink.brightest, greyLight - 24);
              EXPECT_LE(ink.brightest, greyLight + 2);
              break;
            case ScopeTextColour::labelGrey:
              EXPECT_GE(ink.brightest, grey - 24);
              EXPECT_LE(ink.brightest, grey + 2);
              break;
          }
        }
      }
      keepOnFailure(image, name, failuresBefore);
    }
  }
}

TEST_F(PlayerScopeReadoutTest, TheResetButtonSitsInItsLineAndPostsOneIntentPerClick) {
  const int failuresBefore = failuresSoFar();
  PlayerScopeReadout& view = readout(Tier::full, 316);
  QAbstractButton* button = view.resetButton();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Reset HDR maximums");
  const double lineTop = (166 - 22) * kScale;
  EXPECT_EQ(button->x(), 0);
  EXPECT_NEAR(button->y() + button->height() / 2.0, lineTop + 11 * kScale, 1.0);

  // The inside border: white at 0.3 over black on the button's edge; the
  // same at 0.6 opacity while pressed.
  const QPoint edge(button->x(), button->y() + button->height() / 2);
  const QImage image = rendered(view);
  EXPECT_TRUE(ui::test::colorNear(image, edge, ui::test::over(QColor(255, 255, 255, 77)), 3));
  EXPECT_TRUE(ui::test::colorNear(image, edge - QPoint(0, button->height() / 2 + 1), Qt::black));
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(4, 4));
  const QImage pressed = rendered(view);
  EXPECT_TRUE(ui::test::colorNear(pressed, edge, ui::test::over(QColor(255, 255, 255, 46)), 3));
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(4, 4));
  keepOnFailure(image, "scope-readout-reset", failuresBefore);
  EXPECT_EQ(resets_, 1);

  // Gone with the light, and never in the smaller tiers.
  PlayerScopeFeed::Snapshot still = fixtureFeed();
  still.showingStill = true;
  view.setFeed(still);
  EXPECT_EQ(view.resetButton(), nullptr);
  EXPECT_EQ(readout(Tier::compact, 316).resetButton(), nullptr);
  EXPECT_EQ(resets_, 1);
}

TEST_F(PlayerScopeReadoutTest, AssistiveTechnologiesReadTheLines) {
  PlayerScopeReadout& view = readout(Tier::full, 178);
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&view);
  ASSERT_NE(root, nullptr);
  std::vector<std::pair<QString, bool>> lines;
  for (int i = 0; i < root->childCount(); ++i) {
    QAccessibleInterface* child = root->child(i);
    if (child->role() == QAccessible::Button) continue;
    lines.emplace_back(child->text(QAccessible::Name), bool(child->state().invisible));
  }
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0].first, "PQ, Video range, BT.2020, Rec.2020, 10-bit");
  EXPECT_EQ(lines[1].first, "Luma codes,   64 min,  940 max");
  // The short warning on screen, the whole message read.
  EXPECT_EQ(view.model().lines[3].items[0].text, "Check signal range");
  EXPECT_EQ(lines[3].first, "Tagged video range. Levels look like full range.");
  EXPECT_FALSE(lines[3].second);
  EXPECT_TRUE(lines[9].second);  // the button's line is a blank area

  // Without measurements the rows are blank and unread.
  view.setFeed({});
  std::vector<bool> hidden;
  for (int i = 0; i < root->childCount(); ++i) hidden.push_back(root->child(i)->state().invisible);
  EXPECT_EQ(hidden, (std::vector<bool>{false, true, true, false, true, true, true, true, false, true}));

  // The summary line reads its strip and its warning apart.
  PlayerScopeReadout& summary = readout(Tier::summary, 316);
  QAccessibleInterface* line = QAccessible::queryAccessibleInterface(&summary)->child(0);
  ASSERT_NE(line, nullptr);
  QStringList read;
  for (int i = 0; i < line->childCount(); ++i) {
    if (!line->child(i)->state().invisible) read << line->child(i)->text(QAccessible::Name);
  }
  EXPECT_EQ(read, (QStringList{"Luma outside legal range   3.0%", "Tagged video range. Levels look like full range."}));
}

}  // namespace
}  // namespace qel::app
