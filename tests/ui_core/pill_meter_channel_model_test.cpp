// One pill meter column: lit pills, the peak mark, colours, sizes and texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/core/meters/pill_meter_channel_model.hpp"

namespace qel::ui::pill_meter_channel_model_test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const SrgbColor kRed = DesktopStatusColors::standardRed;
const SrgbColor kYellow = DesktopStatusColors::standardYellow;

PillMeterChannelModel column(float level, float peak = -60, int pills = 16) {
  PillMeterChannelModel model;
  model.label = "L";
  model.ppmLevel = level;
  model.truePeak = peak;
  model.pillCount = pills;
  model.pillWidth = 14;
  model.pillGap = 2;
  model.meterHeight = 200;
  model.fontSize = 10;
  model.showDb = true;
  model.labelOpacity = 0.9;
  return model;
}

void expectColorNear(const SrgbColor& actual, const SrgbColor& expected, const char* what) {
  EXPECT_NEAR(actual.red, expected.red, 1e-5) << what;
  EXPECT_NEAR(actual.green, expected.green, 1e-5) << what;
  EXPECT_NEAR(actual.blue, expected.blue, 1e-5) << what;
  EXPECT_NEAR(actual.opacity, expected.opacity, 1e-5) << what;
}

TEST(PillMeterChannelModelTest, LevelLightsPillsAndWritesTheNumber) {
  struct Row {
    float level;
    int pills;
    int lit;
    const char* text;
    SrgbColor color;
  };
  const Row rows[] = {
      {-60.0f, 16, 0, "--", srgbWhite(0.4)},  // the bottom lights nothing and shows no number
      {-kInf, 16, 0, "--", srgbWhite(0.4)},
      {kNaN, 16, 0, "--", srgbWhite(0.4)},
      {3.0f, 16, 16, "3", kRed},
      {kInf, 16, 16, "inf", kRed},
      {-20.0f, 25, 16, "-20", kMeterGreen},  // 40 / 63 * 25 = 15.87
      {-2.9f, 16, 15, "-3", kRed},
      {-11.0f, 16, 12, "-11", kYellow},
      {-50.0f, 16, 3, "-50", srgbWhite(0.4)},
  };
  for (const Row& row : rows) {
    const PillMeterChannelModel model = column(row.level, -60, row.pills);
    EXPECT_EQ(model.litCount(), row.lit) << row.level;
    EXPECT_EQ(model.levelText(), row.text) << row.level;
    EXPECT_EQ(model.levelColor(), row.color) << row.level;
  }
}

TEST(PillMeterChannelModelTest, PeakMarkAndGlow) {
  // No mark at or below the scale's bottom, nor for a peak that is not a number.
  for (float peak : {-60.0f, -kInf, kNaN}) EXPECT_EQ(column(-30, peak).peakIndex(), std::nullopt) << peak;

  // Above -1 dBTP the mark is red, at or below it white at 90 %.
  const PillMeterChannelModel hot = column(-30, -0.5f);
  ASSERT_EQ(hot.peakIndex(), 14);
  EXPECT_EQ(hot.pillFill(14), kRed);
  EXPECT_EQ(column(-30, -1.0f).pillFill(14), srgbWhite(0.9));

  // Above the lit range: the mark and no glow; unlit pills are white at 6 %.
  const PillMeterChannelModel above = column(-30, -1.0f);
  const int lit = above.litCount();
  ASSERT_LT(lit, 14);
  EXPECT_EQ(above.pillGlow(14), std::nullopt);
  EXPECT_EQ(above.pillFill(lit), srgbWhite(0.06));
  EXPECT_EQ(above.pillFill(lit - 1), above.pillColor(lit - 1));
  EXPECT_EQ(above.pillGlow(lit - 1), above.pillColor(lit - 1).withOpacity(0.35));

  // Inside it: the mark's colour, and the glow of the ramp kept.
  const PillMeterChannelModel inside = column(0, -30);
  const int mark = *inside.peakIndex();
  ASSERT_LT(mark, inside.litCount());
  EXPECT_EQ(inside.pillFill(mark), srgbWhite(0.9));
  EXPECT_EQ(inside.pillGlow(mark), inside.pillColor(mark).withOpacity(0.35));
}

TEST(PillMeterChannelModelTest, AngularLookAndLabel) {
  PillMeterChannelModel model = column(0);
  EXPECT_DOUBLE_EQ(model.pillCornerRadius(), model.pillHeight() / 2);
  EXPECT_EQ(model.labelColor(), srgbWhite(0.9));
  model.angular = true;
  model.labelOpacity = 0.2;
  EXPECT_DOUBLE_EQ(model.pillCornerRadius(), 0);
  EXPECT_EQ(model.labelColor(), srgbWhite(0.75));
  for (int i = 0; i < model.pillCount; ++i) EXPECT_EQ(model.pillGlow(i), std::nullopt) << i;
}

TEST(PillMeterChannelModelTest, PillHeights) {
  struct Row {
    int pills;
    double meterHeight;
    bool showDb;
    double height;
  };
  const Row rows[] = {
      {16, 200, true, (200 - 28 - 30) / 16.0},  // the number and the label take 2 * 12 + 4
      {16, 200, false, (200 - 14 - 30) / 16.0},
      {25, 40, true, 1},     // too small: 1-point pills, the column grows past its height
      {16, kNaN, true, 1},   // a height that is not a number draws the minimum
      {0, 200, true, 0},     // no pills: nothing to size, nothing divided by zero
      {-3, 200, true, 0},
  };
  for (const Row& row : rows) {
    PillMeterChannelModel model = column(0, -60, row.pills);
    model.meterHeight = row.meterHeight;
    model.showDb = row.showDb;
    EXPECT_DOUBLE_EQ(model.pillHeight(), row.height) << row.pills << " pills in " << row.meterHeight;
  }
  PillMeterChannelModel small = column(0, -60, 25);
  small.meterHeight = 40;
  EXPECT_DOUBLE_EQ(small.columnHeight(), 28 + 25 * 1 + 24 * 2);
}

TEST(PillMeterChannelModelTest, RampColours) {
  struct Row {
    float position;
    SrgbColor color;
  };
  const Row rows[] = {
      {-60.0f, {0.1, 0.55, 0.15, 1}},
      {-18.0f, {0.65, 0.72, 0.05, 1}},
      {-9.0f, {0.85, 0.55, 0.05, 1}},
      {std::nextafter(-3.0f, -60.0f), {0.9, 0.2, 0.05, 1}},
      {-3.0f, {0.9, 0.15, 0.05, 1}},
      {3.0f, {1.0, 0.0, 0.05, 1}},
      {-80.0f, {0.1, 0.55, 0.15, 1}},  // below the scale: the bottom colour
      {kNaN, {0.1, 0.55, 0.15, 1}},
  };
  for (const Row& row : rows) expectColorNear(meterRampColor(row.position), row.color, "ramp");

  // Pills spread the ramp from bottom to top; one pill has no position and
  // takes the bottom colour.
  const PillMeterChannelModel model = column(0, -60, 22);
  expectColorNear(model.pillColor(0), {0.1, 0.55, 0.15, 1}, "bottom pill");
  expectColorNear(model.pillColor(21), {1.0, 0.0, 0.05, 1}, "top pill");
  expectColorNear(column(0, -60, 1).pillColor(0), {0.1, 0.55, 0.15, 1}, "single pill");
}

}  // namespace
}  // namespace qel::ui::pill_meter_channel_model_test
