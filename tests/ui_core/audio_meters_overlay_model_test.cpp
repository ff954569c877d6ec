// What the audio meters over the picture show for the values passed in.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/core/meters/audio_meters_overlay_model.hpp"

namespace qel::ui::audio_meters_overlay_model_test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds the model the tests start from before changing the fields they are about. A negative
// count is raised to 0 before the cast, since −1 as std::size_t would ask for an enormous array.
AudioMetersOverlayModel meters(int channels, AudioMeterContent content = AudioMeterContent::levels) {
  AudioMetersOverlayModel model;
  model.channelCount = channels;
  model.levels.assign(static_cast<std::size_t>(std::max(channels, 0)), -20.0f);
  model.truePeaks.assign(static_cast<std::size_t>(std::max(channels, 0)), -10.0f);
  model.lufsM = -23;
  model.lufsS = -24;
  model.phaseCorrelation = 0.5f;
  model.meterContent = content;
  return model;
}

std::vector<std::string> labels(const std::vector<MeterReadout>& readouts) {
  std::vector<std::string> result;
  for (const MeterReadout& readout : readouts) result.push_back(readout.label);
  return result;
}

// Two different gaps lead to waiting: a channel count of 0, and a count of 2 with no levels to
// show. A missing count alone does not, because the two levels supply it.
TEST(AudioMetersOverlayModelTest, WaitsWithoutChannelsOrLevelsInEveryMode) {
  for (AudioMeterContent content : kAllAudioMeterContents) {
    AudioMetersOverlayModel none = meters(0, content);
    AudioMetersOverlayModel empty = meters(2, content);
    empty.levels.clear();
    AudioMetersOverlayModel absent = meters(2, content);
    absent.channelCount.reset();  // counted from the levels
    for (const AudioMetersOverlayModel* model : {&none, &empty}) {
      EXPECT_TRUE(model->showsWaiting()) << toWire(content);
      EXPECT_FALSE(model->showsChannels()) << toWire(content);
      EXPECT_FALSE(model->showsLoudnessBars()) << toWire(content);
    }
    EXPECT_EQ(absent.channels(), 2);
    EXPECT_FALSE(absent.showsWaiting());
    // Loudness bars belong to the loudness and both modes; the levels mode gives the same figures
    // as text readouts instead.
    EXPECT_EQ(absent.showsLoudnessBars(), content != AudioMeterContent::levels) << toWire(content);
  }
}

// One and two channels get wide columns with dB figures; from three on the columns narrow and the
// figures go. Only a pair is labelled L and R, other counts are numbered from 1.
TEST(AudioMetersOverlayModelTest, ColumnsByChannelCount) {
  struct Row {
    int channels;
    std::vector<std::string> labels;
    double width;
    double gap;
    bool showDb;
  };
  const Row rows[] = {
      {1, {"1"}, 18, 3, true},
      {2, {"L", "R"}, 18, 3, true},
      {3, {"1", "2", "3"}, 14, 2, false},
  };
  for (const Row& row : rows) {
    const AudioMetersOverlayModel model = meters(row.channels);
    // This size yields the full 25 pills, which the wider gap of 3 depends on.
    const auto layout = model.layout(800, 800, 0);
    ASSERT_EQ(layout.pillCount, 25);
    const auto columns = model.columns(layout);
    // Fatal on a mismatch, because the loop below indexes the expected labels by column.
    ASSERT_EQ(columns.size(), row.labels.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const PillMeterChannelModel& channel = columns[i].channel;
      EXPECT_EQ(channel.label, row.labels[i]);
      EXPECT_EQ(columns[i].width, row.width);
      // The pill is 4 points narrower than its column: 18 gives 14, and 14 gives 10.
      EXPECT_EQ(channel.pillWidth, row.width - 4);
      EXPECT_EQ(channel.pillGap, row.gap);
      EXPECT_EQ(channel.showDb, row.showDb);
      EXPECT_EQ(channel.meterHeight, layout.meterHeight);
      EXPECT_EQ(channel.labelOpacity, 0.9);
      EXPECT_FALSE(channel.angular);
      EXPECT_EQ(columns[i].accessibilityLabel, "Audio channel " + std::to_string(i + 1));
    }
  }
  // Fewer than 25 pills keep the gap of 2 even for two channels.
  const AudioMetersOverlayModel small = meters(2);
  const auto smallLayout = small.layout(400, 300, 0);
  ASSERT_EQ(smallLayout.pillCount, 16);
  EXPECT_EQ(small.columns(smallLayout)[0].channel.pillGap, 2);
}

// Past 16 channels the panel stops growing and scrolls. Its width stays 16 × 14 + 15 × 4 = 284
// points, while 17 columns would need 17 × 14 + 16 × 4 = 302.
TEST(AudioMetersOverlayModelTest, ManyChannelsScrollWithAHint) {
  const AudioMetersOverlayModel model = meters(17);
  const auto layout = model.layout(800, 400, 0);
  EXPECT_EQ(layout.panelWidth, 16 * 14 + 15 * 4);  // sized for 16
  EXPECT_TRUE(layout.overflows);
  // All 17 columns are still built, since the ones out of sight are reached by scrolling.
  EXPECT_EQ(model.columns(layout).size(), 17u);
  const auto readouts = model.readouts(layout);
  // The scroll hint comes after the phase, so code that takes the last readout as the phase holds
  // only while nothing overflows.
  EXPECT_EQ(labels(readouts), (std::vector<std::string>{"M", "S", "PH", "\u2194"}));
  EXPECT_EQ(readouts.back().accessibilityLabel, "Scroll for more audio channels");
  EXPECT_EQ(readouts.back().value, "");

  // 16 columns fit from 284 points of width inside the inset.
  EXPECT_FALSE(meters(16).layout(24 + 284, 400, 0).overflows);
  EXPECT_TRUE(meters(16).layout(24 + 283, 400, 0).overflows);

  // A wild count builds a bounded number of columns.
  AudioMetersOverlayModel huge = meters(0);
  // 1 << 30 is over a billion channels, so the cap has to apply before columns are built and not
  // afterwards.
  huge.channelCount = 1 << 30;
  huge.levels = {-20.0f};
  EXPECT_EQ(huge.columns(huge.layout(800, 400, 0)).size(), static_cast<std::size_t>(kMaxMeterColumns));
}

// Four channels meet three levels and one peak, which separates an entry that holds no usable
// number from an entry that is absent. The first reads as a dash, the second as "No audio".
TEST(AudioMetersOverlayModelTest, MissingOrOddLevelsAndPeaks) {
  AudioMetersOverlayModel model = meters(4);
  model.levels = {-12.34f, kNaN, -kInf};
  model.truePeaks = {kInf};
  const auto columns = model.columns(model.layout(800, 400, 0));
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_EQ(columns[0].accessibilityValue, "-12.3 dBFS");
  EXPECT_EQ(columns[1].accessibilityValue, "\u2014 dBFS");
  EXPECT_EQ(columns[2].accessibilityValue, "\u2014 dBFS");
  EXPECT_EQ(columns[3].accessibilityValue, "No audio");
  // An absent level falls to the −60 floor, which lights no pill.
  EXPECT_EQ(columns[3].channel.ppmLevel, -60.0f);
  EXPECT_EQ(columns[3].channel.litCount(), 0);
  // The peak array ends after its first entry, so this column's peak takes the floor too.
  EXPECT_EQ(columns[1].channel.truePeak, -60.0f);
  // An infinite peak lands on the topmost pill, keeping the index inside the column.
  EXPECT_EQ(columns[0].channel.peakIndex(), columns[0].channel.pillCount - 1);
  // Longer arrays than channels: the extra entries are not metered.
  model.levels.assign(10, 0.0f);
  EXPECT_EQ(model.columns(model.layout(800, 400, 0)).size(), 4u);
}

// −70 is already the unavailable end of the scale and not a quiet reading. −35 fills (−35 + 70) /
// 70 = 0.5 of the bar, and 2.0 fills it completely while its text keeps the real value.
TEST(AudioMetersOverlayModelTest, LoudnessBars) {
  struct Row {
    float lufs;
    const char* text;
    double fill;
    const char* accessibility;
  };
  const Row rows[] = {
      {-70.0f, "\u2014 LUFS", 0, "Unavailable"},
      {-kInf, "\u2014 LUFS", 0, "Unavailable"},
      {kNaN, "\u2014 LUFS", 0, "Unavailable"},
      {2.0f, "2.0 LUFS", 1, "2.0 LUFS"},
      {-35.0f, "-35.0 LUFS", 0.5, "-35.0 LUFS"},
  };
  for (const Row& row : rows) {
    const LoudnessBarRow bar = momentaryLoudnessRow(row.lufs);
    EXPECT_EQ(bar.text, row.text) << row.lufs;
    EXPECT_DOUBLE_EQ(bar.fill, row.fill) << row.lufs;
    EXPECT_EQ(bar.accessibilityValue, row.accessibility) << row.lufs;
  }
  // The first value is the momentary loudness and the second the short-term one, and the rows keep
  // that order.
  const auto rowsOfBars = LoudnessMeterBarsModel{-20, -30}.rows();
  EXPECT_EQ(rowsOfBars[0].accessibilityLabel, "Momentary loudness, 400 milliseconds");
  EXPECT_EQ(rowsOfBars[1].letter, "S");
  EXPECT_EQ(rowsOfBars[1].accessibilityLabel, "Short-term loudness, 3 seconds");
}

// The red limit is exclusive: −14.0 is still yellow and −13.9 is red. Readings that are not
// finite, or as low as −100, show a dash in dimmed white, so positive infinity does not turn red.
TEST(AudioMetersOverlayModelTest, LoudnessReadouts) {
  struct Row {
    float lufs;
    const char* text;
    SrgbColor color;
  };
  const Row rows[] = {
      {-13.9f, "-13.9", DesktopStatusColors::standardRed},
      {-14.0f, "-14.0", DesktopStatusColors::standardYellow},
      {-23.0f, "-23.0", kMeterGreen},
      {-100.0f, "\u2014", srgbWhite(0.75)},
      {kNaN, "\u2014", srgbWhite(0.75)},
      {kInf, "\u2014", srgbWhite(0.75)},
  };
  for (const Row& row : rows) {
    AudioMetersOverlayModel model = meters(2);
    model.lufsM = row.lufs;
    const auto readouts = model.readouts(model.layout(800, 400, 0));
    ASSERT_EQ(labels(readouts), (std::vector<std::string>{"M", "S", "PH"}));
    EXPECT_EQ(readouts[0].value, row.text) << row.lufs;
    EXPECT_EQ(readouts[0].valueColor, row.color) << row.lufs;
    EXPECT_EQ(readouts[0].accessibilityLabel, "Momentary loudness");
    // Here the spoken value keeps the dash and the unit, whereas the loudness bars say
    // "Unavailable".
    EXPECT_EQ(readouts[0].accessibilityValue, std::string(row.text) + " LUFS");
  }
  // Outside the levels mode only the phase is read out.
  const AudioMetersOverlayModel both = meters(2, AudioMeterContent::both);
  EXPECT_EQ(labels(both.readouts(both.layout(800, 400, 0))), (std::vector<std::string>{"PH"}));
}

// The figure appears once either of the first two channels has a level above −60, and then always
// carries a sign and two decimals. A phase that is not a number shows the dash whatever the levels
// are.
TEST(AudioMetersOverlayModelTest, PhaseCorrelation) {
  struct Row {
    std::vector<float> levels;
    float phase;
    const char* text;
  };
  const Row rows[] = {
      {{-60, -60}, 0.5f, "\u2014"},  // both first channels silent
      {{-20, -20}, -1.3f, "-1.00"},  // clamped, the sign always written
      {{-20, -20}, 0.25f, "+0.25"},
      {{-60, -20}, 1.0f, "+1.00"},   // the second channel is enough
      {{kNaN, -kInf}, 1.0f, "\u2014"},
      {{-20, -20}, kNaN, "\u2014"},
      {{-20}, 0.5f, "+0.50"},        // a short array: the first level alone
  };
  for (const Row& row : rows) {
    AudioMetersOverlayModel model = meters(2);
    model.levels = row.levels;
    model.phaseCorrelation = row.phase;
    EXPECT_EQ(model.phaseCorrelationText(), row.text) << row.phase;
    const auto readouts = model.readouts(model.layout(800, 400, 0));
    // The phase is the last readout here because two channels do not overflow at this width. Its
    // value is part of the label itself.
    EXPECT_EQ(readouts.back().accessibilityLabel, std::string("Phase correlation ") + row.text);
  }
  // Mono shows no phase readout at all.
  const AudioMetersOverlayModel mono = meters(1);
  EXPECT_EQ(labels(mono.readouts(mono.layout(800, 400, 0))), (std::vector<std::string>{"M", "S"}));
}

TEST(AudioMetersOverlayModelTest, VisibilityAndPlacement) {
  struct Row {
    AudioMeterContent content;
    double width;
    double height;
    bool fits;
  };
  // The rows bracket each limit by one point. Taking the 24 points of inset from the smallest
  // heights leaves 36 for loudness, 110 for levels and 124 for both.
  const Row rows[] = {
      {AudioMeterContent::loudness, 200, 60, true},  // 176 wide, 36 high inside the inset
      {AudioMeterContent::loudness, 199, 60, false},
      {AudioMeterContent::loudness, 200, 59, false},
      {AudioMeterContent::levels, 200, 134, true},
      {AudioMeterContent::levels, 200, 133, false},
      {AudioMeterContent::both, 200, 148, true},
      {AudioMeterContent::both, 200, 147, false},
  };
  for (const Row& row : rows) {
    const auto layout = meters(2, row.content).layout(row.width, row.height, 0);
    EXPECT_EQ(layout.fits, row.fits) << toWire(row.content) << " " << row.width << "x" << row.height;
    if (row.content == AudioMeterContent::loudness && row.fits) EXPECT_EQ(layout.panelWidth, 176);
  }

  // Leading, the statistics height always counts; trailing, only where the
  // two panels would overlap.
  AudioMetersOverlayModel model = meters(2);
  model.statsSize = {300, 100};
  model.leading = true;
  const double leadingHeight = model.layout(800, 600, 0).meterHeight;
  model.leading = false;
  // Side by side the panels need 176 + 12 + 300 = 488 points. 800 has room for that, so the
  // statistics take no height here.
  const double trailingHeight = model.layout(800, 600, 0).meterHeight;
  EXPECT_LT(leadingHeight, trailingHeight);
  // Once the panels would overlap, the trailing side loses exactly the height that the leading
  // side loses at any rate.
  EXPECT_EQ(model.layout(400, 600, 0).meterHeight, leadingHeight);  // 176 + 12 + 300 > 400
}

// The controls need both a route and a handler. Their height is set aside in the two modes with
// loudness bars, as the measured height plus 6: 40 gives 46.
TEST(AudioMetersOverlayModelTest, SpeakerControlsAndTheirReserve) {
  struct Row {
    bool route;
    bool handler;
    AudioMeterContent content;
    double reserve;
  };
  const Row rows[] = {
      {true, true, AudioMeterContent::both, 40 + 6},
      {true, true, AudioMeterContent::loudness, 40 + 6},
      {true, true, AudioMeterContent::levels, 0},  // shown, never reserved
      {true, false, AudioMeterContent::both, 0},
      {false, true, AudioMeterContent::both, 0},
  };
  for (const Row& row : rows) {
    AudioMetersOverlayModel model = meters(2, row.content);
    // A default route is enough, since what counts is that one is present.
    if (row.route) model.speakerRoute = audio::AudioChannelRoute();
    model.hasSpeakerRouteHandler = row.handler;
    EXPECT_EQ(model.showsSpeakerControls(), row.route && row.handler);
    EXPECT_EQ(model.reservedHeight(40), row.reserve) << toWire(row.content);
  }
  // The first pass, before any height is measured, keeps 6 points.
  AudioMetersOverlayModel model = meters(2, AudioMeterContent::both);
  model.speakerRoute = audio::AudioChannelRoute();
  model.hasSpeakerRouteHandler = true;
  EXPECT_EQ(model.reservedHeight(0), 6);
  // A measurement that is not a number is treated like 0, leaving just the 6 points.
  EXPECT_EQ(model.reservedHeight(kNaN), 6);
  // Without a programme count the metered channels stand in, here 2. Once set, the programme count
  // wins even though it differs from what is metered.
  EXPECT_EQ(model.speakerProgrammeChannelCount(), 2);
  model.programmeChannelCount = 8;
  EXPECT_EQ(model.speakerProgrammeChannelCount(), 8);
}

}  // namespace
}  // namespace qel::ui::audio_meters_overlay_model_test
