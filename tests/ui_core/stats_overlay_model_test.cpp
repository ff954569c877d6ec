// The statistics panel's lines from its inputs, the role's raw texts, the
// size value's combination and the one-line diagnostics readout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/overlays/diagnostics_overlay_model.hpp"
#include "ui/core/overlays/qel_native_stats_size_preference_key.hpp"
#include "ui/core/overlays/stats_overlay_model.hpp"

namespace qel::ui {
namespace {

using core::DiagnosticReport;

// Feeds reports and overlay fields to statsPanel and reads the resulting lines back by name, so
// the checks concern text, colour and font and not drawing. A null report stands for no
// connection, which is different from a report full of zeros: the first gives an offline or
// preview header, the second a connected one. The later tests cover the panel's size, the way
// sizes combine, the role's raw texts and the separate one-line readout, which formats the same
// report in its own way.
constexpr auto kPlayer = StatsRole::player;
constexpr auto kStreamer = StatsRole::streamer;
// Used as a session duration, to show that a value with no finite number of seconds is left out of
// the footer.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A line named by its row label, or by its kind for the unlabelled lines.
const StatsLine* findLine(const StatsPanel& panel, std::string_view name) {
  for (const auto& block : panel.blocks)
    for (const auto& line : block) {
      // Rows are compared by label alone. The other kinds answer to fixed names, so a misspelt
      // name finds nothing and would let a case that expects absence pass.
      if (line.kind == StatsLineKind::row ? line.label == name
                                          : (name == "header" && line.kind == StatsLineKind::header) ||
                                                (name == "signal" && line.kind == StatsLineKind::signal) ||
                                                (name == "encode" && line.kind == StatsLineKind::encode) ||
                                                (name == "footer" && line.kind == StatsLineKind::footer) ||
                                                (name == "timecode" && line.kind == StatsLineKind::timecode))
        return &line;
    }
  return nullptr;
}

// Starts from a default report, so a case spells out just the members it depends on. The callback
// must take its argument by reference, or its changes would go to a copy.
DiagnosticReport reportWith(auto change) {
  DiagnosticReport report;
  change(report);
  return report;
}

// Same scheme as reportWith; members left alone keep their defaults, which the cases use to stand
// for absent inputs.
StatsOverlayFields fieldsWith(auto change) {
  StatsOverlayFields fields;
  change(fields);
  return fields;
}

// One panel input and the single line to look for in the result. An empty report is passed on as a
// null pointer.
struct LineCase {
  const char* name;
  StatsRole role;
  std::optional<DiagnosticReport> report;
  StatsOverlayFields fields;
  const char* line;                     // a row label or a line kind
  // An empty string is not the same as nullopt: the empty HDR mode case expects a row that is
  // present with no text.
  std::optional<std::string> expected;  // nullopt: the line is absent
  bool alert = false;
};

TEST(StatsOverlayModelTest, LinesFromTheInputs) {
  // Rates are divided by 1000 and shown with one decimal, so 12345 kbps reads 12.3 Mb/s. The loss
  // and overhead inputs count hundredths of a percent: 125 becomes 1.25% and 1234 becomes 12.3%.
  // The 250 kbps case is an exact tie at 0.25 and expects 0.2, so a formatter that rounds halves
  // up would fail it.
  const LineCase cases[] = {
      {"preview header", kPlayer, std::nullopt, fieldsWith([](auto& f) { f.signalResolution = "1280x720"; }), "header",
       "SIGNAL PREVIEW"},
      {"preview has no diagnostics", kPlayer, std::nullopt,
       fieldsWith([](auto& f) { f.signalResolution = "1280x720"; }), "Receive", std::nullopt},
      {"preview footer holds only viewers", kPlayer, std::nullopt, fieldsWith([](auto& f) {
         // A resolution without a report makes this a preview. There is no session to time, so the
         // footer has the viewer count and no 00:00:00 in front.
         f.signalResolution = "1280x720";
         f.viewerCount = 3;
       }),
       "footer", "3 viewers"},
      {"offline header", kPlayer, std::nullopt, fieldsWith([](auto& f) { f.signalFPS = "50"; }), "header", "OFFLINE"},
      {"an fps alone shows no signal line", kPlayer, std::nullopt, fieldsWith([](auto& f) { f.signalFPS = "50"; }),
       "signal", std::nullopt},
      {"player without tier", kPlayer, DiagnosticReport{}, {}, "header", "RECEIVER \u00B7 CONNECTED"},
      {"streamer without tier", kStreamer, DiagnosticReport{}, {}, "header", "SENDER \u00B7 CONNECTED"},
      {"lower-case tier upper-cased", kPlayer, DiagnosticReport{},
       fieldsWith([](auto& f) { f.transportTier = "relay-quic"; }), "header", "RECEIVER \u00B7 RELAY-QUIC"},
      {"markup in a tier stays characters", kPlayer, DiagnosticReport{},
       fieldsWith([](auto& f) { f.transportTier = "<b>x</b>"; }), "header", "RECEIVER \u00B7 <B>X</B>"},
      {"resolution and fps", kPlayer, std::nullopt, fieldsWith([](auto& f) {
         // The letter x between the numbers becomes a multiplication sign. The fps is an addition
         // to the resolution; the case above shows that it makes no line by itself.
         f.signalResolution = "1920x1080";
         f.signalFPS = "50";
       }),
       "signal", "1920\u00D71080 \u00B7 50 fps"},
      {"encode line", kPlayer, std::nullopt, fieldsWith([](auto& f) {
         // With the three parts present they are joined in the order codec, depth, chroma. The
         // cases below take the depth away.
         f.encodingCodec = "HEVC";
         f.encodeBitDepth = 10;
         f.encodeChroma = "4:2:2";
       }),
       "encode", "HEVC \u00B7 10-bit \u00B7 4:2:2"},
      {"bit depth 0", kPlayer, std::nullopt, fieldsWith([](auto& f) {
         // A depth of 0 counts as unknown and must leave neither "0-bit" nor a doubled separator.
         f.encodingCodec = "HEVC";
         f.encodeBitDepth = 0;
         f.encodeChroma = "4:2:0";
       }),
       "encode", "HEVC \u00B7 4:2:0"},
      {"bit depth absent", kPlayer, std::nullopt, fieldsWith([](auto& f) {
         // Here the depth is never set, and the result has the same shape as for 0.
         f.encodingCodec = "H.264";
         f.encodeChroma = "4:2:0";
       }),
       "encode", "H.264 \u00B7 4:2:0"},
      {"colour joins skip empty items", kPlayer, std::nullopt, fieldsWith([](auto& f) {
         // The empty item in the middle is dropped before joining, so one separator remains
         // between its neighbours. If no item is left, the whole row goes, as the next case shows.
         f.colorPrimaries = "BT.2020";
         f.transferFunction = "";
         f.signalRange = "Video";
       }),
       "Colour", "BT.2020 \u00B7 Video"},
      {"no colour items, no row", kPlayer, std::nullopt, fieldsWith([](auto& f) { f.colorMatrix = ""; }), "Colour",
       std::nullopt},
      {"empty hdr mode keeps its row", kPlayer, std::nullopt, fieldsWith([](auto& f) { f.hdrMode = ""; }), "HDR", ""},
      {"absent hdr mode", kPlayer, std::nullopt, {}, "HDR", std::nullopt},
      {"audio 44100", kPlayer, std::nullopt, fieldsWith([](auto& f) {
         // 44100 Hz gives 44.1 kHz, so the decimal must survive; the codec name is upper-cased.
         f.audioCodec = "opus";
         f.audioChannels = 2;
         f.audioSampleRate = 44100;
       }),
       "Audio", "OPUS \u00B7 2 ch \u00B7 44.1 kHz"},
      {"audio 48000", kPlayer, std::nullopt, fieldsWith([](auto& f) {
         // 48000 Hz divides evenly and is written without a decimal. The missing codec just
         // shortens the row.
         f.audioChannels = 6;
         f.audioSampleRate = 48000;
       }),
       "Audio", "6 ch \u00B7 48 kHz"},
      {"audio rate 0 drops the rate", kPlayer, std::nullopt, fieldsWith([](auto& f) {
         // A rate of 0 removes its own part and leaves the rest of the row standing.
         f.audioCodec = "aac";
         f.audioChannels = 2;
         f.audioSampleRate = 0;
       }),
       "Audio", "AAC \u00B7 2 ch"},
      {"audio channels 0 hide the row", kPlayer, std::nullopt, fieldsWith([](auto& f) {
         // The channel count decides whether the row exists: at 0 it disappears even though a
         // codec and a rate are known.
         f.audioCodec = "aac";
         f.audioChannels = 0;
         f.audioSampleRate = 48000;
       }),
       "Audio", std::nullopt},
      {"audio channels absent hide the row", kPlayer, std::nullopt, fieldsWith([](auto& f) { f.audioCodec = "aac"; }),
       "Audio", std::nullopt},
      {"rtt 0 and 12345 kbps",
       kPlayer,
       reportWith([](auto& r) { r.currentBitrateKbps = 12345; }),
       {},
       "Receive",
       "12.3 Mb/s"},
      {"rtt measured",
       kStreamer,
       reportWith([](auto& r) {
         // The round trip is added once it is above 0. The case before leaves rttMs at its default
         // and expects the rate alone.
         r.currentBitrateKbps = 8000;
         r.rttMs = 35;
       }),
       {},
       "Send",
       "8.0 Mb/s \u00B7 35 ms RTT"},
      {"loss 125", kPlayer, reportWith([](auto& r) { r.packetLossPct = 125; }), {}, "Loss", "1.25%", true},
      {"loss 0 hides", kPlayer, DiagnosticReport{}, {}, "Loss", std::nullopt},
      {"decode errors 1, late 0",
       kPlayer,
       reportWith([](auto& r) { r.decodeErrors = 1; }),
       {},
       "Alerts",
       "1 decode errors",
       true},
      {"both alerts",
       kPlayer,
       reportWith([](auto& r) {
         // Two non-zero counters share one alert row. With one of them at 0 its part is left out,
         // and with both at 0 there is no row.
         r.decodeErrors = 2;
         r.lateFrames = 7;
       }),
       {},
       "Alerts",
       "2 decode errors \u00B7 7 late frames",
       true},
      {"no alerts", kPlayer, DiagnosticReport{}, {}, "Alerts", std::nullopt},
      {"all-zero frames", kPlayer, DiagnosticReport{}, {}, "Frames", "0 rendered \u00B7 0 decoded"},
      {"all-zero receive", kPlayer, DiagnosticReport{}, {}, "Receive", "0.0 Mb/s"},
      {"large counts plain decimal",
       kPlayer,
       reportWith([](auto& r) {
         // Counts are printed without digit grouping. The second is the largest unsigned 64-bit
         // number, so a conversion to a signed type or to double on the way would change its
         // digits.
         r.framesRendered = 1234567;
         r.framesDecoded = 18446744073709551615ull;
       }),
       {},
       "Frames",
       "1234567 rendered \u00B7 18446744073709551615 decoded"},
      {"streamer has no frames row", kStreamer, DiagnosticReport{}, {}, "Frames", std::nullopt},
      {"player has no encode row",
       kPlayer,
       reportWith([](auto& r) { r.encodedVideoBitrateKbps = 1; }),
       {},
       "Encode",
       std::nullopt},
      {"encode",
       kStreamer,
       reportWith([](auto& r) { r.encoderTargetBitrateKbps = 20000; }),
       {},
       "Encode",
       "0.0 Mb/s \u00B7 target 20.0"},
      {"recovery",
       kStreamer,
       reportWith([](auto& r) { r.videoRetransmitBitrateKbps = 250; }),
       {},
       "Recovery",
       "0.0 protection \u00B7 0.2 RTX Mb/s"},
      {"overhead", kStreamer, reportWith([](auto& r) { r.wireOverheadPct = 1234; }), {}, "Overhead", "12.3%"},
      {"gop",
       kStreamer,
       reportWith([](auto& r) {
         // The interval controls the row. The next case sets a duration without it and expects
         // nothing, while here 2000 ms becomes 2.0 s.
         r.keyframeIntervalFrames = 60;
         r.gopDurationMs = 2000;
       }),
       {},
       "GOP",
       "2.0 s \u00B7 60 frames"},
      {"gop hidden without interval",
       kStreamer,
       reportWith([](auto& r) { r.gopDurationMs = 2000; }),
       {},
       "GOP",
       std::nullopt},
      {"pipeline for the streamer", kStreamer, std::nullopt, fieldsWith([](auto& f) { f.pipelineStatus = "Encoding"; }),
       "Pipeline", "Encoding"},
      {"no pipeline for the player", kPlayer, std::nullopt, fieldsWith([](auto& f) { f.pipelineStatus = "Encoding"; }),
       "Pipeline", std::nullopt},
      {"duration 3725.9",
       kPlayer,
       reportWith([](auto& r) { r.sessionDurationSeconds = 3725.9; }),
       {},
       "footer",
       "01:02:05"},
      {"duration -5", kPlayer, reportWith([](auto& r) { r.sessionDurationSeconds = -5; }), {}, "footer", "00:00:00"},
      {"duration infinite", kPlayer, reportWith([](auto& r) { r.sessionDurationSeconds = kInfinity; }),
       fieldsWith([](auto& f) { f.viewerCount = 2; }), "footer", "2 viewers"},
      {"duration NaN",
       kPlayer,
       reportWith([](auto& r) { r.sessionDurationSeconds = std::nan(""); }),
       {},
       "footer",
       std::nullopt},
      {"duration 1e12 clamped",
       kPlayer,
       reportWith([](auto& r) { r.sessionDurationSeconds = 1e12; }),
       {},
       "footer",
       "596523:14:07"},
      {"one viewer", kPlayer, std::nullopt, fieldsWith([](auto& f) { f.viewerCount = 1; }), "footer", "1 viewer"},
      {"zero viewers", kPlayer, std::nullopt, fieldsWith([](auto& f) { f.viewerCount = 0; }), "footer", std::nullopt},
      {"negative viewers", kPlayer, DiagnosticReport{}, fieldsWith([](auto& f) { f.viewerCount = -1; }), "footer",
       "00:00:00"},
      {"duration and viewers", kPlayer, reportWith([](auto& r) { r.sessionDurationSeconds = 61; }),
       fieldsWith([](auto& f) { f.viewerCount = 2; }), "footer", "00:01:01 \u00B7 2 viewers"},
      {"timecode unchanged", kPlayer, std::nullopt, fieldsWith([](auto& f) { f.timecode = "01:00:00;12"; }), "timecode",
       "01:00:00;12"},
  };
  // The footer durations are cut to whole seconds, so 3725.9 is 1 hour, 2 minutes and 5 seconds.
  // Negative ones become zero, and 1e12 is held at 2147483647 seconds, which is 596523:14:07.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The panel has to be a named local because line points into it for the rest of the iteration.
    const auto panel = statsPanel(c.role, c.report ? &*c.report : nullptr, c.fields, 1280, 720);
    const StatsLine* line = findLine(panel, c.line);
    if (!c.expected) {
      // The streamed text is evaluated only when the check fails, and then line is not null, so
      // the dereference is sound.
      EXPECT_EQ(line, nullptr) << line->text;
      continue;
    }
    // A fatal check, since the lines below dereference the pointer. It ends the whole test, and
    // later cases don't run.
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text, *c.expected);
    EXPECT_EQ(line->alert, c.alert);
    // Other kinds have colours of their own, so the alert and normal row colours are compared for
    // rows alone.
    if (line->kind == StatsLineKind::row)
      EXPECT_EQ(line->color, c.alert ? QELColors::statusError() : srgbWhite(0.9));
  }
}

TEST(StatsOverlayModelTest, BlocksComeInTheColumnsOrderAndRowsReadAsOneElement) {
  // 3 hundredths of a percent is the smallest kind of loss that still has to show: it reads 0.03%
  // and raises the alert colour.
  const DiagnosticReport report = reportWith([](auto& r) { r.packetLossPct = 3; });
  const auto fields = fieldsWith([](auto& f) {
    f.timecode = "00:00:01:00";
    f.hdrMode = "PQ";
    f.pipelineStatus = "Live";
    f.viewerCount = 4;
  });
  const auto panel = statsPanel(kStreamer, &report, fields, 1280, 720);
  std::vector<std::vector<std::string>> names;
  // Reduces the panel to names but keeps the block boundaries, so a line that moves to a
  // neighbouring block fails as well as one out of order. A line with neither label nor text
  // appears as an empty string.
  for (const auto& block : panel.blocks) {
    names.emplace_back();
    for (const auto& line : block) names.back().push_back(line.label.empty() ? line.text : line.label);
  }
  // Groups with no input, such as audio and alerts, leave no empty block behind. The footer starts
  // with 00:00:00 because a report is present with its duration at zero.
  const std::vector<std::vector<std::string>> expected = {{"00:00:01:00"}, {"SENDER \u00B7 CONNECTED", ""},
                                                          {"HDR"},         {"Send", "Loss"},
                                                          {"Pipeline"},    {"00:00:00 \u00B7 4 viewers"}};
  EXPECT_EQ(names, expected);
  // The spoken form joins label and value with a comma, so a screen reader gets the row as one
  // phrase.
  EXPECT_EQ(findLine(panel, "Loss")->accessibilityLabel, "Loss, 0.03%");
  EXPECT_EQ(findLine(panel, "Loss")->color, QELColors::statusError());
  // Send shares a block with the red Loss row and keeps the normal colour: an alert marks its own
  // line, not the block.
  EXPECT_EQ(findLine(panel, "Send")->color, srgbWhite(0.9));
  EXPECT_TRUE(findLine(panel, "Pipeline")->singleLine);
  EXPECT_EQ(findLine(panel, "footer")->font, monospacedFont(10, FontWeight::medium));
  EXPECT_EQ(findLine(panel, "header")->font, monospacedFont(10, FontWeight::semibold));
  EXPECT_EQ(findLine(panel, "header")->color, srgbWhite(0.7));
}

TEST(StatsOverlayModelTest, HeightChoosesCompactMetricsAndWidthTheColumn) {
  const auto fields = fieldsWith([](auto& f) {
    f.timecode = "00:00:00:00";
    f.signalResolution = "1920x1080";
  });
  struct Case {
    double height;
    bool compact;
    double spacing;
    int timecodeSize;
    int signalSize;
  };
  // 599 and 600 lie on either side of the switch, so the compact metrics apply strictly below 600.
  for (const Case& c : {Case{599, true, 5, 15, 13}, Case{600, false, 8, 18, 15}}) {
    SCOPED_TRACE(c.height);
    const auto panel = statsPanel(kPlayer, nullptr, fields, 1280, c.height);
    EXPECT_EQ(panel.compact, c.compact);
    EXPECT_EQ(panel.spacing, c.spacing);
    EXPECT_EQ(findLine(panel, "timecode")->font, monospacedFont(c.timecodeSize, FontWeight::medium));
    EXPECT_EQ(findLine(panel, "signal")->font, monospacedFont(c.signalSize, FontWeight::medium));
  }
  // One overlay width, the panel width chosen for it, and the width then reported by
  // statsPanelExtent.
  struct WidthCase {
    double overlay, panel, published;
  };
  // The panel takes the overlay less 32, held between 0 and 360: 100 gives 68, 20 would be
  // negative and gives 0, and 1000 stops at 360. NaN also gives 0, so it can't spread into the
  // layout.
  for (const WidthCase& c :
       {WidthCase{100, 68, 84}, WidthCase{20, 0, 16}, WidthCase{1000, 360, 376}, WidthCase{std::nan(""), 0, 16}}) {
    SCOPED_TRACE(c.overlay);
    const double width = statsPanel(kPlayer, nullptr, fields, c.overlay, 720).width;
    EXPECT_EQ(width, c.panel);
    // The reported extent adds 16 to the width and 38 to the height, so 68 by 100 becomes 84 by
    // 138. Even a zero-width panel reports 16.
    EXPECT_EQ(statsPanelExtent(width, 100), (StatsPanelSize{c.published, 138}));
  }
}

// The raw texts differ from the enumerator names, so code that stores or compares them must go
// through these functions. Matching is exact: other case, a trailing space or the name "player"
// gives no role.
TEST(StatsRoleTest, RawTextsRoundTripAndNothingElseMakesARole) {
  EXPECT_EQ(rawValue(StatsRole::streamer), "SENDER");
  EXPECT_EQ(rawValue(StatsRole::player), "RECEIVER");
  EXPECT_EQ(statsRoleFromRaw("SENDER"), StatsRole::streamer);
  EXPECT_EQ(statsRoleFromRaw("RECEIVER"), StatsRole::player);
  for (const char* raw : {"", "receiver", "Sender", "RECEIVER ", "player"})
    EXPECT_EQ(statsRoleFromRaw(raw), std::nullopt) << raw;
}

TEST(StatsSizePreferenceTest, LargerComponentWinsAndEqualReplaces) {
  using Key = QELNativeStatsSizePreferenceKey;
  EXPECT_EQ(Key::defaultValue, (StatsPanelSize{0, 0}));
  struct Case {
    StatsPanelSize held, next, combined;
  };
  // Width and height are compared separately, so the result can mix the two sizes: {10, 20} with
  // {30, 5} gives {30, 20}.
  for (const Case& c : {Case{{10, 20}, {30, 5}, {30, 20}}, Case{{10, 20}, {5, 40}, {10, 40}},
                        Case{{10, 20}, {10, 20}, {10, 20}}, Case{{0, 0}, {84, 138}, {84, 138}}}) {
    StatsPanelSize value = c.held;
    Key::reduce(value, c.next);
    EXPECT_EQ(value, c.combined);
  }
  // An equal component replaces the one held: -0 takes the place of +0.
  StatsPanelSize value{0, 0};
  // Both zeros compare equal, so EXPECT_EQ could not tell which one was kept; the sign bit can. A
  // strict greater-than in reduce would keep +0 and fail here.
  Key::reduce(value, {-0.0, -0.0});
  EXPECT_TRUE(std::signbit(value.width));
  EXPECT_TRUE(std::signbit(value.height));
}

// The dot depends on whether a report exists, and the label on the tier alone. That is why a zero
// report without a tier shows a green dot beside OFFLINE.
TEST(DiagnosticsReadoutTest, DotLabelRateAndRoundTrip) {
  using namespace DesktopStatusColors;
  struct Case {
    const char* name;
    std::optional<DiagnosticReport> report;
    std::optional<std::string> tier;
    DiagnosticsReadout expected;
  };
  const Case cases[] = {
      {"no report, no label", std::nullopt, std::nullopt, {standardRed, "OFFLINE", std::nullopt, std::nullopt}},
      {"label without report", std::nullopt, "relay-quic", {standardRed, "relay-quic", std::nullopt, std::nullopt}},
      {"zero report", DiagnosticReport{}, std::nullopt, {standardGreen, "OFFLINE", "0.0 Mbps", std::nullopt}},
      {"rate and rtt",
       reportWith([](auto& r) {
         // 12345 kbps is 12.345 and shows as 12.3 Mbps. The round trip has its own field, which
         // stays empty at 0 as the zero report case shows.
         r.currentBitrateKbps = 12345;
         r.rttMs = 35;
       }),
       "p2p-quic",
       {standardGreen, "p2p-quic", "12.3 Mbps", "RTT 35ms"}},
      {"largest rtt unsigned",
       reportWith([](auto& r) { r.rttMs = 4294967295u; }),
       "Relay",
       {standardGreen, "Relay", "0.0 Mbps", "RTT 4294967295ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tier goes through unchanged, so "relay-quic" stays in lower case here although the
    // panel's header upper-cases it.
    EXPECT_EQ(diagnosticsReadout(c.report ? &*c.report : nullptr, c.tier), c.expected);
  }
}

}  // namespace
}  // namespace qel::ui
