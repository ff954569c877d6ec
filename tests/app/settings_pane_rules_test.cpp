// The settings panes' texts and tables without a window: the stream
// statistics' formats and colours, the viewer profile's two switches both
// ways, the detected input range line, the pickers' options and the audio
// delay readout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/window/audio_section_rules.hpp"
#include "app/window/colour_settings_rules.hpp"
#include "app/window/stream_info_rows.hpp"
#include "core/diagnostic_report.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/kit/look_switches.hpp"

namespace qel::app {
namespace {

using media::ViewerColorProfile;

// The two looks differ in this one flag, and a colour or text role gets its final value when it is
// resolved against one of them.
const ui::LookContext kAngular{.angularControls = true};
const ui::LookContext kLegacy{.angularControls = false};

// Looks a row up by label so that the cases do not depend on row order. The result refers into
// `rows`, which must outlive it.
const StreamInfoRow& row(const std::array<StreamInfoRow, 8>& rows, std::string_view label) {
  for (const auto& each : rows)
    if (each.label == label) return each;
  // A missing label fails the test without ending it; the first row is returned because the
  // reference has to point at something.
  ADD_FAILURE() << "no row " << label;
  return rows.front();
}

TEST(StreamInfoRowsTest, EachFigureHasItsFormatAndColour) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*fill)(core::DiagnosticReport&);
    std::string_view label;
    std::string value;
    ui::SrgbColor color;  // the same in both looks
  };
  const auto& tertiary = ui::QELColors::textTertiary();
  const auto& secondary = ui::QELColors::textSecondary();
  const auto& error = ui::QELColors::statusError();
  // Loss arrives in hundredths of a percent, so 250 reads as 2.50%. 3599.99 seconds is cut to
  // 59:59, where rounding would give 1:00:00. The decoded count is the largest unsigned 64-bit
  // number, whose digits would change if it passed through a signed or floating-point type. A zero
  // count is dimmed to tertiary; one decode error turns red at once, while one late frame stays
  // secondary.
  const std::vector<Case> cases{
      {"rtt", [](auto& r) { r.rttMs = 42; }, "RTT", "42ms", secondary},
      {"loss", [](auto& r) { r.packetLossPct = 250; }, "Loss", "2.50%", error},
      {"no loss", [](auto&) {}, "Loss", "0.00%", tertiary},
      {"one late frame", [](auto& r) { r.lateFrames = 1; }, "Late frames", "1", secondary},
      {"no late frame", [](auto&) {}, "Late frames", "0", tertiary},
      {"one decode error", [](auto& r) { r.decodeErrors = 1; }, "Decode errors", "1", error},
      {"no decode error", [](auto&) {}, "Decode errors", "0", tertiary},
      {"decoded", [](auto& r) { r.framesDecoded = 18446744073709551615ULL; }, "Decoded", "18446744073709551615",
       secondary},
      {"rendered", [](auto& r) { r.framesRendered = 7; }, "Rendered", "7", secondary},
      {"below an hour", [](auto& r) { r.sessionDurationSeconds = 3599.99; }, "Duration", "59:59", secondary},
      {"an hour", [](auto& r) { r.sessionDurationSeconds = 3600; }, "Duration", "1:00:00", secondary},
      {"ten hours", [](auto& r) { r.sessionDurationSeconds = 36000; }, "Duration", "10:00:00", secondary},
      {"not a number", [](auto& r) { r.sessionDurationSeconds = std::nan(""); }, "Duration", "--:--", secondary},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh report, so a figure set by one cannot colour another.
    core::DiagnosticReport report;
    c.fill(report);
    const auto rows = streamInfoRows(report);
    const StreamInfoRow& shown = row(rows, c.label);
    EXPECT_EQ(shown.value, c.value) << c.name;
    EXPECT_EQ(shown.color.resolve(kAngular), c.color) << c.name;
    EXPECT_EQ(shown.color.resolve(kLegacy), c.color) << c.name;
  }
}

TEST(StreamInfoRowsTest, AllZeroReportShowsEveryRowInOrderAndTheBitrateFollowsTheLook) {
  const auto rows = streamInfoRows(core::DiagnosticReport{});
  std::vector<std::string> labels;
  for (const auto& each : rows) labels.push_back(each.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Bitrate", "RTT", "Decoded", "Rendered", "Decode errors", "Late frames",
                                              "Loss", "Duration"}));
  EXPECT_EQ(rows[0].value, "0.0 Mbps");
  // Zero seconds is a real duration and reads 00:00; the dashes are kept for values that cannot be
  // shown.
  EXPECT_EQ(rows[7].value, "00:00");

  core::DiagnosticReport report;
  report.currentBitrateKbps = 12'345;
  const StreamInfoRow bitrate = streamInfoRows(report)[0];
  // 12345 kbps is 12.345 Mbps, shown with one decimal.
  EXPECT_EQ(bitrate.value, "12.3 Mbps");
  EXPECT_EQ(bitrate.color.resolve(kAngular), ui::srgbWhite(0.66));
  // Unlike the figures in the table above, the bitrate is coloured by the look: a light grey in
  // the angular one and cyan in the legacy one.
  EXPECT_EQ(bitrate.color.resolve(kLegacy), (ui::SrgbColor{0, 1, 1, 1}));
}

TEST(StreamInfoRowsTest, DurationsBeyondAWholeNumberOfSecondsShowDashes) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases{
      {75.9, "01:15"},   {3725, "1:02:05"},
      {-0.5, "00:00"},   {inf, "--:--"},
      {-inf, "--:--"},   {9223372036854775808.0, "--:--"},
      {-1e300, "--:--"}, {9.2e18, "2555555555555555:33:20"},
  };
  // Fractions are cut towards zero, so 75.9 reads 01:15 and -0.5 reads 00:00. 9223372036854775808
  // is 2^63, one more than a signed 64-bit integer can hold, and gives dashes. 9.2e18 still fits:
  // divided by 3600 it leaves 2000 seconds, which is 33:20.
  for (const auto& [seconds, text] : cases) EXPECT_EQ(streamDurationText(seconds), text) << seconds;
}

TEST(ViewerProfileTableTest, TheTwoSwitchesAreViewsOfOneProfileBothWays) {
  // The first value is useDisplayProfile and the second is the sRGB preview switch; the third
  // equals the first in all three profiles.
  EXPECT_EQ(viewerProfileSwitches(ViewerColorProfile::displayProfile), (ViewerProfileSwitches{true, false, true}));
  EXPECT_EQ(viewerProfileSwitches(ViewerColorProfile::sRGBPreview), (ViewerProfileSwitches{true, true, true}));
  EXPECT_EQ(viewerProfileSwitches(ViewerColorProfile::displayNative), (ViewerProfileSwitches{false, false, false}));

  // With "sRGB preview" on, the first switch off gives displayNative (both
  // off), and on again gives displayProfile, not sRGBPreview.
  ViewerColorProfile profile = ViewerColorProfile::sRGBPreview;
  // Each step reads the switch from the current profile and passes its opposite, as a click would.
  // The profile is the one stored value, so the switches cannot drift away from it.
  profile = profileForDisplayProfileSwitch(!viewerProfileSwitches(profile).useDisplayProfile);
  EXPECT_EQ(profile, ViewerColorProfile::displayNative);
  EXPECT_EQ(viewerProfileSwitches(profile), (ViewerProfileSwitches{false, false, false}));
  // displayNative keeps no trace of the earlier preview, which is why switching on again cannot
  // bring it back.
  profile = profileForDisplayProfileSwitch(!viewerProfileSwitches(profile).useDisplayProfile);
  EXPECT_EQ(profile, ViewerColorProfile::displayProfile);

  EXPECT_EQ(profileForSRGBPreviewSwitch(true), ViewerColorProfile::sRGBPreview);
  // Switching the preview off falls back to displayProfile, not to displayNative, so the first
  // switch stays on.
  EXPECT_EQ(profileForSRGBPreviewSwitch(false), ViewerColorProfile::displayProfile);
}

TEST(ColourSettingsRulesTest, TheDetectedLineFollowsTheDetectedRangeAlone) {
  // With nothing detected there is no text at all, which a caller can tell apart from an empty
  // line.
  EXPECT_EQ(detectedInputRangeText(std::nullopt), std::nullopt);
  EXPECT_EQ(detectedInputRangeText(core::SignalRange::video), "Detected Video");
  EXPECT_EQ(detectedInputRangeText(core::SignalRange::full), "Detected Full");
}

TEST(ColourSettingsRulesTest, PickersOfferEveryCaseInDeclarationOrder) {
  // The parameter is generic because the pickers' options may differ in type; each needs only a
  // label that a string can be built from.
  auto labels = [](auto options) {
    std::vector<std::string> out;
    for (const auto& option : options) out.emplace_back(option.label);
    return out;
  };
  EXPECT_EQ(labels(sourceOverrideOptions()),
            (std::vector<std::string>{"Auto", "Rec.709 SDR", "Display P3 SDR", "Rec.2020 PQ", "Rec.2020 HLG"}));
  EXPECT_EQ(labels(inputDataLevelOptions()), (std::vector<std::string>{"Auto", "Video", "Full"}));
  EXPECT_EQ(labels(outputColorTargetOptions()),
            (std::vector<std::string>{"Match Source", "Rec.709 SDR", "Rec.2020 PQ", "Rec.2020 HLG"}));
  EXPECT_EQ(labels(lutScopeOptions()), (std::vector<std::string>{"Preview Only", "Preview + Output"}));
  // The index counts from 0 in the order listed above: Match Source is 0, so Rec.2020 HLG is 3.
  // Reordering the options would change it.
  EXPECT_EQ(pickerIndex(outputColorTargetOptions(), PlayerOutputColorTarget::rec2020HLG), 3);
  EXPECT_EQ(activeLUTText(std::nullopt), "None");
  // "Clear LUT": upper case and the danger red only in the legacy look.
  EXPECT_EQ(clearLUTColor().resolve(kAngular), ui::QELColors::textPrimary());
  EXPECT_EQ(clearLUTColor().resolve(kLegacy), ui::QELColors::legacyDanger());
  EXPECT_EQ(clearLUTRole().resolve(kAngular).textCase, ui::TextCase::none);
  EXPECT_EQ(clearLUTRole().resolve(kLegacy).textCase, ui::TextCase::uppercase);
  EXPECT_EQ(activeLUTText(std::string("Film.cube")), "Film.cube");
}

TEST(AudioSectionRulesTest, TheDelayReadoutIsTheTruncatedValueAndMs) {
  // 249.9 is cut to 249, not rounded to 250. Converting NaN or 1e300 to an integer is undefined in
  // C++, so such values must be caught first; both read as 0ms, and the huge one is not held at
  // some maximum.
  const std::vector<std::pair<double, std::string>> cases{
      {0, "0ms"}, {500, "500ms"}, {249.9, "249ms"}, {std::nan(""), "0ms"}, {1e300, "0ms"}};
  for (const auto& [delay, text] : cases) EXPECT_EQ(audioDelayReadout(delay), text) << delay;
}

}  // namespace
}  // namespace qel::app
