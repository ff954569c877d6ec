/*
 * Checks the text, widths, colours and accessibility labels that PlayerScopeReadoutModel builds
 * for each readout tier. A FeedState describes what has been published; its snapshot() runs that
 * through a real PlayerScopeFeed, and modelOf() hands the result to make() with a width, the scale
 * and a tier. The tests then pick lines by index, which works because a line without content stays
 * in place as blank text. The last test ties this together: a tier's height is the same with and
 * without data.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/scopes/player_scope_feed.hpp"
#include "app/scopes/player_scope_readout_model.hpp"

namespace qel::app::test {
namespace {

using Tier = PlayerScopeReadoutLayout::Tier;
using color::VideoScopeRangeHint;

// Widths and heights are given in units and multiplied by this, in the model as in the
// expectations below: a label of 88 units is 80.67 wide.
constexpr double kScale = 11.0 / 12.0;

// 0.0004 is 0.04%, which one decimal would round to 0.0, so it shows as <0.1%; 0.001 is exactly
// the 0.1% that can be shown.
color::VideoScopeReadout sampleReadout() {
  color::VideoScopeReadout readout;
  readout.minLumaCode = 64;
  readout.maxLumaCode = 940;
  readout.belowLegalFraction = 0.001;
  readout.aboveLegalFraction = 0.0004;
  readout.rangeHint = VideoScopeRangeHint::consistent;
  readout.outside709Fraction = 0.125;
  readout.outsideP3Fraction = 0.02;
  return readout;
}

// The current peak and average, then the maximum of each, in nits. One decimal is shown, so
// 203.456 reads 203.5.
color::VideoScopeLight sampleLight() { return {203.456, 40, 1000, 80}; }

color::ScopeSignalMode sampleMode() {
  color::ScopeSignalMode mode;
  mode.transfer = color::ScopeTransferTag::pq;
  mode.measuredRange = core::SignalRange::video;
  mode.matrix = "bt2020ncl";
  mode.primaries = "bt2020";
  mode.signalledBitDepth = 10;
  return mode;
}

// What the engine and the view model publish, through the feed itself so
// that its derived full-range flag is the real one.
struct FeedState {
  std::optional<color::VideoScopeReadout> readout = sampleReadout();
  std::optional<color::ScopeSignalMode> mode = sampleMode();
  bool frame = true;
  bool traceAvailable = true;
  // Empty leaves the frame without any signal description, which is not the same as false, a frame
  // described as video range.
  std::optional<bool> frameFullRange = false;
  bool still = false;

  // Each call fills a new feed, so nothing carries over between cases. With frame unset the feed
  // gets no frame at all, and readout, traceAvailable and frameFullRange then have no effect.
  PlayerScopeFeed::Snapshot snapshot() const {
    PlayerScopeFeed feed;
    if (frame) {
      color::VideoScopeFrame scopeFrame;
      scopeFrame.traceAvailable = traceAvailable;
      scopeFrame.readout = readout;
      if (frameFullRange) {
        scopeFrame.signal = color::VideoScopeSignal{};
        scopeFrame.signal->fullRange = *frameFullRange;
      }
      feed.setFrame(scopeFrame);
    }
    feed.setSignal(mode);
    feed.setShowingStill(still);
    return feed.snapshot();
  }
};

std::vector<std::string> texts(const PlayerScopeReadoutLine& line) {
  std::vector<std::string> result;
  for (const auto& item : line.items) result.push_back(item.text);
  return result;
}

// The tier is passed straight in and not derived from the width, so a test may pair a tier with a
// width that tierFor() would refuse it: the mismatch test uses 270 units in the full tier, whose
// minimum is 316.
PlayerScopeReadoutModel modelOf(const FeedState& state, Tier tier, double widthUnits = 316, bool gamut = true) {
  return PlayerScopeReadoutModel::make(state.snapshot(), {widthUnits * kScale, kScale, tier}, gamut);
}

using Strings = std::vector<std::string>;

TEST(PlayerScopeReadoutModelTest, FullTierLines) {
  FeedState hdr;
  hdr.readout->light = sampleLight();
  hdr.mode->signalledMaxCLL = 1000;
  // The variants are copied once hdr has its light and peak level, so each differs from hdr in a
  // single point. Copied earlier, they would lack the light and test something else.
  FeedState neitherLevel = hdr;
  neitherLevel.mode->signalledMaxCLL.reset();
  FeedState negative = hdr;
  negative.readout->light->cllNow = -1;
  FeedState fullRange = hdr;
  fullRange.frameFullRange = true;
  // Neither the stream nor the frame describes a signal here, and there is no light. The readout
  // itself remains, so the luma and legal range numbers still show.
  FeedState noMode;
  noMode.mode.reset();
  noMode.frameFullRange.reset();
  FeedState untraced;
  untraced.traceAvailable = false;

  // Numbers are padded on the left to a fixed width: codes to four characters, percentages to five
  // and nits to seven, each before its unit. So 64 gets two leading spaces and 1000.0 gets one,
  // and the text keeps its length as values change. A negative level is shown as 0.0.
  const struct {
    const char* name;
    FeedState state;
    bool gamut;
    int line;
    Strings expected;
  } cases[] = {
      {"signal line", hdr, true, 0, {"PQ", "Video range", "BT.2020", "Rec.2020", "10-bit"}},
      {"no signal mode", noMode, true, 0, {"Signal not described yet."}},
      {"luma codes", hdr, true, 1, {"Luma codes", "  64 min", " 940 max"}},
      {"outside legal", hdr, true, 2, {"Outside legal", "  0.1% below", " <0.1% above"}},
      {"full range blanks legal", fullRange, true, 2, {"", "", ""}},
      {"no mode: the frame's video range", noMode, true, 2, {"Outside legal", "  0.1% below", " <0.1% above"}},
      {"status empty with a readout", hdr, true, 3, {""}},
      {"untraced frame", untraced, true, 3, {"This stream can't be measured here."}},
      {"untraced frame keeps its numbers", untraced, true, 1, {"Luma codes", "  64 min", " 940 max"}},
      {"gamut", hdr, true, 4, {"Outside gamut", " 12.5% Rec.709", "  2.0% P3"}},
      {"no gamut without the CIE scope", hdr, false, 4, {"", "", ""}},
      {"sampled peak", hdr, true, 5, {"Sampled peak", "  203.5 nits", " 1000.0 nits max"}},
      {"negative level", negative, true, 5, {"Sampled peak", "    0.0 nits", " 1000.0 nits max"}},
      {"frame average", hdr, true, 6, {"Frame average", "   40.0 nits", "   80.0 nits max"}},
      {"stream HDR peak only", hdr, true, 7, {"Stream HDR", " 1000.0 nits peak", ""}},
      {"no stream levels", neitherLevel, true, 7, {"No HDR levels in stream metadata"}},
      {"no light, no stream line", noMode, true, 7, {""}},
      {"footnote with light", hdr, true, 8, {"Compressed stream \u00b7 peak 99.99th percentile"}},
      {"footnote without light", noMode, true, 8, {"Measured on the compressed stream."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = modelOf(c.state, Tier::full, 316, c.gamut);
    // Ends the test before the line below could index past the end.
    ASSERT_EQ(model.lines.size(), 10u);
    EXPECT_EQ(texts(model.lines[c.line]), c.expected);
  }
}

TEST(PlayerScopeReadoutModelTest, RowsAreFixedColumnsAndBlankLinesKeepTheirPlace) {
  FeedState hdr;
  hdr.readout->light = sampleLight();
  const auto model = modelOf(hdr, Tier::full);
  const auto& row = model.lines[1];
  ASSERT_EQ(row.items.size(), 3u);
  EXPECT_DOUBLE_EQ(row.items[0].width, 88 * kScale);
  // The gap counts as part of the column. The label's 88 and this 114 leave 114 of the 316 units
  // for the third item.
  EXPECT_DOUBLE_EQ(row.items[1].gapBefore + row.items[1].width, 114 * kScale);
  EXPECT_EQ(row.items[2].alignment, ScopeTextAlignment::trailing);
  EXPECT_TRUE(row.merged);
  // The label joins the texts with a comma and a space and keeps their padding, hence three spaces
  // before 64: one from the separator and two from the number.
  EXPECT_EQ(row.accessibilityLabel, "Luma codes,   64 min,  940 max");
  const auto& signal = model.lines[0];
  double signalWidth = 0;
  for (const auto& item : signal.items) signalWidth += item.gapBefore + item.width;
  // The five items add up to 307 and the four gaps between them to 8, so the line takes 315 units
  // and fits the full tier's minimum of 316.
  EXPECT_DOUBLE_EQ(signalWidth, (68 + 70 + 70 + 61 + 38 + 4 * 2) * kScale);

  // Without light the stream line is blank and unread, the button gone.
  FeedState sdr;
  const auto plain = modelOf(sdr, Tier::full);
  EXPECT_TRUE(plain.lines[7].accessibilityHidden);
  EXPECT_TRUE(plain.lines[5].accessibilityHidden);
  EXPECT_FALSE(plain.lines[9].resetButton);
  EXPECT_TRUE(model.lines[9].resetButton);
  // Nine lines of 16 units plus these 22 come to 166, the height that tierFor() asks for the full
  // tier.
  EXPECT_DOUBLE_EQ(model.lines[9].height, 22 * kScale);
  EXPECT_EQ(model.lines[8].items[0].colour, ScopeTextColour::labelGrey);
}

// The status text has a long and a short form, and the switch lies at exactly 270 units. Only the
// shown text gets shorter: the accessibility label carries the long message at either width.
TEST(PlayerScopeReadoutModelTest, RangeMismatchWarnsInWhite) {
  FeedState mismatch;
  mismatch.readout->rangeHint = VideoScopeRangeHint::signalledVideoLooksFull;
  const std::string message = "Tagged video range. Levels look like full range.";
  const struct {
    double widthUnits;
    const char* shown;
  } cases[] = {{269.99, "Check signal range"}, {270, "Tagged video range. Levels look like full range."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.widthUnits);
    for (Tier tier : {Tier::full, Tier::compact}) {
      const auto model = modelOf(mismatch, tier, c.widthUnits);
      const auto& status = model.lines[3];  // fourth in both tiers
      ASSERT_EQ(status.items.size(), 1u);
      EXPECT_EQ(status.items[0].text, c.shown);
      EXPECT_EQ(status.items[0].colour, ScopeTextColour::white);
      EXPECT_EQ(status.accessibilityLabel, message);
    }
  }
  // The opposite mismatch swaps both halves of the message; the default 316 units leave room for
  // the long form.
  FeedState other = mismatch;
  other.readout->rangeHint = VideoScopeRangeHint::signalledFullLooksVideo;
  EXPECT_EQ(modelOf(other, Tier::full).lines[3].items[0].text, "Tagged full range. Levels look like video range.");
}

TEST(PlayerScopeReadoutModelTest, StatusMessages) {
  FeedState still;
  // This frame has a readout and light, so the blank lines checked below come from the still
  // alone, which takes precedence over measurements that are present.
  still.readout->light = sampleLight();
  still.still = true;
  FeedState noFrame;
  noFrame.frame = false;
  FeedState noReadout;
  // A frame without a readout reads the same as no frame: both are waiting.
  noReadout.readout.reset();
  const struct {
    const char* name;
    FeedState state;
    const char* status;
  } cases[] = {{"still", still, "Scopes available on live video"},
               {"no frame", noFrame, "Waiting for measurements."},
               {"no readout", noReadout, "Waiting for measurements."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = modelOf(c.state, Tier::full);
    EXPECT_EQ(texts(model.lines[3]), Strings{c.status});
    // No measurement shows, and the button is gone with the light.
    EXPECT_EQ(texts(model.lines[1]), (Strings{"", "", ""}));
    EXPECT_EQ(texts(model.lines[8]), Strings{"Measured on the compressed stream."});
    EXPECT_FALSE(model.showsResetButton());
  }
}

// The compact tier has four lines: luma outside the legal range, sampled peak, gamut and status.
// 178 units is the narrowest width at which tierFor() grants it.
TEST(PlayerScopeReadoutModelTest, CompactTier) {
  FeedState hdr;
  hdr.readout->light = sampleLight();
  FeedState fullRange = hdr;
  fullRange.frameFullRange = true;
  FeedState none;
  none.readout.reset();
  const auto sample = modelOf(hdr, Tier::compact, 178);
  ASSERT_EQ(sample.lines.size(), 4u);
  EXPECT_EQ(texts(sample.lines[0]), (Strings{"Luma outside", "  0.1%"}));
  EXPECT_EQ(texts(sample.lines[1]), (Strings{"Sampled peak", "  203.5 nits"}));
  EXPECT_EQ(texts(sample.lines[2]), (Strings{"Rec.709", " 12.5%", "P3", "  2.0%"}));
  // The gamut line's label is composed separately from its texts, with the value ahead of the
  // gamut's name and a middle dot between the parts. It also keeps the padding of the numbers.
  EXPECT_EQ(sample.lines[2].accessibilityLabel, " 12.5% outside Rec.709 \u00b7   2.0% outside P3");
  EXPECT_FALSE(sample.lines[2].accessibilityHidden);
  // In full range the legal limits don't apply, so the label changes and the value goes blank
  // while its item stays.
  EXPECT_EQ(texts(modelOf(fullRange, Tier::compact).lines[0]), (Strings{"Full range", ""}));
  EXPECT_EQ(texts(modelOf(none, Tier::compact).lines[0]), (Strings{"", ""}));

  const auto noGamut = modelOf(hdr, Tier::compact, 178, false);
  EXPECT_EQ(texts(noGamut.lines[2]), (Strings{"", "", "", ""}));
  EXPECT_TRUE(noGamut.lines[2].accessibilityHidden);
  // With one fraction absent its two items stay as blanks, so P3 keeps its column, while the label
  // drops the missing part together with the dot.
  FeedState p3Only = hdr;
  p3Only.readout->outside709Fraction.reset();
  const auto p3 = modelOf(p3Only, Tier::compact, 178);
  EXPECT_EQ(texts(p3.lines[2]), (Strings{"", "", "P3", "  2.0%"}));
  EXPECT_EQ(p3.lines[2].accessibilityLabel, "  2.0% outside P3");
  FeedState noFractions = hdr;
  noFractions.readout->outside709Fraction.reset();
  noFractions.readout->outsideP3Fraction.reset();
  EXPECT_EQ(modelOf(noFractions, Tier::compact, 178).lines[2].accessibilityLabel, "");
}

// The summary is one line that gains words as it widens: no label below 116 units, then the short
// label, the longer warning from 154 and the long label from 210. The last step adds up: the label
// grows from 24 to 80, which is 56, and 154 + 56 = 210.
TEST(PlayerScopeReadoutModelTest, SummaryTierFitsItsWidth) {
  FeedState mismatch;
  mismatch.readout->rangeHint = VideoScopeRangeHint::signalledFullLooksVideo;
  const struct {
    double units;
    double labelWidth;
    const char* warning;
    Strings line;
  } cases[] = {
      {115.99, 0, "Range", {"  0.1%", "Range"}},
      {116, 24, "Range", {"Out", "  0.1%", "Range"}},
      {153.99, 24, "Range", {"Out", "  0.1%", "Range"}},
      {154, 24, "Check range", {"Out", "  0.1%", "Check range"}},
      {210, 80, "Check range", {"Luma outside", "  0.1%", "Check range"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    const auto model = modelOf(mismatch, Tier::summary, c.units);
    // The label width is in plain units, unlike the item widths, which are scaled.
    EXPECT_EQ(model.summaryLabelWidth, c.labelWidth);
    EXPECT_EQ(model.summaryWarning, c.warning);
    ASSERT_EQ(model.lines.size(), 1u);
    const auto& line = model.lines[0];
    EXPECT_EQ(texts(line), c.line);
    EXPECT_EQ(line.items.back().colour, ScopeTextColour::white);
    // However short the warning, its label gives the whole message.
    EXPECT_EQ(line.items.back().accessibilityLabel, "Tagged full range. Levels look like video range.");
    // The value is always second to last, with or without a label item before it. Its own label
    // spells out the meaning, so it still makes sense when the visible label is gone.
    EXPECT_EQ(line.items[line.items.size() - 2].accessibilityLabel, "Luma outside legal range   0.1%");
  }

  FeedState fullRange = mismatch;
  fullRange.frameFullRange = true;
  const auto full = modelOf(fullRange, Tier::summary, 154);
  EXPECT_EQ(texts(full.lines[0]), (Strings{"Full range", "Check range"}));
  // The full range text takes over the space of the label, the gap and the value, 24 + 4 + 48 = 76
  // units, so the warning starts where it would after a percentage.
  EXPECT_DOUBLE_EQ(full.lines[0].items[0].width, (24 + 4 + 48) * kScale);
  fullRange.readout->rangeHint = VideoScopeRangeHint::consistent;
  const auto calm = modelOf(fullRange, Tier::summary, 154);
  // With no warning to line up with, the text is alone on the line and takes its natural width.
  EXPECT_EQ(texts(calm.lines[0]), Strings{"Full range"});
  EXPECT_EQ(calm.lines[0].items[0].sizing, PlayerScopeReadoutItem::Width::natural);

  FeedState still;
  // A still replaces the whole summary line, label and value included.
  still.still = true;
  EXPECT_EQ(texts(modelOf(still, Tier::summary, 316).lines[0]), Strings{"Scopes available on live video"});
}

// The two states are as far apart as possible, all lines filled against no frame and no mode, so a
// line that collapsed when blank would change the sum.
TEST(PlayerScopeReadoutModelTest, HeightsDependOnTheTierAlone) {
  FeedState hdr;
  hdr.readout->light = sampleLight();
  FeedState empty;
  empty.frame = false;
  empty.mode.reset();
  for (Tier tier : PlayerScopeReadoutLayout::allTiers) {
    for (const bool withLight : {true, false}) {
      const auto model = modelOf(withLight ? hdr : empty, tier);
      double height = 0;
      for (const auto& line : model.lines) height += line.height;
      EXPECT_DOUBLE_EQ(height, PlayerScopeReadoutLayout::heightUnits(tier) * kScale);
      EXPECT_DOUBLE_EQ(model.height, height);
      // Only the full tier's last line offers the button.
      for (const auto& line : model.lines) EXPECT_EQ(line.resetButton, tier == Tier::full && withLight && line.height > 16 * kScale);
    }
  }
  EXPECT_TRUE(modelOf(hdr, Tier::hidden).lines.empty());
}

}  // namespace
}  // namespace qel::app::test
