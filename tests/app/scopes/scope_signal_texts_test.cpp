/*
 * Pins the exact strings, labels and numbers that the scope text helpers return, padding spaces
 * included. The helpers are called as plain functions, mostly from tables of input and expected
 * result, so one case cannot affect the next. The name tests feed different spellings of the same
 * standard and expect one label, guide or weight pair. The last test differs: it fills a single
 * readout step by step, so its expectations depend on the assignments made before them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/scopes/scope_signal_texts.hpp"

namespace qel::app::test {
namespace {

using color::VideoScopeGamut;

TEST(ScopeSignalTextsTest, NumberTextsKeepTheirColumnWidths) {
  const struct {
    double fraction;
    const char* text;
  } percents[] = {{0.0004, " <0.1%"}, {0, "  0.0%"}, {0.001, "  0.1%"}, {-0.2, "  0.0%"},
                  {-0.0, "  0.0%"},   {0.125, " 12.5%"}, {1, "100.0%"}};
  // Texts are six characters wide. 0.0004 is 0.04%, which would round to 0.0%, so it shows as
  // <0.1% to differ from a true zero, while 0.001 is already a plain 0.1%. Negative input reads as
  // zero, and -0.0 must not leave a minus sign.
  for (const auto& c : percents) EXPECT_EQ(scopePercentText(c.fraction), c.text) << c.fraction;

  const struct {
    double nits;
    const char* text;
  } levels[] = {{203.456, "  203.5 nits"}, {-1, "    0.0 nits"}, {1000, " 1000.0 nits"}, {-0.0, "    0.0 nits"}};
  // The number takes seven characters before the unit, rounded to one decimal: 203.456 gives
  // 203.5.
  for (const auto& c : levels) EXPECT_EQ(scopeNitsText(c.nits), c.text) << c.nits;

  EXPECT_EQ(scopeLumaCodeText(64), "  64");
  EXPECT_EQ(scopeLumaCodeText(940), " 940");
  // Codes are padded to four characters; a five-digit one widens the text instead of losing a
  // digit.
  EXPECT_EQ(scopeLumaCodeText(12345), "12345");
  // The engine's non-finite values stay visible instead of reading as 0.
  EXPECT_EQ(scopeNitsText(std::nan("")), "    nan nits");
  EXPECT_EQ(scopePercentText(std::nan("")), "  nan%");
}

TEST(ScopeSignalTextsTest, MatrixNamesBecomeShortLabels) {
  const struct {
    const char* name;
    const char* label;
  } cases[] = {{"bt2020ncl", "BT.2020"},     {"bt2020cl", "BT.2020 CL"}, {"ITU_R_2020", "BT.2020"},
               {"BT2020_CL", "BT.2020 CL"},  {"SMPTE_170M", "BT.601"},   {"smpte170m", "BT.601"},
               {"bt601", "BT.601"},          {"ITU_R_709_2", "BT.709"},  {"YCgCo", "YCgCo"}};
  // The "ncl" ending is dropped but "cl" stays visible as CL. A name without a short label, such
  // as YCgCo, comes back as it is.
  for (const auto& c : cases) EXPECT_EQ(scopeMatrixLabel(c.name), c.label) << c.name;
}

TEST(ScopeSignalTextsTest, PrimariesNamesGiveLabelsAndGuides) {
  const struct {
    std::optional<std::string_view> name;
    const char* label;
    std::optional<VideoScopeGamut> guide;
  } cases[] = {
      {std::nullopt, "Primaries \u2014", std::nullopt},
      {"DCI_P3", "DCI-P3", VideoScopeGamut::p3},
      {"P3_D65", "Display P3", VideoScopeGamut::p3},
      {"ITU_R_709_2", "Rec.709", VideoScopeGamut::rec709},
      {"rec2020-p3-limited", "Rec.2020", VideoScopeGamut::rec2020},
      {"EBU_3213", "EBU_3213", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.value_or("(none)")));
    EXPECT_EQ(scopePrimariesLabel(c.name), c.label);
    // The two P3 names differ in label but share one guide. "rec2020-p3-limited" contains both
    // gamut names, and 2020 must win. EBU_3213 keeps its raw name and gets no guide.
    EXPECT_EQ(scopeGamutGuide(c.name), c.guide);
  }
}

TEST(ScopeSignalTextsTest, LumaWeightsFollowTheMatrixName) {
  // The pair holds the red and blue weights; green is what remains, here 1 - 0.2126 - 0.0722 =
  // 0.7152. A missing or unknown name falls back to the BT.709 pair.
  EXPECT_EQ(scopeLumaWeights(std::nullopt), (ScopeLumaWeights{0.2126, 0.0722}));
  EXPECT_EQ(scopeLumaWeights("unknown"), (ScopeLumaWeights{0.2126, 0.0722}));
  EXPECT_EQ(scopeLumaWeights("BT2020_NCL"), (ScopeLumaWeights{0.2627, 0.0593}));
  EXPECT_EQ(scopeLumaWeights("bt601"), (ScopeLumaWeights{0.299, 0.114}));
  EXPECT_EQ(scopeLumaWeights("SMPTE_170M"), (ScopeLumaWeights{0.299, 0.114}));
}

TEST(ScopeSignalTextsTest, SummariesJoinWhatWasMeasured) {
  color::VideoScopeReadout readout;
  readout.minLumaCode = 64;
  readout.maxLumaCode = 940;
  readout.belowLegalFraction = 0.005;
  readout.aboveLegalFraction = 0.125;
  EXPECT_EQ(scopeLumaSummary(readout, false), "Luma 64\u2013940 \u00b7   0.5% below,  12.5% above legal");
  // The flag drops the legal-range part even though both fractions are still set.
  EXPECT_EQ(scopeLumaSummary(readout, true), "Luma 64\u2013940");

  EXPECT_EQ(scopeGamutSummary(readout), std::nullopt);
  readout.outsideP3Fraction = 0.02;
  EXPECT_EQ(scopeGamutSummary(readout), "  2.0% outside P3");
  readout.outside709Fraction = 0.0004;
  // Rec.709 comes first although it was set last. The percent texts keep their column padding
  // inside the sentence, hence the double spaces.
  EXPECT_EQ(scopeGamutSummary(readout), " <0.1% outside Rec.709 \u00b7   2.0% outside P3");
}

}  // namespace
}  // namespace qel::app::test
