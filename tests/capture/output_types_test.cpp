/*
 * Pins the exact texts, numeric codes and comparison rules of the output side: NDI colour XML,
 * video format rates, test patterns and sounds, pixel formats and the stored HDR preference. The
 * tests share no state, and most walk a table of inputs with literal expected results. A change to
 * a literal here therefore means a change to what is written, stored or compared elsewhere.
 */
#include <gtest/gtest.h>

#include "capture/decklink/decklink_video_format.hpp"
#include "capture/decklink/qel_display_mode.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "capture/output_test_audio.hpp"
#include "capture/output_test_pattern.hpp"
#include "capture/player_decklink_hdr_preference.hpp"
#include "capture/qel_ndi_color_info_xml.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace qel::capture {
namespace {

TEST(QELNDIColorInfoXMLTest, WritesGivenAttributesInOrderEscapedAndAlwaysTheRange) {
  // The arguments come as primaries, transfer, matrix, but the attributes are written as transfer,
  // matrix, primaries, range. In the last case the ampersand of the input becomes &amp; while the
  // &quot; and &lt; made by the escaping stay intact, so no output is escaped a second time.
  const std::pair<std::string, const char*> cases[] = {
      {QELNDIHDRColorInfoXML(true),
       R"(<ndi_color_info transfer="bt_2100_pq" matrix="bt_2020" primaries="bt_2020" range="limited"/>)"},
      {QELNDIHDRColorInfoXML(false),
       R"(<ndi_color_info transfer="bt_2100_hlg" matrix="bt_2020" primaries="bt_2020" range="limited"/>)"},
      {QELNDIColorInfoXML(std::nullopt, std::nullopt, std::nullopt, true), R"(<ndi_color_info range="full"/>)"},
      // Empty texts count as absent.
      {QELNDIColorInfoXML("", "bt_709", "", false), R"(<ndi_color_info transfer="bt_709" range="limited"/>)"},
      // A value can neither close the attribute nor open a tag, and an
      // entity is escaped once.
      {QELNDIColorInfoXML(R"(a"b<c&amp;)", std::nullopt, std::nullopt, true),
       R"(<ndi_color_info primaries="a&quot;b&lt;c&amp;amp;" range="full"/>)"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(DeckLinkVideoFormatTest, SummaryPrintsTheRateWithFourSignificantDigits) {
  // Four significant digits, not decimals: 30000/1001 = 29.97003 gives 29.97 and 24000/1001 =
  // 23.97602 rounds up to 23.98. A whole rate such as 50 carries no trailing zeros.
  const std::pair<DeckLinkVideoFormat, const char*> cases[] = {
      {DeckLinkVideoFormat::progressive(3840, 2160, 50, 1), "3840x2160@50 fps"},
      {DeckLinkVideoFormat::progressive(1920, 1080, 30000, 1001), "1920x1080@29.97 fps"},
      {DeckLinkVideoFormat::progressive(1920, 1080, 60000, 1001), "1920x1080@59.94 fps"},
      {DeckLinkVideoFormat::progressive(1920, 1080, 24000, 1001), "1920x1080@23.98 fps"},
  };
  for (const auto& [format, summary] : cases) EXPECT_EQ(format.summary(), summary);
}

TEST(DeckLinkVideoFormatTest, RatesCompareExactlyAndMatchingLevelsDiffer) {
  struct Case {
    std::int32_t n1, d1, n2, d2;
    bool equal;
  };
  // Equality is by value, as in 30000 * 2002 = 60000 * 1001 = 60060000, with no rounding, so 29.97
  // never passes for 30. Rates that are zero or negative match only when both numbers are
  // identical: 0/1 differs from 0/2, and -30/1 from 30/-1, although the quotients agree.
  const Case cases[] = {
      {30000, 1001, 60000, 2002, true},
      {30, 1, 30000, 1000, true},
      {0, 1, 0, 2, false},
      {0, 0, 0, 0, true},
      {-30, 1, -30, 1, true},
      {-30, 1, 30, -1, false},
      {30000, 1001, 30, 1, false},
      {2147483647, 1, 2147483647, 1, true},
  };
  for (const auto& c : cases) {
    const auto a = DeckLinkVideoFormat::progressive(1920, 1080, c.n1, c.d1);
    const auto b = DeckLinkVideoFormat::progressive(1920, 1080, c.n2, c.d2);
    EXPECT_EQ(a.matches(b), c.equal) << c.n1 << "/" << c.d1 << " vs " << c.n2 << "/" << c.d2;
  }
  // The free comparison has no shortcut for identical pairs.
  EXPECT_FALSE(rationalRatesEqual(0, 0, 0, 0));
  // 4294967295 does not fit a signed 32-bit integer, so it has to be compared at its full value
  // and not wrapped or cut to the maximum.
  EXPECT_FALSE(rationalRatesEqual(4294967295u, 1, 2147483647, 1));
  EXPECT_TRUE(rationalRatesEqual(60000, 1001, 120000, 2002));

  auto interlaced = DeckLinkVideoFormat::progressive(1920, 1080, 25, 1);
  interlaced.isProgressive = false;
  const auto progressive = DeckLinkVideoFormat::progressive(1920, 1080, 25, 1);
  // Three levels of strictness: matchesIgnoringScan lets the scan type differ, matches requires it
  // but ignores the bit depth, and operator== compares the depth too.
  EXPECT_TRUE(interlaced.matchesIgnoringScan(progressive));
  EXPECT_FALSE(interlaced.matches(progressive));
  auto deep = progressive;
  deep.bitDepth = 10;
  EXPECT_TRUE(deep.matches(progressive));
  EXPECT_NE(deep, progressive);

  const QELDisplayMode mode{.displayMode = 0x48703630,
                            .name = "1080p60",
                            .width = 1920,
                            .height = 1080,
                            .frameRateNumerator = 60000,
                            .frameRateDenominator = 1000,
                            .isProgressive = true};
  // The mode's 60000/1000 is not reduced, yet it matches 60/1 because matches compares the rates
  // by value.
  EXPECT_TRUE(DeckLinkVideoFormat::fromDisplayMode(mode).matches(DeckLinkVideoFormat::progressive(1920, 1080, 60, 1)));
  EXPECT_DOUBLE_EQ(mode.frameRate(), 60.0);
  // A default mode must give a plain 0.0; a NaN from 0/0 would fail this comparison.
  EXPECT_EQ(QELDisplayMode{}.frameRate(), 0.0);
}

TEST(OutputTestSignalTest, PatternsAndSoundsKeepTheirCodesAndTexts) {
  EXPECT_EQ(static_cast<int>(OutputTestPattern::rp219), 9);
  EXPECT_EQ(title(OutputTestPattern::rp219), "SMPTE HD Bars (RP 219)");
  EXPECT_EQ(title(OutputTestPattern::grey), "Flat 50% Grey");
  // The list has its own order: the pattern with the highest code, 9, comes first, so a list
  // position must not be used as a raw code.
  EXPECT_EQ(allOutputTestPatterns.front(), OutputTestPattern::rp219);
  // The codes run from 0 to 9 without a gap and survive the round trip; the values just outside,
  // -1 and 10, give no pattern.
  for (std::int64_t raw = 0; raw <= 9; ++raw) {
    ASSERT_TRUE(outputTestPatternFromRaw(raw));
    EXPECT_EQ(static_cast<std::int64_t>(*outputTestPatternFromRaw(raw)), raw);
  }
  EXPECT_FALSE(outputTestPatternFromRaw(10));
  EXPECT_FALSE(outputTestPatternFromRaw(-1));

  EXPECT_EQ(toWire(OutputTestAudio::tone1k), "1 kHz on all channels");
  EXPECT_EQ(outputTestAudioFromWire("Channel identification"), OutputTestAudio::channelID);
  EXPECT_EQ(outputTestAudioFromWire("Off"), OutputTestAudio::off);
  // The lookup is case-sensitive, so a changed capital in a text makes an existing value
  // unreadable.
  EXPECT_FALSE(outputTestAudioFromWire("off"));
}

TEST(DeckLinkPixelFormatTest, CodesAndTheRGBRule) {
  EXPECT_EQ(DeckLinkPixelFormat::yuv8, 0x32767579);
  EXPECT_EQ(DeckLinkPixelFormat::yuv10, 0x76323130);
  EXPECT_EQ(DeckLinkPixelFormat::rgb10, 0x72323130);
  EXPECT_EQ(DeckLinkPixelFormat::menuOptions[0].second, DeckLinkPixelFormat::yuv10);
  // The rule depends on the particular connection value and not on its being non-zero: 2 and 8 are
  // refused, 1 and 4 allowed.
  for (const std::int64_t connection : {0, 2, 8}) EXPECT_FALSE(DeckLinkPixelFormat::allowsRGB10(connection));
  for (const std::int64_t connection : {1, 4}) EXPECT_TRUE(DeckLinkPixelFormat::allowsRGB10(connection));
}

TEST(PlayerDeckLinkHDRPreferenceTest, OnlyAStoredBooleanCounts) {
  platform::MemoryKeyValueStore store;
  // An empty store means enabled. The text "false" and the integer 0 are of the wrong type and
  // leave that default in place, so only a real boolean can switch the preference off.
  EXPECT_TRUE(PlayerDeckLinkHDRPreference::load(store));
  ASSERT_TRUE(store.setText("player.deckLinkHDREnabled", "false"));
  EXPECT_TRUE(PlayerDeckLinkHDRPreference::load(store));
  ASSERT_TRUE(store.setInteger("player.deckLinkHDREnabled", 0));
  EXPECT_TRUE(PlayerDeckLinkHDRPreference::load(store));
  // Saving replaces the integer left under the same key by the step before, so the load that
  // follows finds a boolean.
  ASSERT_TRUE(PlayerDeckLinkHDRPreference::save(false, store));
  EXPECT_FALSE(PlayerDeckLinkHDRPreference::load(store));
  EXPECT_EQ(store.getBoolean("player.deckLinkHDREnabled"), false);
}

}  // namespace
}  // namespace qel::capture
