/*
 * Checks the texts and small rules that surround playback diagnostics: summary lines, single
 * texts, totals that stop at their maximum, labels parsed back into options, colour labels,
 * DeckLink discovery callbacks and the task launch helpers. The diagnostics tests fill a plain
 * value and read its texts, with no pipeline behind it; sampleStatistics supplies the filled one.
 * Labels are compared as exact strings, so a changed space or letter fails. The launch test alone
 * needs an executor, and there nothing runs until the loop is told to.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/color_configuration_labels.hpp"
#include "app/outputs/deck_link_output_discovery_observer.hpp"
#include "app/base/player_output_options.hpp"
#include "app/base/player_playback_diagnostics.hpp"
#include "app/base/task_launch.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::app {
namespace {

// Gives the counters different values, so that a summary line which reads the wrong field shows a
// wrong number.
PlayerPlaybackDiagnostics sampleStatistics() {
  PlayerPlaybackDiagnostics stats;
  stats.received = 120;
  stats.decoded = 118;
  stats.rendered = 117;
  // Filled by position: incomplete relay, keyframe wait, decode queue, decode error, playout late,
  // playout evicted. Reordering the members of the struct would silently change what these numbers
  // mean.
  stats.drops = {1, 2, 3, 4, 5, 6};
  stats.keyframeRequests = 7;
  // The reasons go in as readable labels, the form in which the summary prints them.
  for (const auto& [label, count] : reconnectReasonLabel({{transport::ProgrammeReconnectReason::relaySilent, 2},
                                                          {transport::ProgrammeReconnectReason::pictureStall, 1}}))
    stats.reconnectReasons[label] = count;
  stats.decodedVideo = codecs::VideoDecoderRuntimeDiagnostics{codecs::DecoderCodec::hevc, 1920, 1080, 0, true};
  stats.displayHz = 60;
  stats.lastError = "boom";
  return stats;
}

TEST(PlayerPlaybackDiagnosticsTest, SummaryLines) {
  // The totals are derived: dropped is 1 + 2 + 3 + 4 + 5 + 6 = 21 and reconnects is 2 + 1 = 3. The
  // reasons come out with picture stall first although relay silent was given first, so their
  // order does not depend on the input.
  EXPECT_EQ(sampleStatistics().summaryText(),
            (std::vector<std::string>{
                "Received 120 \u00B7 Decoded 118",
                "Rendered 117 \u00B7 Dropped 21",
                "Drops \u00B7 incomplete relay 1 \u00B7 keyframe wait 2 \u00B7 decode queue 3 \u00B7 decode error 4 "
                "\u00B7 playout late 5 \u00B7 playout evicted 6",
                "Keyframe requests 7 \u00B7 Reconnects 3",
                "Reconnect reasons \u00B7 picture stall 1 \u00B7 relay silent 2",
                "Decoder Hardware \u00B7 Display 60 Hz",
                "Last error: boom",
            }));
  // Empty diagnostics still yield the later lines at the same positions, with words or a dash for
  // what is unknown, so a reader can rely on the index of a line.
  const auto empty = PlayerPlaybackDiagnostics{}.summaryText();
  EXPECT_EQ(empty[3], "Keyframe requests 0 \u00B7 Reconnects 0");
  EXPECT_EQ(empty[4], "Reconnect reasons \u00B7 none");
  EXPECT_EQ(empty[5], "Decoder Waiting \u00B7 Display \u2014");
  EXPECT_EQ(empty[6], "Last error: None");
}

TEST(PlayerPlaybackDiagnosticsTest, DecoderStateAndTexts) {
  struct Case {
    // An unset value means that a decoder exists but has not said how it decodes. That reads
    // "VideoToolbox active", unlike "Waiting", which stands for no decoder data at all.
    std::optional<bool> hardware;
    const char* line;
  };
  for (const auto& [hardware, line] :
       std::vector<Case>{{std::nullopt, "Decoder VideoToolbox active \u00B7 Display \u2014"},
                         {true, "Decoder Hardware \u00B7 Display \u2014"},
                         {false, "Decoder Software \u00B7 Display \u2014"}}) {
    PlayerPlaybackDiagnostics stats;
    // One side of 0 is enough to withhold the resolution, while the codec is still named.
    stats.decodedVideo = codecs::VideoDecoderRuntimeDiagnostics{codecs::DecoderCodec::av1, 0, 1080, 0, hardware};
    EXPECT_EQ(stats.summaryText()[5], line);
    EXPECT_FALSE(stats.resolutionText()) << "a side of 0";
    EXPECT_EQ(stats.codecText(), "AV1");
  }
  auto stats = sampleStatistics();
  EXPECT_EQ(stats.resolutionText(), "1920x1080");
  EXPECT_EQ(stats.codecText(), "H.265/HEVC");
  stats.decodedVideo->codec = codecs::DecoderCodec::h264;
  EXPECT_EQ(stats.codecText(), "H.264/AVC");
  EXPECT_FALSE(PlayerPlaybackDiagnostics{}.codecText());
}

TEST(PlayerPlaybackDiagnosticsTest, PrimariesOnlyWhenSignalled) {
  PlayerPlaybackDiagnostics stats;
  EXPECT_FALSE(stats.primariesText());
  stats.decodedColor = color::VideoColorDetection{};
  stats.decodedColor->contract.primaries = core::VTColorPrimaries::bt2020;
  EXPECT_EQ(stats.primariesText(), "Rec. 2020");
  stats.decodedColor->contract.primaries = core::VTColorPrimaries::ebu3213;
  EXPECT_EQ(stats.primariesText(), "EBU 3213");
  // The primaries are still EBU 3213. The flag alone hides them, because an assumed value must not
  // be shown as one the stream signalled.
  stats.decodedColor->assumedPrimaries = true;
  EXPECT_FALSE(stats.primariesText());
}

TEST(PlayerPlaybackDiagnosticsTest, TotalsSaturateInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  PlayerPlaybackDiagnostics stats;
  stats.drops.incompleteRelay = kMax;
  stats.drops.playoutEvicted = 5;
  // Plain 64-bit addition would wrap both sums: kMax + 5 to 4, and kMax - 1 + 2 to 0. A huge count
  // would then read as almost none.
  stats.reconnectReasons = {{"a", kMax - 1}, {"b", 2}};
  EXPECT_EQ(stats.drops.total(), kMax);
  EXPECT_EQ(stats.totalCount(), kMax);
}

TEST(PlayerPlaybackDiagnosticsTest, ReconnectReasonLabels) {
  using R = transport::ProgrammeReconnectReason;
  const std::map<R, std::uint64_t> counts{{R::pictureStall, 1}, {R::quicTimeout, 2}, {R::tokenRefresh, 3}};
  EXPECT_EQ(reconnectReasonLabel(counts), (std::vector<std::pair<std::string, std::uint64_t>>{
                                              {"picture stall", 1}, {"QUIC timeout", 2}, {"token refresh", 3}}));
}

TEST(PlayerOutputOptionsTest, LabelsParseExactly) {
  EXPECT_EQ(playerOutputColorTarget("Rec.709 SDR"), PlayerOutputColorTarget::rec709SDR);
  // Near misses: an extra space, lower case, a trailing space and nothing at all. The parser
  // neither trims nor folds case.
  for (const auto* text : {"Rec. 709 SDR", "rec.709 sdr", "Rec.709 SDR ", ""})
    EXPECT_FALSE(playerOutputColorTarget(text)) << text;
  EXPECT_EQ(playerLUTScope("Preview + Output"), PlayerLUTScope::previewAndOutput);
  EXPECT_EQ(playerOutputDataLevels("Automatic"), PlayerOutputDataLevels::automatic);
  EXPECT_FALSE(playerOutputDataLevels("automatic"));
  // Each listed option must survive the way to its text and back, so an option added to the list
  // without a matching label fails here.
  for (const auto target : kAllPlayerOutputColorTargets) EXPECT_EQ(playerOutputColorTarget(rawValue(target)), target);
  for (const auto scope : kAllPlayerLUTScopes) EXPECT_EQ(playerLUTScope(rawValue(scope)), scope);
  for (const auto levels : kAllPlayerOutputDataLevels) EXPECT_EQ(playerOutputDataLevels(rawValue(levels)), levels);
}

TEST(ColorConfigurationLabelsTest, LabelsOfEachPart) {
  using namespace color;
  // The default configuration is SDR, so the last part, the HDR mode, is absent rather than empty.
  // With PQ below, it repeats the transfer function's text.
  EXPECT_EQ(colorConfigurationLabels(ColorConfiguration()),
            (ColorConfigurationLabels{"Rec. 709", "Gamma 2.4", "BT.709", "Video (Limited)", std::nullopt}));
  EXPECT_EQ(colorConfigurationLabels(ColorConfiguration(ColorPrimaries::rec2020, TransferFunction::pq,
                                                        MatrixCoefficients::bt2020nc, core::SignalRange::full)),
            (ColorConfigurationLabels{"Rec. 2020", "PQ (ST.2084)", "BT.2020 NCL", "Full", "PQ (ST.2084)"}));
  EXPECT_EQ(colorConfigurationLabels(ColorConfiguration(ColorPrimaries::dciP3, TransferFunction::hlg,
                                                        MatrixCoefficients::bt601, core::SignalRange::video))
                .hdrMode,
            "HLG");
}

TEST(DeckLinkOutputDiscoveryObserverTest, CallsOnlyTheHandlersThatAreSet) {
  DeckLinkOutputDiscoveryObserver observer;
  platform::decklink::SimulatedDeckLink card;
  platform::decklink::SimulatedDeviceDescription description;
  description.displayName = "Card";
  const capture::QELDeckLinkDevice device{card.device(card.addDevice(description))};
  // No handler is set yet. Calling an empty std::function throws, so the observer has to check
  // before each call.
  observer.deviceArrived(device);
  std::vector<std::string> removed;
  observer.onRemoved = [&](const capture::QELDeckLinkDevice& d) { removed.push_back(d.displayName()); };
  // Now only the removal handler is set; an arrival must neither fail nor reach it.
  observer.deviceArrived(device);
  observer.deviceRemoved(device);
  EXPECT_EQ(removed, std::vector<std::string>{"Card"});
}

TEST(TaskLaunchTest, ADroppedHandleNeitherCancelsNorWaits) {
  platform::ManualExecutor loop;
  int runs = 0;
  launchIsolatedTask(loop, [&] { ++runs; });
  (void)startInheritingTask(loop, [&] { return ++runs > 0; });
  // Unlike the two launches above, this handle is kept, to read the result from.
  auto kept = startTaskWithObjectContext(
      loop, [&]() -> asio::awaitable<int> { co_return ++runs; }, media::TaskPriority::userInitiated);
  EXPECT_EQ(runs, 0) << "nothing runs inside the launch";
  loop.runUntilIdle();
  EXPECT_EQ(runs, 3);
  // The tasks run in launch order: the first two raise the count to 2, and this one raises it to 3
  // and returns that.
  EXPECT_EQ(kept.result().value(), 3);
}

}  // namespace
}  // namespace qel::app
