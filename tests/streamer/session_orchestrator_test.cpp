// The session orchestrator's start and stop: cancellation at every check,
// source order, audio failures, generations, session reports, the wait for
// stopped pipelines and starts racing stops. The real pipelines run with a
// scripted encoder and scripted sources; the periodic tasks on virtual time.
#include "services/streamer/session_orchestrator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture/file/file_audio_bridge.hpp"
#include "capture/file/file_playback_source.hpp"
#include "services/streamer/audio_pipeline_source_lease.hpp"
#include "session_orchestrator_rig.hpp"

namespace qel::services {
namespace session_orchestrator_tests {

using test_audio::FakeAudioSource;
using test_orchestrator::CardSource;
using test_orchestrator::kSettle;
using test_orchestrator::linesStartingWith;
using test_orchestrator::OrchestratorRig;
using test_video_pipeline::configAt;
using test_video_pipeline::eventually;
using test_video_pipeline::Gate;
using test_video_pipeline::ScriptedVideoSource;

// The cancelled start must leave no trace: the generation stays at 0 and no encoder is made, so
// the accepted start that follows becomes generation 1.
TEST(SessionOrchestrator, AStartCancelledUpFrontChangesNothingAndASecondStartIsIgnored) {
  OrchestratorRig rig;
  const auto cancelled = rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr, configAt(100),
                                                 std::nullopt, [] { return true; });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().isCancellation());
  EXPECT_EQ(rig.orchestrator->generation(), 0u);
  EXPECT_FALSE(rig.orchestrator->isRunning());
  EXPECT_EQ(rig.encoders.count(), 0u);

  auto first = std::make_shared<ScriptedVideoSource>();
  ASSERT_TRUE(rig.orchestrator->start(first, nullptr, configAt(100)));
  auto second = std::make_shared<ScriptedVideoSource>();
  // A start during a running session still reports success, so the return value can't show that it
  // was ignored. The evidence is what follows: the generation stays at 1, the second source is
  // never started, and there is still one encoder and one "Session started" line.
  EXPECT_TRUE(rig.orchestrator->start(second, nullptr, configAt(100)));
  EXPECT_EQ(rig.orchestrator->generation(), 1u);
  EXPECT_EQ(second->starts.load(), 0);
  EXPECT_EQ(rig.encoders.count(), 1u);
  EXPECT_EQ(linesStartingWith(rig.log.messages(), "Session started: ").size(), 1u);
}

TEST(SessionOrchestrator, AudioStartsAfterVideoAndASourceServingBothIsStartedOnce) {
  OrchestratorRig rig;
  auto card = std::make_shared<CardSource>();
  // The same object goes in as video and as audio, so its single start counter sees both
  // pipelines. A count of 2 would mean the audio side had started the card again.
  ASSERT_TRUE(rig.orchestrator->start(card, card, configAt(100)));
  ASSERT_NE(rig.orchestrator->audioPipeline(), nullptr);
  EXPECT_EQ(card->starts.load(), 1);  // the video pipeline's; audio was told it runs already
  const auto started = linesStartingWith(rig.log.messages(), "Session started: ");
  ASSERT_EQ(started.size(), 1u);
  // The colour profile's Opus stereo programme.
  EXPECT_EQ(started[0],
            "Session started: colour, 6 loops spawned (h264 320x180 8-bit 4:2:0 @ 100.00fps 1.0Mbps "
            "cbr pending=0 delay=0, 2ch audio)");

  rig.orchestrator->stop();
  // Polled, since the source may be stopped after the orchestrator's stop has returned. One stop
  // or more is accepted, because both pipelines hold this object.
  EXPECT_TRUE(eventually([&] { return card->stops.load() >= 1; }));
}

// A video source that notes, when it is started, whether an audio source
// is already held by a running audio pipeline.
class OrderProbeSource final : public core::VideoSource {
 public:
  // The audio source is kept as a bare address. It serves only as the key for asking the lease and
  // is never dereferenced here.
  explicit OrderProbeSource(const void* audio) : audio_(audio) {}
  std::optional<bool> audioHeldAtStart;

  std::string name() const override { return "order probe"; }
  std::expected<void, core::SourceError> start() override {
    // Only the first start is recorded, so a later restart can't overwrite the order seen at
    // session start. The optional stays empty if the video was never started, which matches
    // neither expected value in the test.
    if (!audioHeldAtStart) audioHeldAtStart = AudioPipelineSourceLease::shared().isHeld(audio_);
    return {};
  }
  void stop() override {}
  std::optional<core::CapturedVideoFrame> captureFrame() override { return std::nullopt; }
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return std::nullopt; }

 private:
  const void* const audio_;
};

TEST(SessionOrchestrator, AFileAudioBridgeStartsBeforeTheVideoAndAnyOtherAudioAfterIt) {
  const auto file = std::make_shared<capture::FilePlaybackSource>("programme.mov");
  const std::shared_ptr<core::AudioSource> sources[] = {std::make_shared<capture::FileAudioBridge>(file),
                                                        std::make_shared<FakeAudioSource>()};
  for (const auto& audio : sources) {
    SCOPED_TRACE(audio->name());
    const bool bridge = audio == sources[0];
    OrchestratorRig rig;
    // dynamic_cast to const void* gives the address of the whole object, whichever base the
    // pointer refers to. With a base subobject's address, a source with several bases could look
    // unheld although its pipeline holds it.
    auto video = std::make_shared<OrderProbeSource>(dynamic_cast<const void*>(audio.get()));
    ASSERT_TRUE(rig.orchestrator->start(video, audio, configAt(100)));
    EXPECT_NE(rig.orchestrator->audioPipeline(), nullptr);
    // The bridge must be held when the video starts (true) and the fake source must not be
    // (false). The check above that an audio pipeline exists rules out a false that merely means
    // audio never started.
    EXPECT_EQ(video->audioHeldAtStart, std::optional<bool>(bridge));
  }
}

// A failed audio start is not a failed session: start still succeeds, and the source's error text
// arrives once at the callback and once in the log. The audio pipeline is then null and the start
// line reports 0 channels.
TEST(SessionOrchestrator, AnAudioFailureLeavesAVideoOnlySession) {
  OrchestratorRig rig;
  std::vector<std::string> failures;
  SessionOrchestratorCallbacks callbacks;
  callbacks.onAudioStartFailed = [&](const AudioPipelineStartError& error) { failures.push_back(error.description()); };
  rig.orchestrator->setCallbacks(callbacks);
  auto audio = std::make_shared<FakeAudioSource>();
  audio->failStartWith("no microphone");
  ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), audio, configAt(100)));
  EXPECT_TRUE(rig.orchestrator->isRunning());
  EXPECT_EQ(rig.orchestrator->audioPipeline(), nullptr);
  EXPECT_EQ(failures, (std::vector<std::string>{"no microphone"}));
  EXPECT_EQ(linesStartingWith(rig.log.messages(), "Audio pipeline failed to start; continuing video-only: "),
            (std::vector<std::string>{"Audio pipeline failed to start; continuing video-only: no microphone"}));
  const auto started = linesStartingWith(rig.log.messages(), "Session started: ");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].ends_with(", 0ch audio)")) << started[0];
}

// With PCM as the profile's default codec, the pipeline gets AAC at a fixed quality, while the
// bitrate is still taken from the profile.
TEST(SessionOrchestrator, AProfileDefaultingToPcmEncodesAacAtQualityPointEight) {
  auto profile = core::SessionProfile::editorial();
  profile.audio.defaultCodec = core::AudioCodec::pcm;
  OrchestratorRig rig(profile);
  ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), std::make_shared<FakeAudioSource>(),
                                      configAt(100)));
  const auto audio = rig.orchestrator->audioPipeline();
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->settings().format, core::AudioFormat::aac);
  EXPECT_EQ(audio->settings().quality, 0.8);
  EXPECT_EQ(audio->settings().bitrate, profile.audio.bitrate);
}

TEST(SessionOrchestrator, LateFramesAndConfirmationsOfAStoppedSessionReachNoCallback) {
  OrchestratorRig rig;
  std::atomic<int> frames{0};
  std::atomic<int> confirmations{0};
  SessionOrchestratorCallbacks callbacks;
  callbacks.onVideoFrame = [&](const core::EncodedFrameData&) { ++frames; };
  callbacks.onConfigurationApplied = [&](const core::VideoEncoderConfig&, const codecs::EncoderOutputObservation&) {
    ++confirmations;
  };
  rig.orchestrator->setCallbacks(callbacks);
  auto source = std::make_shared<ScriptedVideoSource>();
  ASSERT_TRUE(rig.orchestrator->start(source, nullptr, configAt(100)));
  ASSERT_TRUE(eventually([&] { return frames.load() >= 3; }));
  const auto encoder = rig.encoders.at(1);
  // Confirming once while the session runs proves that the callback is connected. Without that, an
  // unchanged count after the stop would prove nothing.
  encoder->confirm();
  EXPECT_EQ(confirmations.load(), 1);

  rig.orchestrator->stop();
  // The wait must come before the count is read. A frame still on its way through the stopping
  // pipeline could otherwise arrive after framesAtStop was taken and look like a late delivery.
  ASSERT_TRUE(rig.orchestrator->waitForStoppedVideoPipelines(kSettle));
  const int framesAtStop = frames.load();
  encoder->output(true);
  encoder->confirm();
  EXPECT_EQ(frames.load(), framesAtStop);
  EXPECT_EQ(confirmations.load(), 1);
}

TEST(SessionOrchestrator, AStaleStopLeavesTheNewSessionRunning) {
  OrchestratorRig rig;
  ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr, configAt(100)));
  const auto first = rig.orchestrator->generation();
  rig.orchestrator->stop();
  ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr, configAt(100)));
  const auto second = rig.orchestrator->generation();
  // Starts and stops each move the generation by one. Here the first session is 1, its stop makes
  // 2 and the second start makes 3, hence first + 2.
  EXPECT_EQ(second, first + 2);

  // This stop names generation 1 while 3 is current, so it must do nothing. A delayed stop meant
  // for an earlier session can't end its successor.
  rig.orchestrator->stop(first);
  EXPECT_TRUE(rig.orchestrator->isRunning());
  EXPECT_EQ(rig.orchestrator->generation(), second);
  EXPECT_NE(rig.orchestrator->transportSelector(), nullptr);
}

TEST(SessionOrchestrator, EveryStopOfARunningSessionWritesOneReportAndSaysWhere) {
  OrchestratorRig rig;
  rig.orchestrator->stop();  // idle: only the generation moves
  EXPECT_EQ(rig.orchestrator->generation(), 1u);
  EXPECT_EQ(rig.reports.reports(), 0u);

  for (int session = 1; session <= 2; ++session) {
    ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr, configAt(100)));
    rig.orchestrator->stop();
    // The folder must hold one report after the first pass and two after the second, so a second
    // report that replaced the first would fail here.
    EXPECT_EQ(rig.reports.reports(), static_cast<std::size_t>(session));
  }
  const auto stopped = linesStartingWith(rig.log.messages(), "Session stopped, ");
  ASSERT_EQ(stopped.size(), 2u);
  for (const auto& line : stopped) {
    EXPECT_TRUE(line.starts_with("Session stopped, report written to " + rig.reports.path().string() + "/qel-session-"))
        << line;
  }

  // A folder that cannot take the report: said so, not claimed written.
  setenv("TMPDIR", (rig.reports.path() / "missing").c_str(), 1);
  // TMPDIR now names a folder that doesn't exist, yet the session must start and stop as usual,
  // with only the log line differing. The rig's ReportFolder restores the earlier TMPDIR when it
  // is destroyed.
  ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr, configAt(100)));
  rig.orchestrator->stop();
  EXPECT_EQ(linesStartingWith(rig.log.messages(), "Session stopped, report not written: ").size(), 1u);
}

TEST(SessionOrchestrator, WaitingWithANegativeTimeoutOnlyLooks) {
  OrchestratorRig rig;
  EXPECT_TRUE(rig.orchestrator->waitForStoppedVideoPipelines(-1));  // nothing stopped yet

  const auto gate = std::make_shared<Gate>();
  // The hook has to be set before the start, which is when the encoder is made. The closed gate
  // then holds the encoder's invalidation, keeping the stopped pipeline unfinished for as long as
  // the test needs.
  rig.encoders.prepare = [&](test_video_pipeline::ScriptedEncoder& encoder) { encoder.invalidateGate = gate; };
  ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr, configAt(100)));
  rig.orchestrator->stop();
  // Once something waits at the gate, the teardown is known to be under way and stuck, so the
  // false expected below doesn't depend on timing.
  ASSERT_TRUE(eventually([&] { return gate->waiting() > 0; }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(rig.orchestrator->waitForStoppedVideoPipelines(-1));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));

  gate->open();
  EXPECT_TRUE(eventually([&] { return rig.orchestrator->waitForStoppedVideoPipelines(-1); }));
}

TEST(SessionOrchestrator, CancellationAtEachCheckLeavesNothingRunning) {
  // The start asks its check at every step; cancelling at the n-th question
  // must leave no session, no task and no started source behind.
  bool completed = false;
  for (int cancelAt = 1; cancelAt < 40 && !completed; ++cancelAt) {
    SCOPED_TRACE(cancelAt);
    OrchestratorRig rig;
    auto video = std::make_shared<ScriptedVideoSource>();
    auto audio = std::make_shared<FakeAudioSource>();
    std::atomic<int> asked{0};
    // With cancelAt at 3, the first two questions are answered false and the third true. Later
    // questions also get true, so a cancellation is never withdrawn.
    const auto started =
        rig.orchestrator->start(video, audio, configAt(100), std::nullopt, [&] { return ++asked >= cancelAt; });
    if (started) {
      completed = true;
      EXPECT_TRUE(rig.orchestrator->isRunning());
      continue;
    }
    EXPECT_TRUE(started.error().isCancellation()) << started.error().description();
    EXPECT_FALSE(rig.orchestrator->isRunning());
    EXPECT_EQ(rig.orchestrator->transportSelector(), nullptr);
    EXPECT_EQ(rig.orchestrator->audioPipeline(), nullptr);
    // Thirty virtual seconds take any task left behind past its wake-ups, the health check's at 5
    // s and the statistics' at 10 s, so it can notice the end and leave no timer.
    rig.loop.advance(std::chrono::seconds(30));
    EXPECT_EQ(rig.loop.pendingTimers(), 0u);
    ASSERT_TRUE(rig.orchestrator->waitForStoppedVideoPipelines(kSettle));
    // A source that was never started passes as 0 >= 0, while one that was started must be stopped
    // at least once.
    EXPECT_TRUE(eventually([&] { return video->stops.load() >= video->starts.load(); }));
    EXPECT_TRUE(eventually([&] { return audio->stops() >= audio->starts(); }));
  }
  // Fails if the loop reached its limit with every start cancelled, since the later checks would
  // then be untested.
  EXPECT_TRUE(completed);
}

TEST(SessionOrchestrator, StartsRacingStopsNeverDeadlock) {
  OrchestratorRig rig;
  constexpr int kStarts = 1000;
  std::atomic<int> startsBegun{0};
  std::atomic<int> stopsDone{0};
  // One stop for every start, issued while that start is under way.
  std::thread stopper([&] {
    for (int stop = 0; stop < kStarts; ++stop) {
      // Blocks while the count still equals this stop's index: stop 0 goes ahead once the count is
      // 1. The main thread likewise waits for stopsDone to pass its own index, so the two stay in
      // step, one stop per start.
      startsBegun.wait(stop);
      rig.orchestrator->stop();
      ++stopsDone;
      stopsDone.notify_one();
    }
  });
  // Installing the back-pressure query takes the lifecycle lock and then the
  // pipeline's, the order the start's cancellation check must not invert.
  std::atomic<bool> done{false};
  std::thread installer([&] {
    while (!done) {
      rig.orchestrator->setShouldDropVideoBeforeEncode([] { return false; });
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int started = 0;
  for (int start = 0; start < kStarts; ++start) {
    ++startsBegun;
    startsBegun.notify_one();
    const auto result = rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr, configAt(100));
    // Both outcomes are legal, depending on where the stop lands. Any error other than a
    // cancellation fails the test.
    if (result) {
      ++started;
    } else {
      EXPECT_TRUE(result.error().isCancellation()) << result.error().description();
    }
    for (int stops = stopsDone.load(); stops <= start; stops = stopsDone.load()) stopsDone.wait(stops);
    // A report a second, and the stopped pipelines let go as they finish.
    rig.loop.manualClocks().stepWall(std::chrono::seconds(1));
    // At starts 49, 99 and so on, the test waits for the stopped pipelines, which keeps them from
    // piling up over the thousand rounds.
    if (start % 50 == 49) {
      EXPECT_TRUE(rig.orchestrator->waitForStoppedVideoPipelines(kSettle));
    }
  }
  // Must be set before the installer is joined, as its loop ends on nothing else. The stopper ends
  // by itself after its last stop.
  done = true;
  stopper.join();
  installer.join();
  rig.orchestrator->stop();  // the last start may have come after its stop
  EXPECT_GT(started, 0);
  EXPECT_FALSE(rig.orchestrator->isRunning());
}

}  // namespace session_orchestrator_tests
}  // namespace qel::services
