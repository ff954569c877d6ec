/*
 * Checks how a DeckLink output follows a stream whose format changes while it plays. One part
 * ranks the card's modes against a source format. The other feeds decoded pictures into a state
 * object, which answers with nothing, a restart or a mismatch message; selectMode then settles a
 * pending restart, and fallingBack builds the state to use after a format has failed. Time comes
 * from a manual clock or a fixed time point passed in with each picture, so waits are exact and
 * nothing sleeps. The last tests cover the colour description sent with each frame.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink_frame_rate_matcher.hpp"
#include "capture/decklink_output_format_state.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/runtime/manual_clocks.hpp"

namespace qel::capture {
namespace {

using namespace std::chrono_literals;
using Change = DeckLinkOutputFormatState::Change;
using Decision = DeckLinkOutputFormatState::RestartDecision;
using Format = DeckLinkVideoFormat;

// The rate stays in frames a second, not fields, so it compares directly with a progressive format
// of the same numbers.
Format interlaced(std::int64_t w, std::int64_t h, std::int32_t n, std::int32_t d) {
  auto format = Format::progressive(w, h, n, d);
  format.isProgressive = false;
  return format;
}

// Asks the card nothing but records what it was asked.
struct RecordingPredicate {
  // Both lists hold positions in the mode list given to the matcher. asked keeps the order of the
  // calls, which makes the matcher's ranking visible.
  std::vector<std::int64_t> accepted;
  std::vector<std::int64_t> asked;
  std::function<bool(std::int64_t)> fn() {
    // Captures this, so the predicate object has to stay alive and in place for as long as the
    // returned function is used.
    return [this](std::int64_t i) {
      asked.push_back(i);
      return std::ranges::find(accepted, i) != accepted.end();
    };
  }
};

TEST(DeckLinkVideoFormatTest, PresetsAndYuvFormatOrder) {
  const std::pair<Format, const char*> presets[] = {
      {Format::hd1080p25, "1920x1080@25 fps"},      {Format::hd1080p2997, "1920x1080@29.97 fps"},
      {Format::hd1080p50, "1920x1080@50 fps"},      {Format::hd1080p5994, "1920x1080@59.94 fps"},
      {Format::uhd2160p25, "3840x2160@25 fps"},     {Format::uhd2160p2997, "3840x2160@29.97 fps"},
      {Format::uhd2160p50, "3840x2160@50 fps"},     {Format::uhd2160p5994, "3840x2160@59.94 fps"},
  };
  for (const auto& [preset, summary] : presets) {
    EXPECT_EQ(preset.summary(), summary);
    // The presets leave depth open and ask for no HDR, so a later picture that states either one
    // counts as a new format.
    EXPECT_TRUE(preset.isProgressive && !preset.bitDepth && !preset.requiresHDR) << summary;
  }
  // The 29.97 and 59.94 rates are kept as exact fractions over 1001, not as rounded decimals.
  EXPECT_EQ(Format::hd1080p2997.rateNumerator, 30000);
  EXPECT_EQ(Format::uhd2160p5994.rateDenominator, 1001);
  // The order matters here: 10-bit is listed ahead of 8-bit.
  EXPECT_EQ(DeckLinkPixelFormat::yuvFormats, (std::array{DeckLinkPixelFormat::yuv10, DeckLinkPixelFormat::yuv8}));
}

TEST(DeckLinkFrameRateMatcherTest, PicksTheBestSupportedModeAskingInRankOrder) {
  const auto p2997 = Format::hd1080p2997;
  // 30000/1001 frames a second is the same rate as p2997, so these two differ in scan alone.
  const auto i5994 = interlaced(1920, 1080, 30000, 1001);
  const auto p30 = Format::progressive(1920, 1080, 30, 1);
  const auto p2398 = Format::progressive(1920, 1080, 24000, 1001);
  const auto p25 = Format::hd1080p25;
  // accepted is what the card supports, chosen the index expected back, and asked the exact
  // sequence of questions. Asking stops at the first accepted mode, so asked also shows that no
  // needless question reaches the card.
  struct Case {
    const char* name;
    std::vector<Format> modes;
    Format source;
    std::vector<std::int64_t> accepted;
    std::optional<std::int64_t> chosen;
    std::vector<std::int64_t> asked;
  };
  // The order is nearest rate, then matching scan, then list position. In the second row the
  // source is 29.97 progressive: index 1 matches fully and is asked first but refused, then index
  // 0 with the same rate interlaced is accepted, and 30p at index 2 is never reached. For a 24 fps
  // source 23.98 is about 0.02 away and 25 is 1 away.
  const Case cases[] = {
      {"exact rate and scan first", {i5994, p2997, p30}, p2997, {0, 1, 2}, 1, {1}},
      {"exact rate beats scan", {i5994, p2997, p30}, p2997, {0, 2}, 0, {1, 0}},
      {"then the nearest rate", {i5994, p2997, p30}, p2997, {2}, 2, {1, 0, 2}},
      {"23.98 is nearer 24 than 25", {p25, p2398}, Format::progressive(1920, 1080, 24, 1), {0, 1}, 1, {1}},
      // Other sizes and rates with a zero or negative term are never asked.
      {"only candidates are asked",
       {p30, Format::progressive(1280, 720, 30000, 1001), p25, Format::progressive(1920, 1080, 0, 0),
        Format::progressive(1920, 1080, -30000, -1001), i5994, p2997},
       p2997,
       {},
       std::nullopt,
       {6, 5, 0, 2}},
      {"equal keys keep the listing order", {p25, p25, p25}, p25, {1, 2}, 1, {0, 1}},
      {"nothing of the size", {p25}, Format::uhd2160p25, {0}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, since asked would otherwise carry over the questions of the
    // one before.
    RecordingPredicate predicate{.accepted = c.accepted, .asked = {}};
    EXPECT_EQ(DeckLinkFrameRateMatcher::bestModeIndex(c.modes, c.source, predicate.fn()), c.chosen) << c.name;
    EXPECT_EQ(predicate.asked, c.asked) << c.name;
  }
}

TEST(DeckLinkFrameRateMatcherTest, SourceWithoutAPositiveRateRanksByScanThenListingOrder) {
  // A 0/0 source gives NaN distances; the order must still be a strict weak
  // one (UBSan and the debug checks of the sort catch it otherwise).
  const std::vector<Format> modes = {interlaced(1920, 1080, 25, 1), Format::hd1080p25, Format::hd1080p50,
                                     interlaced(1920, 1080, 30000, 1001), Format::hd1080p2997};
  // The pairs are numerator and denominator of the source rate: no rate at all, a division by
  // zero, and a true zero.
  for (const auto& [n, d] : {std::pair{0, 0}, std::pair{25, 0}, std::pair{0, 1}}) {
    for (int run = 0; run < 3; ++run) {
      // Accepts nothing, so the matcher has to go through all five modes and asked shows the
      // complete ranking. The repeated runs must agree.
      RecordingPredicate predicate;
      EXPECT_EQ(DeckLinkFrameRateMatcher::bestModeIndex(modes, Format::progressive(1920, 1080, n, d), predicate.fn()),
                std::nullopt);
      // 0/0 (NaN) and 25/0 (infinitely far) leave only the scan to rank
      // by; 0/1 is nearest the slowest modes.
      const auto expected = d == 0 ? std::vector<std::int64_t>{1, 2, 4, 0, 3} : std::vector<std::int64_t>{1, 0, 4, 3, 2};
      // For 0/1 the distance is the mode's own rate: the two at 25 come first, then the two at
      // 29.97, then 50, and within an equal rate the progressive one leads, giving 1, 0, 4, 3, 2.
      // With a zero denominator the three progressive modes come first in list order, then the two
      // interlaced ones.
      EXPECT_EQ(predicate.asked, expected) << n << "/" << d;
    }
  }
}

TEST(DeviceIdentityTest, PrefersThePersistentIdentifier) {
  using Kind = DeviceIdentity::Kind;
  EXPECT_EQ(DeviceIdentity::from(7, 9), (DeviceIdentity{Kind::persistent, 7}));
  // Zero means that the card has no such identifier, so the topological one is used. With both
  // zero there is no identity at all.
  EXPECT_EQ(DeviceIdentity::from(0, 9), (DeviceIdentity{Kind::topology, 9}));
  EXPECT_EQ(DeviceIdentity::from(0, 0), std::nullopt);
  // The same number from the two sources must not match, so the kind is part of the comparison.
  EXPECT_NE(DeviceIdentity::from(9, 0), DeviceIdentity::from(0, 9));
  platform::decklink::SimulatedDeckLink card;
  platform::decklink::SimulatedDeviceDescription description;
  // A negative identifier is still a valid one; only zero counts as missing.
  description.persistentID = -3;
  description.topologicalID = 4;
  const QELDeckLinkDevice device(card.device(card.addDevice(description)));
  EXPECT_EQ(DeviceIdentity::from(device), (DeviceIdentity{Kind::persistent, -3}));
}

// One observation of a script and what it must give.
struct Step {
  // The size is that of the decoded picture, while stream is the format the stream announces, if
  // it does. The two can disagree for a while, and that is what the scripts play with.
  std::int64_t width, height;
  std::optional<Format> stream;
  platform::Duration advance;  // moved on the clock before the observation
  // Empty when the observation must lead to no change.
  std::optional<Change> expected;
  std::optional<std::int64_t> bitDepth = std::nullopt;
  std::optional<bool> requiresHDR = std::nullopt;
};

// State and clock are taken by reference, so a later script on the same state continues where the
// previous one stopped. Step numbers in failure messages count from 0.
void runScript(DeckLinkOutputFormatState& state, platform::ManualClocks& clocks, const std::vector<Step>& steps,
               const char* name) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // The clock moves first, so a step's advance is the time since the previous picture.
    clocks.advance(s.advance);
    EXPECT_EQ(state.observeDecodedFrame(s.width, s.height, s.stream, s.bitDepth, s.requiresHDR,
                                        clocks.monotonicNow()),
              s.expected)
        << name << ", step " << i;
  }
}

// Source and running mode start out equal, in 10-bit YUV on a card with HDR metadata and without
// an identity, so the first change seen comes from the test's own picture.
DeckLinkOutputFormatState stateOn(const Format& format, bool autoConfig) {
  return DeckLinkOutputFormatState(format, format, autoConfig, DeckLinkPixelFormat::yuv10, std::nullopt, true);
}

TEST(DeckLinkOutputFormatStateTest, DebouncesADisagreeingDecodedSizeForOneSecond) {
  const auto hd = Format::hd1080p25;
  const auto sd = Format::progressive(1280, 720, 25, 1);
  platform::ManualClocks clocks;
  auto state = stateOn(hd, true);
  // The wait starts at 0 and the third picture arrives at exactly 1000 ms, which is already
  // enough. The restart carries the format in use before the change, not the new one.
  runScript(state, clocks,
            {
                {1280, 720, hd, 0s, std::nullopt},
                {1280, 720, hd, 500ms, std::nullopt},
                {1280, 720, hd, 500ms, Change::restart(hd)},
            },
            "one size");
  // Size from the decoded picture, rate from the stream, which still announces 1920x1080 at 25.
  EXPECT_EQ(state.source(), sd);
  EXPECT_FALSE(state.disagreement());
  EXPECT_TRUE(state.restartPending());
  // Still false, since the mode changes only when the output is really restarted; until then the
  // new source and the old mode differ.
  EXPECT_FALSE(state.decodedSizeMatchesMode());
  // Pending: ignored, even a picture that fits the mode again.
  runScript(state, clocks, {{1920, 1080, hd, 5s, std::nullopt}, {640, 360, std::nullopt, 0s, std::nullopt}},
            "pending");
  // The fitting 1920x1080 picture was ignored as well, so the answers are still those from the
  // moment the restart was requested.
  EXPECT_FALSE(state.decodedSizeMatchesMode());
  EXPECT_FALSE(state.framesFitMode());
  EXPECT_EQ(state.source(), sd);

  auto other = stateOn(hd, true);
  // 1280x720 has waited 900 ms when 960x540 replaces it. That time is not credited to the new
  // size, which needs its own 600 + 400 ms.
  runScript(other, clocks,
            {
                {1280, 720, hd, 0s, std::nullopt},
                {960, 540, hd, 900ms, std::nullopt},  // another size: the wait starts again
                {960, 540, hd, 600ms, std::nullopt},
                {960, 540, hd, 400ms, Change::restart(hd)},
            },
            "another size");
  EXPECT_EQ(other.source(), Format::progressive(960, 540, 25, 1));

  // An agreeing picture in between clears the wait.
  auto agreeing = stateOn(hd, true);
  // The fitting picture at 500 ms ends the first wait. The next one starts at 1100 ms, so 999 ms
  // later is still too early and one more millisecond completes it.
  runScript(agreeing, clocks,
            {
                {1280, 720, hd, 0s, std::nullopt},
                {1920, 1080, hd, 500ms, std::nullopt},
                {1280, 720, hd, 600ms, std::nullopt},
                {1280, 720, hd, 999ms, std::nullopt},
                {1280, 720, hd, 1ms, Change::restart(hd)},
            },
            "agreeing between");

  // A stream that announces the new size, or none at all, is followed at once.
  auto announced = stateOn(hd, true);
  // Picture and stream agree on 1280x720, so there is nothing to wait for.
  runScript(announced, clocks, {{1280, 720, sd, 0s, Change::restart(hd)}}, "announced");
  auto silent = stateOn(hd, true);
  runScript(silent, clocks, {{1280, 720, std::nullopt, 0s, Change::restart(hd)}}, "no stream format");
  // With no stream format to consult, the rate of 25 is kept from the previous source.
  EXPECT_EQ(silent.source(), sd);
}

// Without automatic configuration the user has to act, so a mismatch yields a message in place of
// a restart, and not once more for each further picture.
TEST(DeckLinkOutputFormatStateTest, WithoutAutoConfigReportsAMismatchOnce) {
  const auto hd = Format::hd1080p25;
  const auto hdInterlaced = interlaced(1920, 1080, 25, 1);
  platform::ManualClocks clocks;
  auto state = stateOn(hd, false);
  runScript(state, clocks,
            {
                {1280, 720, hd, 0s,
                 Change::mismatch("Stream is now 1280x720@25 fps. Blackmagic output is set to 1920x1080@25 fps. "
                                  "Choose a matching mode or device.")},
                {1280, 720, hd, 0s, std::nullopt},
                {1920, 1080, hd, 0s, std::nullopt},           // back to the mode
                {1920, 1080, hdInterlaced, 0s, std::nullopt},  // scan alone still fits
            },
            "manual");
  // The source is followed even though the output is left alone, so it now records the interlaced
  // scan.
  EXPECT_EQ(state.source(), hdInterlaced);
  // No restart is ever requested in this mode, so later pictures are not held back as they are
  // while one is pending.
  EXPECT_FALSE(state.restartPending());
  EXPECT_TRUE(state.framesFitMode());
  // The stream comes first and the output's mode second; swapped arguments would tell the user to
  // change the wrong side.
  EXPECT_EQ(deckLinkModeMismatchMessage(Format::uhd2160p25, hd),
            "Stream is now 3840x2160@25 fps. Blackmagic output is set to 1920x1080@25 fps. Choose a matching mode "
            "or device.");
}

// The same new depth or HDR need is fed in with and without automatic configuration. The source is
// updated either way, but a restart follows only in the first case.
TEST(DeckLinkOutputFormatStateTest, BitDepthAndHDRNeedRestartOnlyWithAutoConfig) {
  auto deep = Format::hd1080p25;
  deep.bitDepth = 10;
  // bitDepth and requiresHDR are what the picture itself reports, and empty means that it says
  // nothing. streamSaysHDR goes into the announced format.
  struct Case {
    bool autoConfig;
    std::optional<std::int64_t> bitDepth;
    std::optional<bool> requiresHDR;
    bool streamSaysHDR;
    bool restarts;
    Format sourceAfter;
  };
  auto shallow = deep;
  shallow.bitDepth = 8;
  auto hdr = deep;
  hdr.requiresHDR = true;
  const Case cases[] = {
      {true, 8, std::nullopt, false, true, shallow},  {false, 8, std::nullopt, false, false, shallow},
      {true, std::nullopt, true, false, true, hdr},   {false, std::nullopt, true, false, false, hdr},
      {true, std::nullopt, std::nullopt, true, true, hdr},
      {true, 10, false, true, false, deep},  // the picture's own HDR need wins over the stream's
      {true, std::nullopt, std::nullopt, false, false, deep},
  };
  for (const auto& c : cases) {
    auto state = stateOn(deep, c.autoConfig);
    // Size, rate and scan match the running mode, so depth and HDR are the only things that can
    // cause a restart.
    auto stream = Format::hd1080p25;  // announces no depth: the source's stays
    stream.requiresHDR = c.streamSaysHDR;
    const auto change =
        state.observeDecodedFrame(1920, 1080, stream, c.bitDepth, c.requiresHDR, platform::MonotonicClock::time_point{});
    EXPECT_EQ(change, c.restarts ? std::optional(Change::restart(deep)) : std::nullopt) << c.autoConfig;
    // Also checked where no restart is expected, because the manual cases must still take over the
    // new depth or HDR need.
    EXPECT_EQ(state.source(), c.sourceAfter);
  }
}

TEST(DeckLinkOutputFormatStateTest, SelectModeAnswersAndSettlesThePendingRestart) {
  const std::vector<Format> modes = {Format::hd1080p25, Format::hd1080p50, Format::progressive(1280, 720, 50, 1)};
  const auto all = [](std::int64_t) { return true; };
  const auto none = [](std::int64_t) { return false; };
  // pendingAfter is what must remain of the restart that was pending before the mode was selected.
  struct Case {
    const char* name;
    Format stream;
    std::function<bool(std::int64_t)> isSupported;
    Decision decision;
    bool pendingAfter;
  };
  // The number in reconfigure is the index into modes. Only that decision leaves the restart
  // pending, because the output still has to be reconfigured. The others keep the running mode, so
  // nothing is left to wait for and pictures are observed again.
  const Case cases[] = {
      {"the running mode", Format::hd1080p25, all, Decision::unchanged(), false},
      {"another mode", Format::hd1080p50, all, Decision::reconfigure(1), true},
      {"no mode of the size", Format::uhd2160p25, all,
       Decision::keepEnabled(deckLinkModeMismatchMessage(Format::uhd2160p25, Format::hd1080p25)), false},
      {"no supported mode", Format::hd1080p50, none,
       Decision::keepEnabled(deckLinkModeMismatchMessage(Format::hd1080p50, Format::hd1080p25)), false},
  };
  for (const auto& c : cases) {
    auto state = stateOn(Format::hd1080p25, true);
    // A known bit depth alone is a new source: the restart is pending.
    const auto& stream = c.stream;
    // The state begins with no known depth, so the 10 given here makes a restart due even where
    // size and rate equal the running mode.
    state.observeDecodedFrame(stream.width, stream.height, stream, 10, std::nullopt, {});
    ASSERT_TRUE(state.restartPending()) << c.name;
    // The chosen mode is compared with the running one by what the output needs: the extra bit
    // depth of the source does not stop the first case from being unchanged.
    EXPECT_EQ(state.selectMode(modes, c.isSupported), c.decision) << c.name;
    EXPECT_EQ(state.restartPending(), c.pendingAfter) << c.name;
  }
}

// Shows how a format that the output failed to start with is remembered, so that a stream which
// keeps announcing it cannot cause an endless series of restarts.
TEST(DeckLinkOutputFormatStateTest, AFailingSourceGetsOneRetryUntilAnotherIsSeen) {
  const auto hd = Format::hd1080p25;
  const auto fast = Format::hd1080p50;
  const auto identity = DeviceIdentity::from(5, 0);
  DeckLinkOutputFormatState state(hd, hd, true, DeckLinkPixelFormat::yuv8, identity, false);
  const platform::MonotonicClock::time_point now{};
  EXPECT_EQ(state.observeDecodedFrame(1920, 1080, fast, std::nullopt, std::nullopt, now), Change::restart(hd));

  // Returns a new state back on the old format, with the failed one noted. Pixel format, identity
  // and HDR support are carried over, and the pending restart is gone so that pictures are
  // observed again.
  auto first = state.fallingBack(fast);
  EXPECT_EQ(first.source(), hd);
  EXPECT_EQ(first.mode(), hd);
  EXPECT_FALSE(first.restartPending());
  EXPECT_EQ(first.pixelFormat(), DeckLinkPixelFormat::yuv8);
  EXPECT_EQ(first.deviceIdentity(), identity);
  EXPECT_FALSE(first.supportsHDRMetadata());
  ASSERT_TRUE(first.failedSource());
  EXPECT_TRUE(first.failedSource()->canRetry);
  // canRetry was true, so the same format may ask for a restart one more time.
  EXPECT_EQ(first.observeDecodedFrame(1920, 1080, fast, std::nullopt, std::nullopt, now), Change::restart(hd));

  // The same format failing again uses up the retry.
  auto second = first.fallingBack(fast);
  ASSERT_TRUE(second.failedSource());
  EXPECT_FALSE(second.failedSource()->canRetry);
  // Now the failed format is ignored however often it is seen, and the source stays on the format
  // that works.
  EXPECT_EQ(second.observeDecodedFrame(1920, 1080, fast, std::nullopt, std::nullopt, now), std::nullopt);
  EXPECT_EQ(second.observeDecodedFrame(1920, 1080, fast, std::nullopt, std::nullopt, now), std::nullopt);
  EXPECT_EQ(second.source(), hd);
  // Another format clears the block.
  EXPECT_EQ(second.observeDecodedFrame(1920, 1080, Format::hd1080p2997, std::nullopt, std::nullopt, now),
            Change::restart(hd));
  // The block lasts only until some other format is seen, after which the earlier failure is
  // forgotten.
  EXPECT_FALSE(second.failedSource());

  // A different format failing after F gets its own retry.
  auto third = second.fallingBack(Format::hd1080p2997).fallingBack(fast);
  // The retry belongs to one format: the latest failure differs from the one noted just before, so
  // it counts as a first failure.
  EXPECT_TRUE(third.failedSource()->canRetry);
}

// Goes through each combination of primaries, transfer, HDR support and pixel format, and compares
// the state with the rule written out in the hdr, keeps and rec2020 values below.
TEST(DeckLinkOutputFormatStateTest, HDRGoesOutAsHDROnlyIn10BitYUVOnACardWithMetadata) {
  using core::VTColorPrimaries;
  using core::VTTransferFunction;
  const std::int32_t pixelFormats[] = {DeckLinkPixelFormat::yuv10, DeckLinkPixelFormat::yuv8,
                                       DeckLinkPixelFormat::bgra8, DeckLinkPixelFormat::argb8,
                                       DeckLinkPixelFormat::rgb10};
  const auto metadata = OutputHDRMetadata::testSignal(OutputHDRMetadata::kPQ);
  // Both loops cast plain numbers from 0 up to a named value, so they cover an enumeration just as
  // far as its values are consecutive and that one is the last.
  for (int p = 0; p <= static_cast<int>(VTColorPrimaries::ebu3213); ++p) {
    for (int t = 0; t <= static_cast<int>(VTTransferFunction::hlg); ++t) {
      for (const bool supportsHDR : {false, true}) {
        for (const auto pixelFormat : pixelFormats) {
          const core::VideoColorContract contract{.primaries = static_cast<VTColorPrimaries>(p),
                                                  .transfer = static_cast<VTTransferFunction>(t),
                                                  .matrix = core::VTMatrixCoefficients::bt2020nc,
                                                  .range = core::SignalRange::full};
          const bool hdr = t == static_cast<int>(VTTransferFunction::pq) || t == static_cast<int>(VTTransferFunction::hlg);
          // SDR always passes unchanged. HDR needs both the card's metadata support and 10-bit
          // YUV; PQ in 8-bit YUV, for one, fails even on a capable card.
          const bool keeps = !hdr || (supportsHDR && pixelFormat == DeckLinkPixelFormat::yuv10);
          const DeckLinkOutputFormatState state(Format::hd1080p25, Format::hd1080p25, true, pixelFormat,
                                                std::nullopt, supportsHDR);
          // HDR that cannot be kept becomes BT.709 in primaries, transfer and matrix together, so
          // the description never mixes the two systems.
          const auto expected =
              keeps ? contract
                    : core::VideoColorContract{VTColorPrimaries::bt709, VTTransferFunction::bt709,
                                               core::VTMatrixCoefficients::bt709, core::SignalRange::full};
          EXPECT_EQ(state.outputColorContract(contract), expected) << p << " " << t << " " << pixelFormat;

          // The flags start empty, so a callback that is not called shows up as a mismatch.
          // scheduled starts with a real SDR signal for the same reason: an expected empty value
          // must have been written by the callback.
          std::optional<bool> flagSet;
          std::optional<bool> flagScheduled;
          std::optional<OutputHDRMetadata> scheduled = OutputHDRMetadata::testSignal(OutputHDRMetadata::kSDR);
          const auto result = state.applyOutputColor(
              contract, metadata, [&](bool flag) { flagSet = flag; },
              [&](bool flag, const std::optional<OutputHDRMetadata>& hdrMetadata)
                  -> std::expected<bool, DeckLinkOutputError> {
                flagScheduled = flag;
                scheduled = hdrMetadata;
                return true;
              });
          // The flag follows the colour that really goes out: BT.2020 primaries with PQ in 8-bit
          // YUV fall back to BT.709, so the flag is false there. SDR in BT.2020 keeps it true.
          const bool rec2020 = keeps && p == static_cast<int>(VTColorPrimaries::bt2020);
          EXPECT_EQ(result, true);
          // The card's switch and the frame's own flag have to agree, otherwise the connector and
          // the frame would announce different colour spaces.
          EXPECT_EQ(flagSet, rec2020) << p << " " << t << " " << pixelFormat;
          EXPECT_EQ(flagScheduled, rec2020);
          // Metadata goes only with HDR that is kept. An SDR frame gets an empty value even though
          // the caller supplied some.
          EXPECT_EQ(scheduled, hdr && keeps ? std::optional(metadata) : std::nullopt) << p << " " << t;
        }
      }
    }
  }
}

TEST(DeckLinkOutputFormatStateTest, TheDevicesSchedulingErrorReachesTheCallerUnchanged) {
  const auto state = stateOn(Format::hd1080p25, true);
  const auto error = DeckLinkOutputError::scheduleFailed("card refused the frame");
  const core::VideoColorContract pq{core::VTColorPrimaries::bt2020, core::VTTransferFunction::pq,
                                    core::VTMatrixCoefficients::bt2020nc, core::SignalRange::video};
  // The callback stands in for the device's scheduling call, and whatever it returns has to come
  // back as it is.
  const auto result = state.applyOutputColor(
      pq, std::nullopt, [](bool) {},
      [&](bool, const std::optional<OutputHDRMetadata>&) -> std::expected<bool, DeckLinkOutputError> {
        return std::unexpected(error);
      });
  EXPECT_EQ(result, std::unexpected(error));
  // A refusal without an error is a separate outcome: false must remain false and not turn into an
  // error or a success.
  const auto refused = state.applyOutputColor(
      pq, std::nullopt, [](bool) {},
      [](bool, const std::optional<OutputHDRMetadata>&) -> std::expected<bool, DeckLinkOutputError> {
        return false;
      });
  EXPECT_EQ(refused, false);
}

}  // namespace
}  // namespace qel::capture
