// The meter pill scale and the meter overlay layout.
#include <gtest/gtest.h>

#include <limits>

#include "ui/core/meters/meter_scale.hpp"

namespace qel::ui {
namespace {

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();
constexpr double kMeterInf = std::numeric_limits<double>::infinity();
constexpr double kMeterNaN = std::numeric_limits<double>::quiet_NaN();

// A container of `width` by `height` with nothing to keep clear of.
NativeAudioMetersInput container(double width, double height, int channels = 2,
                                 AudioMeterContent content = AudioMeterContent::levels) {
  NativeAudioMetersInput input;
  input.channelCount = channels;
  input.content = content;
  input.containerWidth = width;
  input.containerHeight = height;
  return input;
}

template <class Change>
NativeAudioMetersInput with(NativeAudioMetersInput input, Change change) {
  change(input);
  return input;
}

TEST(MeterScaleTest, PillsLitAndPeakPillByLevel) {
  struct Row {
    int count;
    float level;
    int lit;
    std::optional<int> peak;
  };
  const Row rows[] = {
      {16, -60.0f, 0, std::nullopt},  // the bottom of the scale lights nothing
      {16, -59.9f, 0, 0},             // just above it: the bottom pill is the peak
      {16, -61.0f, 0, std::nullopt},
      {16, 3.0f, 16, 15},
      {16, 12.0f, 16, 15},  // above +3 counts as +3
      {16, kInfF, 16, 15},
      {16, -kInfF, 0, std::nullopt},
      {16, kNaNF, 0, std::nullopt},
      {0, 0.0f, 0, std::nullopt},
      {-4, 0.0f, 0, std::nullopt},
      {25, -28.5f, 13, 12},  // n = 0.5: 12.5 and 12 round away from zero
      {8, -18.0f, 5, 5},
      {1, 0.0f, 1, 0},
      {std::numeric_limits<int>::max(), 3.0f, std::numeric_limits<int>::max(), std::numeric_limits<int>::max() - 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.count << " pills at " << row.level);
    EXPECT_EQ(meterLitPillCount(row.count, row.level), row.lit);
    EXPECT_EQ(meterPillIndex(row.count, row.level), row.peak);
  }
}

NativeAudioMetersLayout layoutOf(AudioMeterContent content, double height, int channels = 2) {
  return NativeAudioMetersLayout::make(container(800, height, channels, content));
}

TEST(MeterScaleTest, ColumnsAndPanelWidthByChannelCount) {
  const auto two = layoutOf(AudioMeterContent::levels, 300, 2);
  EXPECT_EQ(two.columnWidth, 18);
  EXPECT_EQ(two.columnGap, 12);
  EXPECT_EQ(two.panelWidth, 176);  // 48 of columns, widened to the minimum
  EXPECT_FALSE(two.overflows);

  // Twenty channels: 16 visible columns of 14 with gaps of 4.
  const auto twenty = layoutOf(AudioMeterContent::levels, 300, 20);
  EXPECT_EQ(twenty.columnWidth, 14);
  EXPECT_EQ(twenty.columnGap, 4);
  EXPECT_EQ(twenty.panelWidth, 284);
  EXPECT_TRUE(twenty.overflows);  // all twenty need 356
  EXPECT_FALSE(layoutOf(AudioMeterContent::loudness, 300, 20).overflows);

  const auto narrow = NativeAudioMetersLayout::make(container(100, 300));
  EXPECT_EQ(narrow.panelWidth, 76);
  EXPECT_FALSE(narrow.fits);
  EXPECT_EQ(NativeAudioMetersLayout::make(container(800, 300, -3)).channelCount, 0);
}

TEST(MeterScaleTest, HeightsPillsAndFitByContentAndContainerHeight) {
  struct Row {
    AudioMeterContent content;
    double height;
    double meterHeight;
    int pills;
    double panelHeight;
    bool fits;
  };
  using enum AudioMeterContent;
  const Row rows[] = {
      // 300 high: Ah 276, 0.4 Ah = 110.4 < 116, so B = 116.
      {levels, 300, 116, 16, 148, true},
      {both, 300, 74, 16, 148, true},
      {loudness, 300, 0, 0, 36, true},
      // Ah 500: B = min(200, 468, 216) = 200.
      {levels, 524, 200, 25, 232, true},
      {both, 524, 158, 25, 232, true},
      // Ah 400: B = 160; levels 25 pills, both 118 -> 16.
      {levels, 424, 160, 25, 192, true},
      {both, 424, 118, 16, 192, true},
      // Ah 140: B = 108; both 66 -> 8 pills.
      {both, 164, 66, 8, 140, true},
      // Fit thresholds: loudness 36, levels 110, both 124.
      {loudness, 60, 0, 0, 36, true},
      {loudness, 59, 0, 0, 36, false},
      {levels, 134, 78, 16, 110, true},
      {levels, 133, 77, 16, 109, false},
      {both, 148, 50, 8, 124, true},
      {both, 147, 49, 8, 123, false},
      // Nothing left: heights never go below 0.
      {both, 10, 0, 8, 74, false},
      {levels, 10, 0, 16, 32, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << toWire(row.content) << " in " << row.height);
    const auto layout = layoutOf(row.content, row.height);
    EXPECT_DOUBLE_EQ(layout.meterHeight, row.meterHeight);
    EXPECT_EQ(layout.pillCount, row.pills);
    EXPECT_DOUBLE_EQ(layout.panelHeight, row.panelHeight);
    EXPECT_EQ(layout.fits, row.fits);
  }
}

TEST(MeterScaleTest, StatisticsAndSpeakerReserves) {
  // Leading: the statistics height is always kept free.
  const auto leading = with(container(800, 424), [](auto& in) {
    in.leading = true;
    in.statsHeight = 100;
  });
  EXPECT_DOUBLE_EQ(NativeAudioMetersLayout::make(leading).meterHeight, 120);  // Ah 300: B = min(120, 268, 216)
  // Trailing: only when panel, gap and statistics do not fit side by side.
  auto trailing = with(container(800, 424), [](auto& in) {
    in.statsWidth = 600;
    in.statsHeight = 100;
  });
  EXPECT_DOUBLE_EQ(NativeAudioMetersLayout::make(trailing).meterHeight, 160);
  trailing.statsWidth = 700;
  EXPECT_DOUBLE_EQ(NativeAudioMetersLayout::make(trailing).meterHeight, 120);
  // The speaker controls' reserve.
  const auto speaker = with(container(800, 424), [](auto& in) { in.speakerReserve = 100; });
  EXPECT_DOUBLE_EQ(NativeAudioMetersLayout::make(speaker).meterHeight, 120);
}

TEST(MeterScaleTest, NonFiniteLengthsCountAsNothing) {
  const NativeAudioMetersLayout unreserved = layoutOf(AudioMeterContent::levels, 300);
  NativeAudioMetersLayout noWidth = unreserved;
  noWidth.panelWidth = 0;
  noWidth.overflows = true;
  noWidth.fits = false;
  NativeAudioMetersLayout noHeight = unreserved;
  noHeight.meterHeight = 0;
  noHeight.panelHeight = 32;
  noHeight.fits = false;
  NativeAudioMetersLayout nothing = noHeight;
  nothing.panelWidth = 0;
  nothing.overflows = true;
  struct Row {
    const char* name;
    NativeAudioMetersInput input;
    NativeAudioMetersLayout expected;
  };
  const Row rows[] = {
      {"width NaN", container(kMeterNaN, 300), noWidth},
      {"width infinite", container(kMeterInf, 300), noWidth},
      {"height NaN", container(800, kMeterNaN), noHeight},
      {"height infinite", container(800, kMeterInf), noHeight},
      {"statistics height NaN",
       with(container(800, 300),
            [](auto& in) {
              in.leading = true;
              in.statsHeight = kMeterNaN;
            }),
       unreserved},
      {"statistics width NaN",
       with(container(800, 300),
            [](auto& in) {
              in.statsWidth = kMeterNaN;
              in.statsHeight = 50;
            }),
       unreserved},
      // A reserve that is not a finite length, or negative, keeps nothing free
      // (a NaN would otherwise make every height NaN and the pill count 25).
      {"speaker reserve NaN", with(container(800, 300), [](auto& in) { in.speakerReserve = kMeterNaN; }), unreserved},
      {"speaker reserve infinite", with(container(800, 300), [](auto& in) { in.speakerReserve = kMeterInf; }),
       unreserved},
      {"speaker reserve negative", with(container(800, 300), [](auto& in) { in.speakerReserve = -500; }), unreserved},
      {"everything NaN",
       with(container(kMeterNaN, kMeterNaN),
            [](auto& in) {
              in.statsWidth = kMeterNaN;
              in.statsHeight = kMeterNaN;
              in.speakerReserve = kMeterNaN;
            }),
       nothing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NativeAudioMetersLayout::make(row.input), row.expected);
  }
}

TEST(MeterScaleTest, ContentRawValues) {
  EXPECT_EQ(toWire(AudioMeterContent::levels), "levels");
  EXPECT_EQ(toWire(AudioMeterContent::loudness), "loudness");
  EXPECT_EQ(toWire(AudioMeterContent::both), "both");
  EXPECT_EQ(audioMeterContentFromWire("both"), AudioMeterContent::both);
  EXPECT_EQ(audioMeterContentFromWire("Both"), std::nullopt);
}

}  // namespace
}  // namespace qel::ui
