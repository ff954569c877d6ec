// The full audio meters view: sizes from its tables, scrolling and readouts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/core/meters/pro_audio_meters_model.hpp"

namespace qel::ui::pro_audio_meters_model_test {
namespace {

// Checks the values ProAudioMetersModel works out from channel count, levels, display mode and
// content: column sizes, labels, the waiting state, row width and scrolling, and the readouts. The
// tests build their models through view(), change a field where a case needs it, and compare the
// getters with table rows. Most comparisons are exact, so a changed number in the model's tables
// must be changed here too.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gives each channel a level of -20. A negative count yields an empty level list but is still
// passed on as channelCount, because only the list size is held at zero.
ProAudioMetersModel view(int channels, MeterDisplayMode mode = MeterDisplayMode::full,
                         AudioMeterContent content = AudioMeterContent::levels) {
  ProAudioMetersModel model;
  model.channelCount = channels;
  model.levels.assign(static_cast<std::size_t>(std::max(channels, 0)), -20.0f);
  model.displayMode = mode;
  model.meterContent = content;
  return model;
}

TEST(ProAudioMetersModelTest, SizesByModeAndChannelCount) {
  struct Row {
    MeterDisplayMode mode;
    int channels;
    double meterHeight;
    double pillWidth;
    double spacing;
    double gap;
    double font;
    bool numbers;
  };
  // The two rows of a mode sit on different size steps. In compact mode, going from 3 to 16
  // channels drops the meter height from 220 to 170 and the pill width from 10 to 7.
  const Row rows[] = {
      {MeterDisplayMode::full, 2, 340, 18, 8, 3, 10, true},
      {MeterDisplayMode::full, 8, 300, 12, 5, 2.5, 8, false},
      {MeterDisplayMode::compact, 3, 220, 10, 5, 2.5, 8, false},
      {MeterDisplayMode::compact, 16, 170, 7, 3, 1.5, 7, false},
      {MeterDisplayMode::overlay, 1, 260, 16, 8, 3, 10, true},
      {MeterDisplayMode::overlay, 9, 160, 7, 3, 1.5, 7, false},
  };
  for (const Row& row : rows) {
    const ProAudioMetersModel model = view(row.channels, row.mode);
    const auto columns = model.columns();
    // Must stop the test on a mismatch, since front() on an empty list is undefined.
    ASSERT_EQ(columns.size(), static_cast<std::size_t>(row.channels));
    const PillMeterChannelModel& first = columns.front();
    EXPECT_EQ(first.meterHeight, row.meterHeight) << row.channels;
    EXPECT_EQ(first.pillWidth, row.pillWidth) << row.channels;
    EXPECT_EQ(model.spacing(), row.spacing) << row.channels;
    EXPECT_EQ(first.pillGap, row.gap) << row.channels;
    EXPECT_EQ(first.fontSize, row.font) << row.channels;
    EXPECT_EQ(first.showDb, row.numbers) << row.channels;
    EXPECT_EQ(first.pillCount, 25);
    EXPECT_EQ(first.labelOpacity, 0.5);
  }
}

TEST(ProAudioMetersModelTest, Labels) {
  EXPECT_EQ(view(1).columns()[0].label, "L");  // the overlay says "1"
  const auto stereo = view(2).columns();
  EXPECT_EQ(stereo[1].label, "R");
  // The third column is labelled with its one-based position, so index 2 reads "3".
  const auto three = view(3).columns();
  EXPECT_EQ(three[2].label, "3");
}

TEST(ProAudioMetersModelTest, WaitingAndScrolling) {
  // The levels mode draws its row with whatever columns there are.
  ProAudioMetersModel empty = view(0);
  EXPECT_FALSE(empty.showsWaiting());
  EXPECT_TRUE(empty.showsChannels());
  EXPECT_TRUE(empty.columns().empty());
  // The levels mode still gives its two readouts when there are no channels.
  ASSERT_EQ(empty.readouts().size(), 2u);
  for (AudioMeterContent content : {AudioMeterContent::loudness, AudioMeterContent::both}) {
    EXPECT_TRUE(view(0, MeterDisplayMode::full, content).showsWaiting());
    // A channel count alone is not enough: two channels are declared here, but with the level list
    // emptied the view still waits.
    ProAudioMetersModel noLevels = view(2, MeterDisplayMode::full, content);
    noLevels.levels.clear();
    EXPECT_TRUE(noLevels.showsWaiting());
  }
  EXPECT_EQ(view(0, MeterDisplayMode::overlay, AudioMeterContent::both).waitingFont().pixelSize, 14);
  EXPECT_EQ(view(0, MeterDisplayMode::compact, AudioMeterContent::both).waitingFont().pixelSize, 10);

  struct Row {
    int channels;
    MeterDisplayMode mode;
    AudioMeterContent content;
    double width;
    bool scrolls;
  };
  // Width is count × pill plus the gaps between: 16 × 9 + 15 × 3 = 189, and 8 × 10 + 7 × 5 = 115.
  // Compact mode scrolls when that exceeds its limit of 180 and the content is not levels alone,
  // which is why the second row has the same width but stays put.
  const Row rows[] = {
      {16, MeterDisplayMode::compact, AudioMeterContent::both, 189, true},  // 7-point pills count as 9
      {16, MeterDisplayMode::compact, AudioMeterContent::levels, 189, false},
      {8, MeterDisplayMode::compact, AudioMeterContent::both, 115, false},
      {16, MeterDisplayMode::overlay, AudioMeterContent::both, 189, false},  // its limit is 280
  };
  for (const Row& row : rows) {
    const ProAudioMetersModel model = view(row.channels, row.mode, row.content);
    EXPECT_EQ(model.rowWidth(), row.width) << row.channels;
    EXPECT_EQ(model.scrolls(), row.scrolls) << row.channels;
  }
  const ProAudioMetersModel scrolling = view(16, MeterDisplayMode::compact, AudioMeterContent::both);
  EXPECT_EQ(scrolling.scrollLimit(), 180);
  EXPECT_EQ(scrolling.columnHeight() + ProAudioMetersMetrics::scrollExtraHeight, 136);
}

TEST(ProAudioMetersModelTest, Readouts) {
  struct LoudnessRow {
    float lufs;
    const char* text;
    SrgbColor color;
  };
  // The rows fix the steps on both sides. NaN, minus infinity and -100 all read "-inf"; -50.0
  // keeps its number but loses its colour, while -49.9 is already green. Plus infinity is kept as
  // a reading and falls in the red step.
  const LoudnessRow loudness[] = {
      {kNaN, "-inf", srgbWhite(0.35)},
      {-kInf, "-inf", srgbWhite(0.35)},
      {-100.0f, "-inf", srgbWhite(0.35)},
      {kInf, "inf", DesktopStatusColors::standardRed},
      {-13.9f, "-13.9", DesktopStatusColors::standardRed},
      {-20.0f, "-20.0", DesktopStatusColors::standardYellow},
      {-49.9f, "-49.9", kMeterGreen},
      {-50.0f, "-50.0", srgbWhite(0.35)},
  };
  for (const LoudnessRow& row : loudness) {
    ProAudioMetersModel model = view(1);
    model.lufsS = row.lufs;
    const auto readouts = model.readouts();
    ASSERT_EQ(readouts.size(), 2u);  // mono: no phase
    // Index 1 is S, so without a phase readout the pair starts at index 0.
    EXPECT_EQ(readouts[1].label, "S");
    EXPECT_EQ(readouts[1].value, row.text) << row.lufs;
    EXPECT_EQ(readouts[1].valueColor, row.color) << row.lufs;
  }

  struct PhaseRow {
    float phase;
    const char* text;
    SrgbColor color;
  };
  // Both steps are strict: 0.5 is still yellow and 0.51 green, and 0.0 is red, so yellow needs a
  // value above zero.
  const PhaseRow phases[] = {
      {0.5f, "0.50", DesktopStatusColors::standardYellow},
      {0.51f, "0.51", kMeterGreen},
      {0.0f, "0.00", DesktopStatusColors::standardRed},
      {-1.3f, "-1.30", DesktopStatusColors::standardRed},  // unclamped
  };
  for (const PhaseRow& row : phases) {
    ProAudioMetersModel model = view(2, MeterDisplayMode::full, AudioMeterContent::both);
    model.phaseCorrelation = row.phase;
    const auto readouts = model.readouts();
    ASSERT_EQ(readouts.size(), 1u);  // no M and S outside the levels mode
    EXPECT_EQ(readouts[0].label, "PH");
    EXPECT_EQ(readouts[0].value, row.text);
    EXPECT_EQ(readouts[0].valueColor, row.color) << row.phase;
  }
}

}  // namespace
}  // namespace qel::ui::pro_audio_meters_model_test
