// The statistics task and the playback diagnostics on virtual time: the
// transport sample's label tables, the presenting flag, the meter gate, the
// notice rules, the log cadence, the end of an old run, and the once-a-second
// rebuild of the playback diagnostics.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "app/outputs/player_outputs.hpp"
#include "app/player_statistics_step.hpp"
#include "app/session/player_stats_sample.hpp"
#include "app/session/player_transport_sample.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app/video_road/player_video_road.hpp"
#include "app/session/player_session.hpp"
#include "app_test_support.hpp"
#include "core/diagnostic_report.hpp"
#include "core/session_diagnostics.hpp"
#include "media/video_presenter.hpp"
#include "support/log_capture.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/receiver_audio_meter.hpp"
#include "media/video_playout_buffer.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/log.hpp"
#include "transport/playback/native_playback_video_codec.hpp"

namespace qel::app {
namespace {

using transport::HybridTransportMode;

// ---- Transport sample and label tables ----

TEST(StatsTransportSampleTest, LabelsFollowTheReceiverAndItsMode) {
  // One set of statistics serves all the rows, so each difference in the results comes from the
  // receiver kind and the mode.
  const ReceiverStatistics statistics{.throughputMbps = 12.5, .carrierLabel = "engine/v2"};
  struct Case {
    StatsReceiverKind kind;
    HybridTransportMode mode;
    std::optional<std::string> tier;
    std::optional<std::string> carrier;
    std::uint8_t code;
    std::string modeName;
  };
  // The relay and colour receivers pass on the carrier label from the statistics, while the
  // transport service derives its own from the mode. Disconnected and connecting share code 0, so
  // only the mode name tells them apart.
  const Case cases[] = {
      // The relay receiver is always the relay, whatever mode is passed.
      {StatsReceiverKind::relay, HybridTransportMode::connecting, "QUIC RELAY", "engine/v2", 2, "quicRelay"},
      {StatsReceiverKind::colour, HybridTransportMode::disconnected, std::nullopt, "engine/v2", 0, "disconnected"},
      {StatsReceiverKind::colour, HybridTransportMode::connecting, "CONNECTING", "engine/v2", 0, "connecting"},
      {StatsReceiverKind::colour, HybridTransportMode::quicP2P, "P2P", "engine/v2", 1, "quicP2P"},
      {StatsReceiverKind::colour, HybridTransportMode::quicRelay, "QUIC RELAY", "engine/v2", 2, "quicRelay"},
      {StatsReceiverKind::transportService, HybridTransportMode::disconnected, std::nullopt, "disconnected", 0,
       "disconnected"},
      {StatsReceiverKind::transportService, HybridTransportMode::connecting, "CONNECTING", "connecting", 0,
       "connecting"},
      {StatsReceiverKind::transportService, HybridTransportMode::quicP2P, "P2P", "quic_direct_persistent_stream", 1,
       "quicP2P"},
      {StatsReceiverKind::transportService, HybridTransportMode::quicRelay, "QUIC RELAY", "quic_relay", 2,
       "quicRelay"},
  };
  for (const auto& c : cases) {
    // Puts kind and mode into one number, the kind in the tens and the mode in the units, so that
    // a failure names its row.
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + static_cast<int>(c.mode));
    const auto sample = modeTransportSample(c.kind, c.mode, statistics);
    EXPECT_EQ(sample.tierLabel, c.tier);
    EXPECT_EQ(sample.carrierLabel, c.carrier);
    EXPECT_EQ(sample.modeCode(), c.code);
    EXPECT_EQ(transportModeName(sample.mode), c.modeName);
    // 12.5 Mbps is 12,500 kbps. The rate does not depend on the mode, so even a disconnected row
    // reports it.
    EXPECT_EQ(sample.bitrateKbps(), 12'500U);
  }
  // Without a receiver, neither the passed mode nor the statistics may come through: the result is
  // as empty as a sample that was never filled.
  const auto none = modeTransportSample(StatsReceiverKind::none, HybridTransportMode::quicRelay, statistics);
  EXPECT_EQ(none.tierLabel, std::nullopt);
  EXPECT_EQ(none.carrierLabel, std::nullopt);
  EXPECT_EQ(none.modeCode(), 0);
  EXPECT_EQ(transportModeName(none.mode), "");
  EXPECT_EQ(none.bitrateKbps(), 0U);
}

TEST(StatsTransportSampleTest, BitrateIsTruncatedAndNeverNegative) {
  // 0.0019 Mbps is 1.9 kbps and is cut to 1. Converting a negative, NaN or too large double to an
  // unsigned integer is undefined in C++, so the limits must be applied before the conversion: to
  // 0 for the first two, and to the largest value for infinity.
  const std::pair<double, std::uint64_t> cases[] = {
      {0.0019, 1}, {-3.0, 0}, {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), UINT64_MAX}};
  for (const auto& [mbps, kbps] : cases) {
    TransportSample sample;
    sample.throughputMbps = mbps;
    EXPECT_EQ(sample.bitrateKbps(), kbps) << mbps;
  }
}

TEST(StatsTransportSampleTest, TierLabelNamesThePlaceOnlyForTheRelay) {
  EXPECT_EQ(displayedTierLabel("QUIC RELAY", "Frankfurt"), "Relayed through Frankfurt");
  // With no known place the plain tier label stays, rather than a sentence with a gap in it.
  EXPECT_EQ(displayedTierLabel("QUIC RELAY", std::nullopt), "QUIC RELAY");
  EXPECT_EQ(displayedTierLabel("P2P", "Frankfurt"), "P2P");
  EXPECT_EQ(displayedTierLabel(std::nullopt, "Frankfurt"), std::nullopt);
}

TEST(StatsTransportSampleTest, DisplayHzRoundsHalvesAwayFromZeroOnceTheLinkTicks) {
  // A link that has not ticked has proved nothing about the display, so its nominal rate is not
  // shown even though it is known.
  EXPECT_EQ(displayRefreshHz(0, 60.0), std::nullopt);
  EXPECT_EQ(displayRefreshHz(5, std::nullopt), std::nullopt);
  EXPECT_EQ(displayRefreshHz(5, 59.94), 60);
  EXPECT_EQ(displayRefreshHz(5, 47.5), 48);
  EXPECT_EQ(displayRefreshHz(5, 23.976), 24);
  EXPECT_EQ(displayRefreshHz(5, std::nan("")), std::nullopt);
  // 1e300 is finite but fits no integer, so it gives no value, just like NaN.
  EXPECT_EQ(displayRefreshHz(5, 1e300), std::nullopt);
}

TEST(StatsTransportSampleTest, BenchSampleHasItsSeventeenFields) {
  PlayerPlaybackDiagnostics stats;
  stats.received = 120;
  stats.decoded = 118;
  stats.drops = {.incompleteRelay = 1, .keyframeWait = 2, .decodeQueue = 3, .decodeError = 4, .playoutLate = 5,
                 .playoutEvicted = 6};
  stats.reconnectReasons = {{"relay_silent", 2}, {"video_stall", 1}};
  // Holds a pointer to the local stats, not a copy. The decoder cases below change stats and call
  // again with the same inputs.
  BenchDiagnosticInputs inputs{.connectionState = "connected",
                               .transport = relayTransportSample({.carrierLabel = "engine/v2"}),
                               .stats = &stats,
                               .displayLinkTicks = 300,
                               .playoutPresentedFrames = 110,
                               .playoutBufferDepth = 2,
                               .decodeQueueDepth = 1,
                               .decodeQueueDropsSinceJoin = 7,
                               .decodeQueueRecoveries = 1,
                               .lastEnqueuedPTSUs = 1'983'333};
  // Several fields are derived: framesDropped is the sum of the six drops, 21, and relayReconnects
  // is 2 + 1 = 3. The present attempts repeat the link's 300 ticks and the enqueued frames repeat
  // the decoded count of 118. decodeQueueDrops is the 7 since the join, not the 3 in the drops.
  // Comparing whole maps also catches a field too many.
  const std::map<std::string, std::string> expected{
      {"connectionState", "connected"}, {"transportTier", "QUIC RELAY"},   {"transportMode", "quicRelay"},
      {"transportCarrier", "engine/v2"}, {"framesReceived", "120"},        {"framesDropped", "21"},
      {"decoder", "Waiting"},            {"relayReconnects", "3"},         {"displayLinkTicks", "300"},
      {"playoutPresentAttempts", "300"}, {"playoutPresentedFrames", "110"}, {"playoutEnqueuedFrames", "118"},
      {"playoutBufferDepth", "2"},       {"decodeQueueDepth", "1"},        {"decodeQueueDrops", "7"},
      {"decodeQueueRecoveries", "1"},    {"lastEnqueuedPTSUs", "1983333"}};
  EXPECT_EQ(benchDiagnosticFields(inputs), expected);

  // The decoder's text, and the fields without a receiver.
  const std::pair<std::optional<bool>, std::string> decoders[] = {
      {true, "Hardware"}, {false, "Software"}, {std::nullopt, "VideoToolbox active"}};
  for (const auto& [hardware, text] : decoders) {
    stats.decodedVideo = codecs::VideoDecoderRuntimeDiagnostics{.hardwareAcceleration = hardware};
    EXPECT_EQ(benchDiagnosticFields(inputs).at("decoder"), text);
  }
  // The transport fields become empty but remain in the map; at() would throw if one were left
  // out.
  inputs.transport = {};
  const auto fields = benchDiagnosticFields(inputs);
  EXPECT_EQ(fields.at("transportTier"), "");
  EXPECT_EQ(fields.at("transportMode"), "");
  EXPECT_EQ(fields.at("transportCarrier"), "");
}

// ---- The task on virtual time ----

// A decoder that decodes nothing and reports the diagnostics it is given.
class StatsFakeDecoder final : public media::PlayerVideoDecoder {
 public:
  // Read anew at each query, so a test can change the answer between two steps.
  std::optional<codecs::VideoDecoderRuntimeDiagnostics> diagnostics;
  // Lets a test prove how often the statistics task asks, and that it does not ask at all while
  // the decoder waits for a keyframe.
  int queries = 0;
  asio::awaitable<Result> decode(codecs::DecoderInputFrame) override {
    co_return std::unexpected(codecs::VideoDecoderError(codecs::DecodingError{codecs::DecodingError::Kind::decodeFailed}));
  }
  void reset() override {}
  asio::awaitable<std::optional<codecs::VideoDecoderRuntimeDiagnostics>> runtimeDiagnostics() override {
    // An asio awaitable starts only when it is awaited, so this counts queries that really ran,
    // not mere calls.
    ++queries;
    co_return diagnostics;
  }
};

// A display link that never ticks by itself, at a chosen refresh rate.
class StatsFakeDisplayLink final : public media::DisplayLinkProvider {
 public:
  // Open to the tests, which change it while the pipeline runs.
  double rate = 60;
  FrameCallback callback;
  FrameCallback frameCallback() const override { return callback; }
  void setFrameCallback(FrameCallback c) override { callback = std::move(c); }
  void modifyFrameCallback(const std::function<void(FrameCallback&)>& change) override { change(callback); }
  double refreshRate() const override { return rate; }
  platform::MediaTime targetTimestamp() const override { return {}; }
  // Starting does nothing, so time alone never produces a refresh. A test that wants one calls the
  // presenter's tick itself.
  void start() override {}
  void stop() override {}
  void setDisplay(platform::DisplayId) override {}
};

// Runs the real statistics task against a fake decoder and a fake link. Time moves only through
// steps(), and pictures appear only through presentNow(), so a test decides exactly what the task
// finds at each step.
class StatsTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = rig.runtime();
    // The factory is set before the runtime is moved into the model. Each decoder it makes is also
    // kept here, so decoders.back() is the one made last.
    runtime.makeVideoDecoder = [this](const codecs::DecoderConfig&) {
      decoders.push_back(std::make_shared<StatsFakeDecoder>());
      return decoders.back();
    };
    model = test::PlayerModelParts::create(std::move(runtime), "https://service.test", rig.injectedDefaults);
    pipeline = std::make_unique<test::PlaybackPipelineFixture>(model);
    generation = pipeline->start(attempt, link);
    // The task is started for one generation and one attempt, so the attempt is made the active
    // one first. The old-run test follows the same order for its second pipeline.
    model->session().setActiveConnectionAttempt(attempt);
    model->session().startStatsTask(generation, attempt);
  }
  void TearDown() override {
    // The task is cancelled before its pipeline goes away. The loop then runs once more so that
    // the cancelled run can end while the model is still there.
    if (model->session().state().statsTask) model->session().state().statsTask->cancel();
    pipeline.reset();
    rig.loop->runUntilIdle();
  }

  // Moves the clock in pieces of 100 ms, the length of one step of the task, so ten steps are one
  // second. Work due at each piece is finished before the next begins.
  void steps(int count) {
    for (int i = 0; i < count; ++i) rig.loop->advance(std::chrono::milliseconds(100));
  }
  // A refresh puts a picture on the target now: the presenter plays from a
  // newest-picture buffer, which always has one due.
  void presentNow() {
    auto& presenter = model->videoRoad().presenter();
    // The buffer is made on first use and kept, so later pictures go to the playout that the
    // presenter already runs.
    if (!newest) {
      newest = std::make_shared<media::VideoPlayoutBuffer>(2, pipeline->clock(), media::VideoPlayoutPolicy::latestFrame,
                                                            0.05);
      presenter.startPlayout(newest);
    }
    auto picture = platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, 2);
    // Each picture is stamped one sixtieth of a second after the one before, so it is always the
    // newest in the buffer.
    newest->enqueue(std::move(*picture), platform::MediaTime(static_cast<std::int64_t>(++pictures), 60),
                    platform::MediaTime(), true);
    presenter.tick(generation, attempt, {});
  }
  void letDecoderBeAsked() {
    // The task leaves a decoder alone while it waits for a keyframe, and nothing decodable arrives
    // in these tests, so the flag is cleared by hand.
    model->videoRoad().state().with([](PlayerVideoState& video) { video.decodeRecovery.waitingForKeyframe = false; });
  }
  PlayerPublishedState& state() { return model->published(); }

  test::ViewModelRig rig;
  std::vector<std::shared_ptr<StatsFakeDecoder>> decoders;
  std::shared_ptr<test::PlayerModelParts> model;
  std::unique_ptr<test::PlaybackPipelineFixture> pipeline;
  // Shared by every pipeline a test starts, so a restart keeps the same link.
  std::shared_ptr<StatsFakeDisplayLink> link = std::make_shared<StatsFakeDisplayLink>();
  std::optional<platform::Uuid> attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;
  std::shared_ptr<media::VideoPlayoutBuffer> newest;
  std::uint64_t pictures = 0;
};

TEST_F(StatsTaskTest, PlayingFollowsTheLastPresentedFrameWithinTwoSeconds) {
  steps(1);
  EXPECT_FALSE(state().isPlaying.value());
  presentNow();
  steps(1);
  EXPECT_TRUE(state().isPlaying.value());  // within one step
  // 1 + 19 steps of 100 ms make exactly two seconds. The limit still counts as playing; the next
  // step is past it.
  steps(19);                               // 2.0 s after the picture
  EXPECT_TRUE(state().isPlaying.value());
  steps(1);  // 2.1 s
  EXPECT_FALSE(state().isPlaying.value());
}

TEST(StatsPresentingTest, AStampLaterThanTheStepsClockCountsAsJustPresented) {
  constexpr std::uint64_t now = 10'000'000'000;
  // The limit is exact to the nanosecond: 2,000,000,000 ns ago still presents and one more does
  // not. A stamp 0.5 s ahead would give a huge age in unsigned subtraction and read as long past,
  // so it has to be caught first.
  const std::pair<std::uint64_t, bool> cases[] = {{0, false},
                                                  {now + 500'000'000, true},
                                                  {now, true},
                                                  {now - 2'000'000'000, true},
                                                  {now - 2'000'000'001, false}};
  for (const auto& [lastPresentedAtNs, presenting] : cases)
    EXPECT_EQ(isPresentingAt(lastPresentedAtNs, now), presenting) << lastPresentedAtNs;
}

TEST_F(StatsTaskTest, MeterSnapshotsAreOrderedByRevisionAndSequence) {
  // No sound arrives here, so the meter is put in place by hand. The revision is read in the same
  // visit, because the publication token below is built from it.
  const auto revision = model->audioRoad().state().with([](PlayerAudioState& audio) {
    audio.meterAccumulator = std::make_shared<media::ReceiverAudioMeter>(48'000, 2);
    return audio.audioConfigurationRevision;
  });
  steps(1);
  ASSERT_EQ(state().audioLevels.value().size(), 2U);
  // The first snapshot of a revision carries sequence 1, and two channels give two levels.
  ASSERT_EQ(model->mainState().audioMeterPublicationGate.latest, (media::OrderedPublicationToken{revision, 1}));

  // The same revision with a lower sequence than the one shown is dropped.
  const std::vector<float> shown{1.0F};
  // One value where the meter would publish two: if a snapshot got through, the list would differ.
  state().audioLevels.set(shown);
  // The gate is moved ahead to 5. The meter's next snapshot comes only just after 1, so it counts
  // as older than what is shown.
  model->mainState().audioMeterPublicationGate.latest = media::OrderedPublicationToken{revision, 5};
  steps(1);
  EXPECT_EQ(state().audioLevels.value(), shown);

  // Without a meter the values stay as they are.
  model->audioRoad().state().with([](PlayerAudioState& audio) { audio.meterAccumulator.reset(); });
  // The gate is opened again, so that only the missing meter can be the reason the levels stay.
  model->mainState().audioMeterPublicationGate.latest.reset();
  steps(1);
  EXPECT_EQ(state().audioLevels.value(), shown);
}

TEST_F(StatsTaskTest, PresentedFramesClearNoticesButTheAV1OneOnlyWhenTheDecoderSaysAV1) {
  const std::string chroma = "This device can't decode 4:4:4 video.";
  const std::string av1(transport::NativePlaybackVideoCodec::unsupportedAV1Message);
  state().undecodableStreamMessage.set(chroma);
  steps(1);
  EXPECT_EQ(state().undecodableStreamMessage.value(), chroma);  // nothing presented yet
  presentNow();
  steps(1);
  EXPECT_EQ(state().undecodableStreamMessage.value(), std::nullopt);

  // From here the decoder may be asked, because the AV1 notice depends on its answer and not on
  // pictures alone.
  letDecoderBeAsked();
  decoders.back()->diagnostics = codecs::VideoDecoderRuntimeDiagnostics{.codec = codecs::DecoderCodec::h264};
  state().undecodableStreamMessage.set(av1);
  // The decoder is asked once a second, on every tenth step. Two steps have passed already, so
  // these are steps 3 to 12, and only step 10 asks.
  for (int i = 0; i < 10; ++i) {
    presentNow();
    steps(1);
  }
  EXPECT_EQ(state().undecodableStreamMessage.value(), av1);  // H.264 said, one query made
  EXPECT_EQ(decoders.back()->queries, 1);
  // The task learns of this at the next query, on step 20, within the ten steps that follow.
  // Pictures go on being presented meanwhile, since the notice needs both.
  decoders.back()->diagnostics->codec = codecs::DecoderCodec::av1;
  for (int i = 0; i < 10; ++i) {
    presentNow();
    steps(1);
  }
  EXPECT_EQ(state().undecodableStreamMessage.value(), std::nullopt);
  EXPECT_EQ(state().playbackStats.value().decodedVideo->codec, codecs::DecoderCodec::av1);
}

TEST_F(StatsTaskTest, ADecoderWaitingForAKeyframeIsNotAsked) {
  // Ten steps reach the once-a-second work, so the decoder would have been asked by now. The
  // waiting flag left by the start prevents it.
  steps(10);
  EXPECT_EQ(decoders.back()->queries, 0);
  EXPECT_EQ(state().playbackStats.value().decodedVideo, std::nullopt);
  ASSERT_NE(state().diagnosticReport.value(), nullptr);  // the report comes all the same
}

TEST_F(StatsTaskTest, SummaryIsLoggedAfterOneSecondThenEveryTenSeconds) {
  // Listens before the first step, so that no message can be missed.
  const test_support::LogCapture capture(platform::logger("qel.app.playback"));
  std::vector<int> loggedAtTick;
  for (int tick = 1; tick <= 210; ++tick) {
    // Comparing the count around each step ties a message to the step that wrote it.
    const auto before = capture.messages().size();
    steps(1);
    if (capture.messages().size() > before) loggedAtTick.push_back(tick);
  }
  // After the first line at 1 s the lines fall on whole multiples of ten seconds. Counting ten
  // seconds from the first line would give 110 and 210 instead, which the 210 steps are long
  // enough to show.
  EXPECT_EQ(loggedAtTick, (std::vector<int>{10, 100, 200}));
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_NE(capture.messages().front().find(" | "), std::string::npos);
}

TEST_F(StatsTaskTest, AnOldRunEndsOnItsFirstStepAfterANewPipeline) {
  // A copy of the handle, because starting the second run puts a new one in the same place.
  const auto oldRun = *model->session().state().statsTask;
  const auto newAttempt = platform::Uuid::generate();
  pipeline->stop();
  const auto newGeneration = pipeline->start(newAttempt, link);
  model->session().setActiveConnectionAttempt(newAttempt);
  model->session().startStatsTask(newGeneration, newAttempt);
  // One step is enough for both checks: the old run finds that its pipeline is no longer the
  // current one and ends, while the new run carries on.
  steps(1);
  EXPECT_TRUE(oldRun.isDone());
  EXPECT_FALSE(model->session().state().statsTask->isDone());
}

TEST_F(StatsTaskTest, CancellationEndsTheRunAfterOneLastStep) {
  steps(1);
  model->session().state().statsTask->cancel();
  // The clock is not advanced: a cancelled run must end at once and not sit out the rest of its
  // 100 ms wait.
  rig.loop->runUntilIdle();
  EXPECT_TRUE(model->session().state().statsTask->isDone());
}

TEST_F(StatsTaskTest, OnceASecondCountersReachTheReportAndTheDiagnostics) {
  auto& counters = *model->diagnostics();
  // Written by hand, since the fake decoder fails whatever it is given and never counts a picture
  // as decoded.
  counters.framesDecoded = 40;
  counters.decodeErrors = 2;
  counters.slotDrops = 3;
  model->videoRoad().state().with([](PlayerVideoState& video) {
    // Frame numbers count what came in, so a next number of 45 is reported as 45 received.
    video.nextFrameNumber = 45;
  });
  steps(10);
  const auto& report = state().diagnosticReport.value();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->framesDecoded, 40U);
  EXPECT_EQ(report->transportMode, 0);  // no receiver
  EXPECT_TRUE(model->mainState().diagnosticReportAt.has_value());
  const auto stats = state().playbackStats.value();
  EXPECT_EQ(stats.received, 45U);
  EXPECT_EQ(stats.decoded, 40U);
  EXPECT_EQ(stats.drops.decodeError, 2U);
  // The slot drops are shown among the keyframe waits, which is why 3 appears here although no
  // receiver reported any.
  EXPECT_EQ(stats.drops.keyframeWait, 3U);
  EXPECT_EQ(stats.displayHz, std::nullopt);  // the link has not ticked
  EXPECT_EQ(state().transportTierLabel.value(), std::nullopt);

  link->rate = 59.94;
  // The refresh rate is published only once refreshes have been counted. The fake link never
  // ticks, so three are given to the presenter directly, and 59.94 then shows as 60.
  for (int i = 0; i < 3; ++i) model->videoRoad().presenter().tick(generation, attempt, {});
  steps(10);
  EXPECT_EQ(state().playbackStats.value().displayHz, 60);
}

// ---- applyStatistics with a gathered sample ----

TEST_F(StatsTaskTest, PlaybackDiagnosticsAreRebuiltFromTheSample) {
  state().roomType.set(core::SessionType::editorial);
  state().streamResolution.set("640x360");
  state().streamFPS.set("60fps");
  state().streamCodecName.set("H.264/AVC");
  // Set only to be shown: the place enters the tier label, while the signal line keeps the plain
  // tier.
  model->mainState().relayPlace = "Frankfurt";
  auto stats = state().playbackStats.value();
  // The rebuild makes the diagnostics anew from the sample, which holds no error text, so the last
  // error has to be carried over from the old ones.
  stats.lastError = "earlier";
  state().playbackStats.set(stats);
  // More queue drops at the join than the queue now counts (its counters
  // were reset since): the drops since the join read 0, not a wrapped value.
  model->mainState().queueDropsAtJoin = QueueDrops{.queue = 50, .keyframeWait = 60};

  // Filled by hand and applied directly, so each expected number below can be traced to one field
  // here and not to the running task.
  StatsSecondSample sample;
  auto report = std::make_shared<core::DiagnosticReport>();
  report->framesDecoded = 10;
  report->framesRendered = 9;
  sample.report = report;
  transport::NativeReceiverTraceSnapshot trace;
  trace.stalePartialFramesDropped = 4;
  trace.framesDroppedWaitingForKeyframe = 5;
  trace.keyframeRequestsSent = 6;
  sample.transport = relayTransportSample({.throughputMbps = 3, .carrierLabel = "engine/v2", .trace = trace});
  sample.reconnectReasons = std::map<std::string, std::uint64_t>{{"relay_silent", 1}};
  applyStatistics(*model->model(), sample);

  const auto rebuilt = state().playbackStats.value();
  // The receiver's trace supplies these: 4 stale partial frames count as incomplete relay and 5
  // frames dropped while waiting as keyframe wait. The 60 keyframe waits noted at the join do not
  // pull the latter down.
  EXPECT_EQ(rebuilt.drops.incompleteRelay, 4U);
  EXPECT_EQ(rebuilt.drops.keyframeWait, 5U);
  EXPECT_EQ(rebuilt.drops.decodeQueue, 0U);
  EXPECT_EQ(rebuilt.keyframeRequests, 6U);
  EXPECT_EQ(rebuilt.reconnectReasons.at("relay_silent"), 1U);
  EXPECT_EQ(rebuilt.lastError, "earlier");
  EXPECT_EQ(rebuilt.signal, "editorial \u00B7 QUIC RELAY \u00B7 640x360 \u00B7 60fps \u00B7 H.264/AVC");
  EXPECT_EQ(state().transportTierLabel.value(), "Relayed through Frankfurt");
  // The same object, not an equal one: the gathered report is published as it is.
  EXPECT_EQ(state().diagnosticReport.value(), report);

  // A colour session counts the colour receiver's keyframe requests; a
  // missing label leaves no empty item.
  state().roomType.set(core::SessionType::colour);
  state().streamFPS.set(std::nullopt);
  sample.colourKeyframeRequests = 2;
  // Replaces the whole transport sample, trace included, so the 6 requests of the relay receiver
  // cannot show through; the count must come from the colour receiver's 2.
  sample.transport = modeTransportSample(StatsReceiverKind::colour, HybridTransportMode::quicP2P, {});
  applyStatistics(*model->model(), sample);
  EXPECT_EQ(state().playbackStats.value().keyframeRequests, 2U);
  EXPECT_EQ(state().playbackStats.value().signal, "colour \u00B7 P2P \u00B7 640x360 \u00B7 H.264/AVC");
  // The relay place is still set to Frankfurt, but a direct connection does not pass through it.
  EXPECT_EQ(state().transportTierLabel.value(), "P2P");
}

TEST_F(StatsTaskTest, NDICountIsLeftAloneWhileTheOutputIsOff) {
  // No sender reported this 3. It is there so that a refresh which wrote anything while the output
  // is off would be seen.
  state().ndiConnectionCount.set(3);
  model->outputs().refreshNDIConnectionCount();
  EXPECT_EQ(state().ndiConnectionCount.value(), 3);
  // With the output on and no sender present, the count becomes 0, so a stale number does not stay
  // on show.
  state().isNDIOutputEnabled.set(true);
  model->outputs().refreshNDIConnectionCount();
  EXPECT_EQ(state().ndiConnectionCount.value(), 0);  // no sender
}

}  // namespace
}  // namespace qel::app
