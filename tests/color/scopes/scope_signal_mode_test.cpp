/*
 * Pins the status line a video scope shows about its signal and the code axis that goes with it.
 * Signalled facts, the sampled picture's kind and the pixel format's range go into statusLines,
 * which yields honesty texts, a disagreement flag, a measured range and an axis; ScopeAxis::labels
 * then turns such a mode into the display graticule for a chosen scale. Around that path the tests
 * cover its inputs: pixel format codes mapped to samples and ranges, the measurement range chosen
 * for a sample, and a color configuration reduced to label fields. Missing facts stay visible as
 * text instead of being replaced by a guess.
 */
#include "color/scopes/scope_signal_mode.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "color/scopes/scope_labels.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::color {
namespace {

using core::SignalRange;
using platform::fourCC;
using T = ScopeTransferTag;

// The separator is a middle dot written as its two UTF-8 bytes, with a space on each side. The
// space after B7 also ends the hex escape, which would otherwise swallow a following hex digit.
const std::string kDot = " \xC2\xB7 ";

std::vector<int> markCodes(const ScopeAxis& axis) {
  std::vector<int> codes;
  for (const ScopeMark& mark : axis.marks) codes.push_back(mark.code);
  return codes;
}

std::vector<std::string> markLabels(const ScopeAxis& axis) {
  std::vector<std::string> labels;
  for (const ScopeMark& mark : axis.marks) labels.push_back(mark.label);
  return labels;
}

// Fixes every signalled fact to a 10-bit PQ picture so a test varies just the sample and the
// ranges. The arguments take primaries before matrix, while the finished line prints matrix before
// primaries, so swapping the two strings here would still compile.
ScopeSignalMode pqMode(ScopeSample sample, std::optional<SignalRange> formatRange,
                       std::optional<SignalRange> measurement = std::nullopt) {
  return ScopeSignalMode::statusLines(T::pq, SignalRange::video, "bt2020", "bt2020ncl", 10, 1000, 400, sample,
                                      formatRange, measurement);
}

// ---- The statement ---------------------------------------------------------------

TEST(ScopeSignalMode, FullStatement) {
  const ScopeSignalMode mode = pqMode(ScopeSample::codedLuma(10), SignalRange::video);
  const ScopeHonesty expected{
      .transfer = "pq",
      .range = "video",
      .matrix = "bt2020ncl",
      .primaries = "bt2020",
      .signalledDepth = "signalled 10-bit",
      .sampledDepth = "sampled 10-bit",
      .maxCLL = "1000",
      .maxFALL = "400",
      .line = "pq" + kDot + "video" + kDot + "bt2020ncl" + kDot + "bt2020" + kDot + "signalled 10-bit" + kDot +
              "sampled 10-bit" + kDot + "MaxCLL 1000" + kDot + "MaxFALL 400",
  };
  EXPECT_EQ(mode.honesty, expected);
  EXPECT_FALSE(mode.rangeDisagreement);
  EXPECT_EQ(mode.measuredRange, SignalRange::video);
  // The axis must be the one built from the signalled transfer, the measured range and the sampled
  // depth, so the statement and the drawing cannot drift apart.
  EXPECT_EQ(mode.axis, ScopeAxis::forSignal(T::pq, SignalRange::video, 10, false));
  EXPECT_TRUE(mode.hasCodedLuma());
}

TEST(ScopeSignalMode, NothingSignalled) {
  // Without a transfer the axis falls back to plain codes with no marks, yet its maximum still
  // follows the sample: 10 bits give 1023. The depth and light level texts keep their prefixes,
  // which is why the line reads "signalled Not signalled".
  const ScopeSignalMode mode =
      ScopeSignalMode::statusLines(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, ScopeSample::codedLuma(10), std::nullopt);
  EXPECT_EQ(mode.honesty.line, "Not signalled" + kDot + "Not signalled" + kDot + "Not signalled" + kDot +
                                   "Not signalled" + kDot + "signalled Not signalled" + kDot + "sampled 10-bit" + kDot +
                                   "MaxCLL Not signalled" + kDot + "MaxFALL Not signalled");
  EXPECT_EQ(mode.honesty.maxCLL, "Not signalled");
  EXPECT_EQ(mode.axis.name, "Code");
  EXPECT_EQ(mode.axis.maximumCode, 1023);
  EXPECT_TRUE(mode.axis.marks.empty());
  EXPECT_EQ(mode.measuredRange, std::nullopt);
}

TEST(ScopeSignalMode, SampledTexts) {
  struct Case {
    ScopeSample sample;
    const char* text;
    int axisMaximum;
  };
  // All rows signal 10-bit PQ, so the differences come from the sample alone. Samples without
  // coded luma get an 8-bit axis ending at 255, not 1023 from the signalled depth, and lose the PQ
  // scale although PQ is signalled, because there are no luma codes to place on it.
  const Case cases[] = {
      {ScopeSample::codedLuma(8), "sampled 8-bit", 255},
      {ScopeSample::codedLuma(10), "sampled 10-bit", 1023},
      {ScopeSample::rgb(), "Coded luma unavailable", 255},
      {ScopeSample::unavailable(), "sampled Not measured", 255},
  };
  for (const Case& c : cases) {
    const ScopeSignalMode mode = pqMode(c.sample, std::nullopt);
    EXPECT_EQ(mode.honesty.sampledDepth, c.text);
    EXPECT_EQ(mode.axis.maximumCode, c.axisMaximum) << c.text;
    EXPECT_EQ(mode.axis.name, c.sample.isCodedLuma() ? "PQ" : "Code") << c.text;
    EXPECT_EQ(mode.hasCodedLuma(), c.sample.isCodedLuma());
  }
}

TEST(ScopeSignalMode, RangeDisagreementAndMeasurementRange) {
  struct Case {
    const char* name;
    std::optional<SignalRange> signalled;
    std::optional<SignalRange> format;
    std::optional<SignalRange> measurement;
    // Set when both the signalled and the format range exist and differ; the measurement range
    // plays no part in it.
    bool disagreement;
    std::optional<SignalRange> measured;
    const char* text;
    int axisBlack;
  };
  // The measured range is the explicit measurement when there is one, otherwise the signalled
  // range, and it alone places black: code 64 for 10-bit video, 0 for full. The text follows
  // another rule. On a disagreement it names the signalled range and then the format's, so the
  // second row still says "video, format full" while black sits at 0. Without a disagreement it
  // names the measured range, so signalled video measured as full reads just "full". In the last
  // row nothing is signalled, so the format's full range raises no disagreement.
  const Case cases[] = {
      {"signalled video, format full", SignalRange::video, SignalRange::full, std::nullopt, true, SignalRange::video,
       "video, format full", 64},
      {"the same measured full", SignalRange::video, SignalRange::full, SignalRange::full, true, SignalRange::full,
       "video, format full", 0},
      {"agreement measured full", SignalRange::video, SignalRange::video, SignalRange::full, false, SignalRange::full,
       "full", 0},
      {"signalled full, format video", SignalRange::full, SignalRange::video, std::nullopt, true, SignalRange::full,
       "full, format video", 0},
      {"no format range", SignalRange::full, std::nullopt, std::nullopt, false, SignalRange::full, "full", 0},
      {"nothing signalled, measured video", std::nullopt, SignalRange::full, SignalRange::video, false,
       SignalRange::video, "video", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopeSignalMode mode =
        ScopeSignalMode::statusLines(T::gamma24, c.signalled, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, ScopeSample::codedLuma(10), c.format, c.measurement);
    EXPECT_EQ(mode.rangeDisagreement, c.disagreement);
    EXPECT_EQ(mode.measuredRange, c.measured);
    EXPECT_EQ(mode.formatRange, c.format);
    EXPECT_EQ(mode.honesty.range, c.text);
    EXPECT_EQ(mode.axis.blackCode, c.axisBlack);
  }
}

TEST(ScopeSignalMode, ViewModelMeasurementRange) {
  // An RGB picture is measured full (or with its format's range); the
  // user's override only applies to Y'CbCr pictures.
  EXPECT_EQ(scopeMeasurementRange(ScopeSample::rgb(), std::nullopt, SignalRange::video), SignalRange::full);
  EXPECT_EQ(scopeMeasurementRange(ScopeSample::rgb(), SignalRange::video, std::nullopt), SignalRange::video);
  EXPECT_EQ(scopeMeasurementRange(ScopeSample::codedLuma(8), SignalRange::full, SignalRange::video),
            SignalRange::video);
  EXPECT_EQ(scopeMeasurementRange(ScopeSample::codedLuma(8), SignalRange::full, std::nullopt), SignalRange::full);
  // An unavailable sample has no default range, unlike RGB, which becomes full when neither the
  // format nor the user supplies one.
  EXPECT_EQ(scopeMeasurementRange(ScopeSample::unavailable(), std::nullopt, std::nullopt), std::nullopt);

  // Both calls pass the same video override and signal nothing, so the range text comes from the
  // measurement range alone. RGB drops the override and reads "full"; coded luma honours it and
  // reads "video".
  const auto build = [](ScopeSample sample) {
    const auto measurement = scopeMeasurementRange(sample, std::nullopt, SignalRange::video);
    return ScopeSignalMode::statusLines(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, sample, std::nullopt, measurement);
  };
  EXPECT_EQ(build(ScopeSample::rgb()).honesty.range, "full");
  EXPECT_EQ(build(ScopeSample::codedLuma(8)).honesty.range, "video");
}

TEST(ScopeSignalMode, LightLevelTexts) {
  const ScopeSignalMode mode = pqMode(ScopeSample::codedLuma(10), std::nullopt);
  EXPECT_EQ(mode.honesty.maxCLL, "1000");
  EXPECT_EQ(mode.honesty.maxFALL, "400");
  const std::string ending = "MaxCLL 1000" + kDot + "MaxFALL 400";
  // Compares the tail of the line, because the light levels come last whatever the earlier parts
  // say.
  EXPECT_EQ(mode.honesty.line.substr(mode.honesty.line.size() - ending.size()), ending);

  // Zero is a signalled value and must print as "0", not as "Not signalled". The largest 16-bit
  // value prints as plain digits without grouping.
  const ScopeSignalMode zero = ScopeSignalMode::statusLines(T::pq, std::nullopt, std::nullopt, std::nullopt, 8, 0,
                                                            65535, ScopeSample::codedLuma(8), std::nullopt);
  EXPECT_EQ(zero.honesty.maxCLL, "0");
  EXPECT_EQ(zero.honesty.maxFALL, "65535");
  EXPECT_EQ(zero.honesty.signalledDepth, "signalled 8-bit");
}

TEST(ScopeSignalMode, ApplyingNewFacts) {
  // Starts with no signalled range, so the full-range format has nothing to disagree with yet; the
  // disagreement checked below appears when the new fields bring in video.
  const ScopeSignalMode before =
      ScopeSignalMode::statusLines(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10, 1000, 400,
                                   ScopeSample::codedLuma(10), SignalRange::full, SignalRange::video);
  const ScopeMeasurementFields fields{
      .transfer = T::hlg, .range = SignalRange::video, .primaries = "bt2020", .matrix = "bt2020ncl"};
  const ScopeSignalMode after = before.applying(fields);
  // The expected mode is built from scratch: transfer, range, primaries and matrix from the
  // fields; depth, light levels, sample and format range carried over from the old mode. No
  // measurement range is passed, so the texts, flag and axis have to be derived again, not copied.
  EXPECT_EQ(after, ScopeSignalMode::statusLines(T::hlg, SignalRange::video, "bt2020", "bt2020ncl", 10, 1000, 400,
                                                ScopeSample::codedLuma(10), SignalRange::full));
  EXPECT_TRUE(after.rangeDisagreement);
  EXPECT_EQ(after.measuredRange, SignalRange::video);  // the fields' range, not the old measurement range
  EXPECT_EQ(after.honesty.range, "video, format full");
  EXPECT_EQ(after.axis.name, "HLG %");
}

TEST(ScopeSignalMode, EqualityComparesEveryField) {
  const ScopeSignalMode a = pqMode(ScopeSample::codedLuma(10), SignalRange::video);
  EXPECT_EQ(a, pqMode(ScopeSample::codedLuma(10), SignalRange::video));
  EXPECT_NE(a, pqMode(ScopeSample::codedLuma(8), SignalRange::video));
  ScopeSignalMode b = a;
  // Changing the member directly does not rebuild the texts, so the status line still says 400.
  // The modes must differ all the same, which means equality looks at the raw values as well as
  // the text.
  b.signalledMaxFALL = 401;
  EXPECT_NE(a, b);
}

// ---- Measurement fields ------------------------------------------------------------

TEST(ScopeMeasurementFields, FromConfiguration) {
  ColorConfiguration configuration;
  configuration.primaries = ColorPrimaries::displayP3;
  configuration.transfer = TransferFunction::pq;
  configuration.matrix = MatrixCoefficients::bt2020nc;
  configuration.range = SignalRange::full;
  // The expected value sits in its own parentheses because the macro would otherwise split the
  // braced list at its commas.
  EXPECT_EQ(ScopeMeasurementFields::fromConfiguration(configuration),
            (ScopeMeasurementFields{
                .transfer = T::pq, .range = SignalRange::full, .primaries = "p3", .matrix = "bt2020ncl"}));

  struct Case {
    TransferFunction transfer;
    T tag;
  };
  const Case transfers[] = {{TransferFunction::srgb, T::srgb},
                            {TransferFunction::gamma24, T::gamma24},
                            {TransferFunction::gamma26, T::gamma26},
                            {TransferFunction::pq, T::pq},
                            {TransferFunction::hlg, T::hlg}};
  // Reuses one configuration and changes only its transfer, so each row tests the tag mapping by
  // itself.
  for (const Case& c : transfers) {
    configuration.transfer = c.transfer;
    EXPECT_EQ(ScopeMeasurementFields::fromConfiguration(configuration).transfer, c.tag);
  }
}

TEST(ScopeLabels, Names) {
  // These short names are the ones that end up in the status line, so changing one changes text
  // the user sees. The constant and non-constant luminance forms of BT.2020 stay apart as "cl" and
  // "ncl", and so do the two P3 variants.
  EXPECT_EQ(ScopeLabels::matrixName(MatrixCoefficients::bt709), "bt709");
  EXPECT_EQ(ScopeLabels::matrixName(MatrixCoefficients::bt2020nc), "bt2020ncl");
  EXPECT_EQ(ScopeLabels::matrixName(MatrixCoefficients::bt2020c), "bt2020cl");
  EXPECT_EQ(ScopeLabels::matrixName(MatrixCoefficients::bt601), "bt601");
  EXPECT_EQ(ScopeLabels::primariesName(ColorPrimaries::rec709), "bt709");
  EXPECT_EQ(ScopeLabels::primariesName(ColorPrimaries::rec2020), "bt2020");
  EXPECT_EQ(ScopeLabels::primariesName(ColorPrimaries::displayP3), "p3");
  EXPECT_EQ(ScopeLabels::primariesName(ColorPrimaries::dciP3), "dci-p3");
}

// ---- Pixel formats -------------------------------------------------------------------

TEST(ScopeSample, PixelFormatTraitsAndRanges) {
  struct Case {
    platform::FourCharCode code;
    ScopeSample sample;
    std::optional<SignalRange> range;
  };
  const auto luma8 = ScopeSample::codedLuma(8);
  const auto luma10 = ScopeSample::codedLuma(10);
  const auto rgb = ScopeSample::rgb();
  const auto video = SignalRange::video;
  const auto full = SignalRange::full;
  // Coded luma formats carry both a depth and a range, while RGB formats have no range of their
  // own, so a later stage has to choose one. Codes that look alike must not be confused: "2vuy" is
  // known but "2vuf" is not, and the plain number 32 is RGB while the four characters "ARGB" are
  // unavailable. Unknown codes, zero included, give an unavailable sample and no range.
  const Case cases[] = {
      {fourCC("420v"), luma8, video},
      {fourCC("420f"), luma8, full},
      {fourCC("422v"), luma8, video},
      {fourCC("422f"), luma8, full},
      {fourCC("444v"), luma8, video},
      {fourCC("444f"), luma8, full},
      {fourCC("2vuy"), luma8, video},
      {fourCC("yuvf"), luma8, full},
      {fourCC("y420"), luma8, video},
      {fourCC("x420"), luma10, video},
      {fourCC("xf20"), luma10, full},
      {fourCC("x422"), luma10, video},
      {fourCC("xf22"), luma10, full},
      {fourCC("x444"), luma10, video},
      {fourCC("xf44"), luma10, full},
      {fourCC("v210"), luma10, video},
      {fourCC("BGRA"), rgb, std::nullopt},
      {fourCC("RGBA"), rgb, std::nullopt},
      {fourCC("RGhA"), rgb, std::nullopt},
      {fourCC("l10r"), rgb, std::nullopt},
      {32, rgb, std::nullopt},
      {fourCC("2vuf"), ScopeSample::unavailable(), std::nullopt},
      {fourCC("ARGB"), ScopeSample::unavailable(), std::nullopt},
      {0, ScopeSample::unavailable(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::fourCCText(c.code));
    EXPECT_EQ(pixelFormatTraits(c.code), c.sample);
    EXPECT_EQ(formatRange(c.code), c.range);
  }
  // Agrees with the pixel layer's own description of every format it knows.
  for (const platform::PixelFormatInfo& info : platform::allPixelFormats()) {
    SCOPED_TRACE(info.name);
    const ScopeSample sample = pixelFormatTraits(info.code);
    EXPECT_EQ(sample.isCodedLuma(), !info.isRGB);
    // Depth and range are compared for luma formats only, since an RGB sample reports no luma
    // depth whatever bit depth the platform lists.
    if (!info.isRGB) {
      EXPECT_EQ(sample.codedLumaDepth(), info.bitDepth);
      EXPECT_EQ(formatRange(info.code), info.isFullRange ? full : video);
    }
  }
}

TEST(ScopeSample, Equality) {
  EXPECT_EQ(ScopeSample::codedLuma(10), ScopeSample::codedLuma(10));
  EXPECT_NE(ScopeSample::codedLuma(10), ScopeSample::codedLuma(8));
  // Both lack a luma depth and lead to the same 8-bit axis, but they must stay distinct because
  // their texts and default measurement ranges differ.
  EXPECT_NE(ScopeSample::rgb(), ScopeSample::unavailable());
  EXPECT_EQ(ScopeSample::rgb().codedLumaDepth(), std::nullopt);
  EXPECT_EQ(ScopeSample::codedLuma(8).codedLumaDepth(), 8);
}

// ---- Display graticule -----------------------------------------------------------------

ScopeSignalMode bareMode(std::optional<T> transfer, std::optional<SignalRange> measured, ScopeSample sample) {
  return ScopeSignalMode::statusLines(transfer, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, sample, std::nullopt, measured);
}

TEST(ScopeAxisLabels, Graticules) {
  struct Case {
    const char* name;
    ScopeSignalMode mode;
    VideoScopeScale scale;
    // Used only when fromSample is false; the rows that pass 0 all take the depth from the sample.
    int depth;
    // When true, the sample decides the depth and the number above is ignored: the RGB row passes
    // 10 and still gets an axis ending at 255.
    bool fromSample;
    const char* axisName;
    int maximum;
    std::vector<int> codes;
    std::vector<std::string> labels;
  };
  const auto luma8 = ScopeSample::codedLuma(8);
  const auto luma10 = ScopeSample::codedLuma(10);
  const std::vector<std::string> percentLabels{"0%", "25%", "50%", "75%", "100%"};
  const std::vector<std::string> nitsLabels{"0", "1", "10", "100", "203", "1k", "4k", "10k"};
  // Code marks keep round inner values and move just the ends to black and white: 16, 64, 128,
  // 192, 235. Percent marks divide the span between black and white and round: in 8-bit video 25%
  // is 16 + 0.25 × 219 = 70.75, so 71. In 10-bit full 75% is 767.25, so 767, where the code scale
  // has 768. Nits marks go through the PQ curve: 203 nits is about 0.581 of the signal, and 64 +
  // 0.581 × 876 gives 573. An explicit depth of 12 still draws on the 10-bit scale.
  const Case cases[] = {
      {"code, 8-bit video",
       bareMode(T::gamma24, SignalRange::video, luma8),
       VideoScopeScale::code,
       0,
       true,
       "code",
       255,
       {16, 64, 128, 192, 235},
       {"16", "64", "128", "192", "235"}},
      {"code, 10-bit full",
       bareMode(T::gamma24, SignalRange::full, luma10),
       VideoScopeScale::code,
       0,
       true,
       "code",
       1023,
       {0, 256, 512, 768, 1023},
       {"0", "256", "512", "768", "1023"}},
      {"code, 10-bit video",
       bareMode(T::pq, SignalRange::video, luma8),
       VideoScopeScale::code,
       10,
       false,
       "code",
       1023,
       {64, 256, 512, 768, 940},
       {"64", "256", "512", "768", "940"}},
      {"percent, 8-bit video",
       bareMode(T::gamma24, SignalRange::video, luma8),
       VideoScopeScale::percent,
       0,
       true,
       "%",
       255,
       {16, 71, 126, 180, 235},
       percentLabels},
      {"nits on HLG is percent",
       bareMode(T::hlg, SignalRange::full, luma10),
       VideoScopeScale::nits,
       0,
       true,
       "%",
       1023,
       {0, 256, 512, 767, 1023},
       percentLabels},
      {"nits without transfer is percent",
       bareMode(std::nullopt, SignalRange::video, luma8),
       VideoScopeScale::nits,
       8,
       false,
       "%",
       255,
       {16, 71, 126, 180, 235},
       percentLabels},
      {"no measured range counts as video",
       bareMode(T::gamma24, std::nullopt, luma10),
       VideoScopeScale::percent,
       0,
       true,
       "%",
       1023,
       {64, 283, 502, 721, 940},
       percentLabels},
      {"nits, PQ 10-bit video",
       bareMode(T::pq, SignalRange::video, luma10),
       VideoScopeScale::nits,
       0,
       true,
       "nits",
       1023,
       {64, 195, 327, 509, 573, 723, 855, 940},
       nitsLabels},
      {"RGB sample takes 8 bits",
       bareMode(T::pq, SignalRange::full, ScopeSample::rgb()),
       VideoScopeScale::nits,
       10,
       true,
       "nits",
       255,
       {0, 38, 76, 130, 148, 192, 230, 255},
       nitsLabels},
      {"explicit depth wins over the sample",
       bareMode(T::gamma24, SignalRange::video, luma8),
       VideoScopeScale::percent,
       12,
       false,
       "%",
       1023,
       {64, 283, 502, 721, 940},
       percentLabels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopeAxis axis = ScopeAxis::labels(c.mode, c.scale, c.depth, c.fromSample);
    EXPECT_EQ(axis.name, c.axisName);
    EXPECT_EQ(axis.minimumCode, 0);
    EXPECT_EQ(axis.maximumCode, c.maximum);
    EXPECT_EQ(markCodes(axis), c.codes);
    EXPECT_EQ(markLabels(axis), c.labels);
    EXPECT_FALSE(axis.usesIRE);
    // Converting to std::string compares the characters; comparing the two literals directly would
    // compare pointers.
    EXPECT_EQ(axis.usesAbsoluteNits, std::string(c.axisName) == "nits");
    EXPECT_TRUE(axis.blackCode.has_value());
    EXPECT_TRUE(axis.whiteCode.has_value());
  }
}

}  // namespace
}  // namespace qel::color
