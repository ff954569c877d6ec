// The NDI output of the view model against the stand-in runtime: the
// switch (name, watermark, a second start), the frame delivery (rate,
// colour target, settings that change while a frame is prepared, the colour
// text cache, stale attempts), the audio checks, the colour failure message
// and the connection count, on virtual time with the real colour
// preparation on the GPU.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/outputs/player_outputs.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/support/player_model_parts.hpp"
#include "app_test_support.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "capture/qel_ndi_sender.hpp"
#include "color/cube_lut_parser.hpp"
#include "color/video_color_signal.hpp"
#include "core/captured_audio_samples.hpp"
#include "core/review_frame_reference.hpp"
#include "media/display_link_provider.hpp"
#include "media/native_playback_output_grader.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "support/gpu_test_context.hpp"
#include "support/player_fake_ndi_runtime.hpp"

namespace qel::app {
namespace {

namespace p = platform;
using core::SignalRange;
using core::VideoColorContract;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;

// Sends video and audio through a player model to a fake NDI runtime and compares what the fake
// received with what the settings call for. The fixture starts a pipeline and keeps its generation
// and attempt; startOutput opens the sender, and deliver passes a frame along with that pair.
// Frames go through the colour preparation, or first through a scripted grader when a table
// applies to the outputs, and the resulting colour contract is cached with its metadata text. The
// fake is shared by the tests in the process, so it is reset at the start of each one. The last
// test needs a process where no runtime is loaded and does its checks in a child.
const VideoColorContract kNdiTestRec709{VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709,
                                        SignalRange::video};
// Differs from the Rec.709 contract in primaries, transfer and matrix but not in range, so a
// mix-up shows in the metadata text.
const VideoColorContract kNdiTestPQ{VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc,
                                    SignalRange::video};

// The contract is attached to the buffer itself, so a frame's colour is set independently of its
// pixel format.
std::shared_ptr<p::PixelBuffer> ndiTestFrame(p::FourCharCode format, const VideoColorContract& contract) {
  auto buffer = p::PixelBuffer::create(format, 64, 36);
  EXPECT_TRUE(buffer.has_value());
  color::VideoColorSignal::attach(contract, **buffer);
  return *buffer;
}

// The size matches ndiTestFrame. The rate is stored unchecked, which lets a test pass a zero
// denominator or an oversized numerator.
core::ReviewFrameReference ndiTestReference(std::int64_t numerator, std::int64_t denominator) {
  core::ReviewFrameReference reference;
  reference.rateNumerator = numerator;
  reference.rateDenominator = denominator;
  reference.sourceWidth = 64;
  reference.sourceHeight = 36;
  return reference;
}

// Takes a byte count rather than a frame count, so blocks that do not divide evenly can be built.
// The sample format keeps its default unless the test changes it.
core::CapturedAudioSamples ndiTestAudio(std::size_t bytes, std::int64_t channels, std::int64_t rate) {
  core::CapturedAudioSamples block;
  block.data = core::makeSharedBytes(std::vector<std::uint8_t>(bytes, 0));
  block.channelCount = channels;
  block.sampleRate = rate;
  return block;
}

// The bits of i are the colour, with red lowest: i = 6 gives the row 0 1 1. The eight rows form an
// identity table.
std::string ndiTestCube() {
  std::string text = "LUT_3D_SIZE 2\n";
  for (int i = 0; i < 8; ++i)
    text += std::to_string(i & 1) + " " + std::to_string((i >> 1) & 1) + " " + std::to_string(i >> 2) + "\n";
  return text;
}

class NdiOutputTest : public p::gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A return from the base SetUp does not end this one, so a skip or fatal failure is checked
    // here. The model then stays null, which TearDown allows for.
    if (IsSkipped() || HasFatalFailure()) return;
    fake = &test::playerFakeNdiRuntime();
    ASSERT_TRUE(fake->valid()) << capture::QELNDIManager::shared().loadError().value_or("");
    // Senders and frames recorded by an earlier test would otherwise appear in this test's counts.
    fake->reset();
    fake->setCapture(qel::test::FakeNdiCapture::hash);
    auto runtime = rig.runtime();
    // The graded frame is the scripted one, tagged as the test says.
    runtime.makeOutputGrader = [this] {
      return std::make_unique<media::NativePlaybackOutputGrader>(
          [this](const std::shared_ptr<p::PixelBuffer>&, std::optional<SignalRange>, std::optional<std::uint32_t>,
                 const color::CubeLUT&) -> media::NativePlaybackOutputGrader::GradeResult { return gradedFrame; });
    };
    model = PlayerViewModel::create(runtime, "https://service.test", rig.injectedDefaults);
    attempt = p::Uuid::generate();
    model->session().state().connectionAttemptLifecycle.begin(*attempt);
    generation = model->session().startPlaybackPipeline(*attempt);
    rig.loop->runUntilIdle();
  }
  void TearDown() override {
    if (!model) return;
    // The statistics task repeats, so it is cancelled before the loop is drained.
    if (model->session().state().statsTask) model->session().state().statsTask->cancel();
    model->outputs().stopNDIOutput();
    if (const auto link = test::PlayerModelParts(model).mainState().displayLink) link->stop();
    model->audioRoad().state().with([](PlayerAudioState& audio) {
      if (audio.audioOutputRetryTask) audio.audioOutputRetryTask->cancel();
    });
    rig.loop->runUntilIdle();
  }

  // Does not touch the published switch beforehand; it checks that the call left it on. A fatal
  // failure here leaves only this helper, not the test that called it.
  void startOutput() {
    model->outputs().applyNDIOutputEnabled();
    ASSERT_TRUE(model->published().isNDIOutputEnabled.value()) << model->published().errorMessage.value().value_or("");
  }
  // Uses the fixture's current generation and attempt, so a test that restarts the pipeline must
  // update both members first.
  void deliver(std::shared_ptr<p::PixelBuffer> frame,
               std::optional<core::ReviewFrameReference> reference = ndiTestReference(60, 1)) {
    model->outputs().deliverNDIVideoFrame(std::move(frame), p::MediaTime::fromSeconds(1.0, 90000), std::move(reference),
                                generation, attempt);
  }
  void gradeOutputs() {
    auto& state = model->published();
    state.lutName.set("test.cube");
    state.lutEnabled.set(true);
    state.lutScope.set(PlayerLUTScope::previewAndOutput);
    // The table goes to the grader directly, without a file. applyLUTSettings has to come last,
    // because it works out the output flag from the values set above and from this table.
    model->outputGrader().setLUT(*color::CubeLUTParser::parse(ndiTestCube()));
    model->outputs().applyLUTSettings();
  }
  // Each call returns the state at that moment; take a new snapshot after every delivery that is
  // to be checked.
  qel::test::FakeNdiSnapshot seen() const { return fake->snapshot(); }
  std::optional<NdiOutputFrameMetadata> cachedColour() {
    return model->outputs().ndiOutputState().with([](PlayerNdiOutputState& ndi) { return ndi.ndiOutputFrameMetadata; });
  }
  std::optional<std::string> error() { return model->published().errorMessage.value(); }

  const qel::test::FakeNdiClient* fake = nullptr;
  test::ViewModelRig rig;
  // Handed out by the scripted grader in place of any input frame; null until a test sets it.
  std::shared_ptr<p::PixelBuffer> gradedFrame;
  std::shared_ptr<PlayerViewModel> model;
  std::optional<p::Uuid> attempt;
  std::uint64_t generation = 0;
};

// ---- Control ----

TEST_F(NdiOutputTest, SwitchStartsOneUnclockedSenderUnderTheTrimmedName) {
  struct Case {
    const char* typed;
    const char* sent;
  };
  // Surrounding white space is removed, and a name with nothing left falls back to the default
  // one.
  const Case cases[] = {{"   \n\t ", "QEL Player"}, {"  Grading Bay 2\n", "Grading Bay 2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // The previous round's sender is stopped before the fake is reset, so the count below covers
    // this round only.
    model->outputs().stopNDIOutput();
    fake->reset();
    model->published().ndiOutputName.set(c.typed);
    startOutput();
    model->outputs().applyNDIOutputEnabled();  // already on: nothing
    const auto snapshot = seen();
    ASSERT_EQ(snapshot.sends.size(), 1U);
    EXPECT_EQ(snapshot.sends[0].name, c.sent);
    // A clocked NDI sender holds back its send calls to keep the frame rate. With both clocks off,
    // a delivery is not delayed that way.
    EXPECT_FALSE(snapshot.sends[0].clockVideo);
    EXPECT_FALSE(snapshot.sends[0].clockAudio);
    EXPECT_TRUE(model->published().ndiRuntimeAvailable.value());
    EXPECT_EQ(model->published().ndiRuntimeError.value(), std::nullopt);
    EXPECT_TRUE(model->outputs().ndiPlayoutForAttempt(generation, attempt));
    model->outputs().ndiOutputState().with([&](PlayerNdiOutputState& ndi) {
      // The sender is stored with the generation and attempt it serves. A lookup with any other
      // pair, here the next generation, must find no sender.
      EXPECT_EQ(ndi.ndiOutputGeneration, generation);
      EXPECT_EQ(ndi.ndiOutputAttemptID, attempt);
      EXPECT_EQ(PlayerOutputs::ndiSenderForAttempt(ndi, generation, attempt), ndi.ndiOutput);
      EXPECT_FALSE(PlayerOutputs::ndiSenderForAttempt(ndi, generation + 1, attempt));
    });
  }
}

TEST_F(NdiOutputTest, WatermarkRefusesTheStartAndStopsARunningOutput) {
  auto policy = core::ViewerWatermarkPolicy::disabled();
  policy.enabled = true;
  auto& state = model->published();
  // Published directly, so nothing is stopped or reported yet; the refusal has to come from the
  // attempt to start.
  state.viewerWatermarkPolicy.set(policy);
  model->outputs().applyNDIOutputEnabled();
  EXPECT_FALSE(state.isNDIOutputEnabled.value());
  EXPECT_EQ(error(),
            std::optional<std::string>("NDI output is unavailable while traceable viewer watermarking is active."));
  EXPECT_TRUE(seen().sends.empty());

  state.viewerWatermarkPolicy.set(core::ViewerWatermarkPolicy::disabled());
  startOutput();
  // Going through the session is what stops a running output. The message differs from that of a
  // refused start, so the two cases can be told apart.
  model->session().applyWatermarkPolicy(policy);
  EXPECT_FALSE(state.isNDIOutputEnabled.value());
  EXPECT_EQ(error(), std::optional<std::string>(
                         "External clean output was stopped because traceable viewer watermarking is active."));
  const auto snapshot = seen();
  ASSERT_EQ(snapshot.sends.size(), 1U);
  // The fake keeps a destroyed sender in its list, which is how one entry can show both the start
  // and the stop.
  EXPECT_TRUE(snapshot.sends[0].destroyed);
  EXPECT_FALSE(model->outputs().ndiPlayoutForAttempt(generation, attempt));
}

TEST_F(NdiOutputTest, ConnectionCountIsFollowedOnceASecond) {
  startOutput();
  model->session().setActiveConnectionAttempt(attempt);
  model->session().startStatsTask(generation, attempt);
  fake->setConnections(3);
  // The extra 100 ms carries the clock past the first tick at one second. The next advance ends at
  // 2.1 s, just beyond the second tick.
  rig.loop->advance(std::chrono::milliseconds(1100));
  EXPECT_EQ(model->published().ndiConnectionCount.value(), 3);
  fake->setConnections(1);
  rig.loop->advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(model->published().ndiConnectionCount.value(), 1);
  // The count drops to zero at once, without waiting for a tick, although the fake still reports
  // one connection.
  model->outputs().stopNDIOutput();
  EXPECT_EQ(model->published().ndiConnectionCount.value(), 0);
  fake->setConnections(0);
}

// ---- Video ----

TEST_F(NdiOutputTest, FrameRateComesFromAUsableReferenceElse25) {
  struct Case {
    const char* name;
    std::optional<core::ReviewFrameReference> reference;
    std::int32_t numerator;
    std::int32_t denominator;
  };
  // 2,147,483,648, the smallest value that no longer fits the signed 32-bit rate fields of an NDI
  // frame.
  const std::int64_t tooLarge = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  // An unusable rate is replaced as a whole: 60/0 becomes 25/1 and not 60/1.
  const Case cases[] = {
      {"advertised", ndiTestReference(60000, 1001), 60000, 1001},
      {"no reference", std::nullopt, 25, 1},
      {"denominator 0", ndiTestReference(60, 0), 25, 1},
      {"numerator beyond 32 bits", ndiTestReference(tooLarge, 1), 25, 1},
  };
  startOutput();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(ndiTestFrame(p::fourCC("422v"), kNdiTestRec709), c.reference);
    const auto snapshot = seen();
    ASSERT_FALSE(snapshot.videoFrames.empty());
    EXPECT_EQ(snapshot.videoFrames.back().frame.frameRateNumerator, c.numerator);
    EXPECT_EQ(snapshot.videoFrames.back().frame.frameRateDenominator, c.denominator);
    // The colour text depends on the frame's contract alone, so it is the same whichever rate was
    // chosen.
    EXPECT_EQ(snapshot.videoFrames.back().metadata, PlayerOutputs::ndiColorInfo(kNdiTestRec709));
  }
}

TEST_F(NdiOutputTest, GradedFrameIsPreparedForMatchSourceWhateverTheTarget) {
  startOutput();
  model->setOutputColorTarget(PlayerOutputColorTarget::rec709SDR);
  // The graded frame is PQ while both the input and the chosen target are Rec.709, so PQ in the
  // sent metadata can come only from the graded frame passing through unconverted.
  gradedFrame = ndiTestFrame(p::fourCC("x422"), kNdiTestPQ);
  gradeOutputs();
  deliver(ndiTestFrame(p::fourCC("422v"), kNdiTestRec709));
  ASSERT_EQ(seen().videoFrameCount, 1);
  EXPECT_EQ(seen().videoFrames.back().metadata, PlayerOutputs::ndiColorInfo(kNdiTestPQ));
  EXPECT_EQ(seen().videoFrames.back().frame.fourCC, p::kNDIFourCCP216);

  // Ungraded, the same target makes the frame SDR.
  model->outputs().setLUTEnabled(false);
  // This time the input itself is PQ. A Rec.709 transfer in the cache therefore shows that the
  // target was applied once grading was off.
  deliver(ndiTestFrame(p::fourCC("x422"), kNdiTestPQ));
  ASSERT_EQ(seen().videoFrameCount, 2);
  ASSERT_TRUE(cachedColour());
  EXPECT_EQ(cachedColour()->color.transfer, VTTransferFunction::bt709);
}

TEST_F(NdiOutputTest, NdiLevelsShapeAnSDRTargetButNotPQ) {
  struct Case {
    PlayerOutputColorTarget target;
    PlayerOutputDataLevels levels;
    VideoColorContract sent;
  };
  // The first two rows differ only in the levels, and the sent range follows them. In the third
  // the choice is full as well, yet PQ still goes out in video range.
  const Case cases[] = {
      {PlayerOutputColorTarget::rec709SDR,
       PlayerOutputDataLevels::full,
       {VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709, SignalRange::full}},
      {PlayerOutputColorTarget::rec709SDR, PlayerOutputDataLevels::video, kNdiTestRec709},
      {PlayerOutputColorTarget::rec2020PQ, PlayerOutputDataLevels::full, kNdiTestPQ},
  };
  startOutput();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.target)) + " " + std::string(rawValue(c.levels)));
    model->setOutputColorTarget(c.target);
    model->published().ndiOutputDataLevels.set(c.levels);
    // Counts run on across the cases, so each round compares with the number before its own
    // delivery.
    const int before = seen().videoFrameCount;
    deliver(ndiTestFrame(p::fourCC("422v"), kNdiTestRec709));
    EXPECT_EQ(seen().videoFrameCount, before + 1);
    ASSERT_TRUE(cachedColour());
    // The contract and its text are checked separately, since a cache entry with a new colour and
    // an old text would label frames wrongly.
    EXPECT_EQ(cachedColour()->color, c.sent);
    EXPECT_EQ(cachedColour()->xml, PlayerOutputs::ndiColorInfo(c.sent));
  }
}

TEST_F(NdiOutputTest, SettingChangedDuringPreparationDropsThatFrameOnly) {
  struct Case {
    const char* name;
    bool graded;
    std::function<void(PlayerViewModel&)> change;
  };
  const Case cases[] = {
      {"input levels", false, [](PlayerViewModel& m) { m.setInputDataLevels(color::InputDataLevels::full); }},
      {"output target", false, [](PlayerViewModel& m) { m.setOutputColorTarget(PlayerOutputColorTarget::rec2020HLG); }},
      {"NDI levels", false,
       [](PlayerViewModel& m) { m.published().ndiOutputDataLevels.set(PlayerOutputDataLevels::full); }},
      {"LUT switched off", true, [](PlayerViewModel& m) { m.outputs().setLUTEnabled(false); }},
  };
  startOutput();
  gradedFrame = ndiTestFrame(p::fourCC("422v"), kNdiTestRec709);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the three settings back to their defaults, so each round changes a single one and the
    // change is a real one.
    model->setInputDataLevels(color::InputDataLevels::auto_);
    model->setOutputColorTarget(PlayerOutputColorTarget::matchSource);
    model->published().ndiOutputDataLevels.set(PlayerOutputDataLevels::automatic);
    if (c.graded) gradeOutputs();
    const int before = seen().videoFrameCount;
    bool changed = false;
    model->outputs().setNdiPreparationProbeForTesting([&] {
      // The probe may run again for the second delivery. The exchange lets only the first call
      // change the setting; otherwise switching could interfere with the frame that has to get
      // through.
      if (std::exchange(changed, true)) return;
      c.change(*model);
    });
    deliver(ndiTestFrame(p::fourCC("422v"), kNdiTestRec709));
    EXPECT_TRUE(changed);
    // The frame was begun under the old setting and must not go out under the new one, so it is
    // dropped rather than prepared again.
    EXPECT_EQ(seen().videoFrameCount, before);
    // The next frame carries the new setting.
    deliver(ndiTestFrame(p::fourCC("422v"), kNdiTestRec709));
    EXPECT_EQ(seen().videoFrameCount, before + 1);
    // The probe refers to this round's changed flag and case, so it is removed before they go out
    // of scope.
    model->outputs().setNdiPreparationProbeForTesting({});
  }
}

TEST_F(NdiOutputTest, ColourTextIsReusedWhileTheContractStays) {
  startOutput();
  model->outputs().ndiOutputState().with([](PlayerNdiOutputState& ndi) {
    // A text that the real formatter would not produce. If it turns up in the sent frame, the
    // cached entry was reused and not built again.
    ndi.ndiOutputFrameMetadata = NdiOutputFrameMetadata{kNdiTestRec709, "<cached/>"};
  });
  deliver(ndiTestFrame(p::fourCC("422v"), kNdiTestRec709));
  ASSERT_TRUE(cachedColour());
  EXPECT_EQ(cachedColour()->xml, "<cached/>");
  EXPECT_EQ(seen().videoFrames.back().metadata, "<cached/>");

  // Another contract must replace both parts of the entry, so the planted text may not survive.
  deliver(ndiTestFrame(p::fourCC("x422"), kNdiTestPQ));
  ASSERT_TRUE(cachedColour());
  EXPECT_EQ(cachedColour()->color, kNdiTestPQ);
  EXPECT_EQ(seen().videoFrames.back().metadata, PlayerOutputs::ndiColorInfo(kNdiTestPQ));
}

TEST_F(NdiOutputTest, FramesAndAudioOfAnOldAttemptAreNotSentAfterARestart) {
  startOutput();
  // The old pair is saved because the fixture members are about to describe the new attempt.
  const auto oldGeneration = generation;
  const auto oldAttempt = attempt;
  attempt = p::Uuid::generate();
  model->session().state().connectionAttemptLifecycle.begin(*attempt);
  generation = model->session().startPlaybackPipeline(*attempt);
  rig.loop->runUntilIdle();

  model->outputs().deliverNDIVideoFrame(ndiTestFrame(p::fourCC("422v"), kNdiTestRec709), p::MediaTime::fromSeconds(1.0, 90000),
                              std::nullopt, oldGeneration, oldAttempt);
  // 8 * 480 bytes are 480 stereo frames of 4-byte samples, a block that would be sent for the
  // current attempt. Only the old pair keeps it back.
  model->outputs().deliverNDIAudio(ndiTestAudio(8 * 480, 2, 48000), p::MediaTime::fromSeconds(1.0, 90000), oldGeneration,
                         oldAttempt);
  EXPECT_EQ(seen().videoFrameCount, 0);
  EXPECT_TRUE(seen().audioFrames.empty());
  EXPECT_FALSE(model->outputs().ndiPlayoutForAttempt(oldGeneration, oldAttempt));

  // startOutput is not called again, so this shows that the running output carries on under the
  // new attempt.
  deliver(ndiTestFrame(p::fourCC("422v"), kNdiTestRec709));
  EXPECT_EQ(seen().videoFrameCount, 1);
}

TEST_F(NdiOutputTest, ColourFailuresShowOneMessagePerLevelChoice) {
  startOutput();
  const std::optional<std::string> message =
      "NDI output could not prepare the video colour: Unsupported source colour: no picture";
  // A null frame makes the colour preparation fail with a fixed text. Two are delivered before the
  // loop runs, so repeated failures are covered from the start.
  deliver(nullptr);
  deliver(nullptr);
  rig.loop->runUntilIdle();
  EXPECT_EQ(error(), message);
  model->published().errorMessage.set(std::nullopt);
  // The same failure under the same level choice must not bring the cleared message back.
  deliver(nullptr);
  rig.loop->runUntilIdle();
  EXPECT_EQ(error(), std::nullopt);

  // Choosing other NDI levels makes the failure worth reporting again, with the same text as
  // before.
  model->published().ndiOutputDataLevels.set(PlayerOutputDataLevels::video);
  deliver(nullptr);
  rig.loop->runUntilIdle();
  EXPECT_EQ(error(), message);
  EXPECT_EQ(seen().videoFrameCount, 0);
}

// ---- Audio ----

TEST_F(NdiOutputTest, AudioBlocksAreCheckedBeforeTheyAreSent) {
  struct Case {
    const char* name;
    core::CapturedAudioSamples block;
    std::int32_t samples;  // 0: dropped
  };
  auto int16 = ndiTestAudio(8, 2, 48000);
  // The 8 bytes would divide evenly among the channels, so the sample format alone is the reason
  // for the drop.
  int16.format = core::AudioSampleFormat::int16;
  // A frame takes 4 bytes per channel: 8 bytes in stereo make one frame, 7 make none, and 4 * 6 *
  // 480 bytes in 6 channels make 480. A rate of 2^32 would become 0 if it were cut to 32 bits, so
  // it has to be refused before the conversion.
  const Case cases[] = {
      {"7 bytes for 2 channels", ndiTestAudio(7, 2, 48000), 0},
      {"empty", ndiTestAudio(0, 2, 48000), 0},
      {"no channels", ndiTestAudio(8, 0, 48000), 0},
      {"rate 0", ndiTestAudio(8, 2, 0), 0},
      {"rate beyond 32 bits", ndiTestAudio(8, 2, std::int64_t{1} << 32), 0},
      {"16-bit integers", int16, 0},
      {"one stereo frame", ndiTestAudio(8, 2, 48000), 1},
      {"480 frames of 6 channels", ndiTestAudio(4 * 6 * 480, 6, 48000), 480},
  };
  startOutput();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = seen().audioFrames.size();
    model->outputs().deliverNDIAudio(c.block, p::MediaTime::fromSeconds(2.0, 90000), generation, attempt);
    const auto snapshot = seen();
    // A refused block leaves no trace in the fake, so an unchanged count is the whole check for
    // these rows.
    if (c.samples == 0) {
      EXPECT_EQ(snapshot.audioFrames.size(), before);
      continue;
    }
    ASSERT_EQ(snapshot.audioFrames.size(), before + 1);
    EXPECT_EQ(snapshot.audioFrames.back().frame.samples, c.samples);
    EXPECT_EQ(snapshot.audioFrames.back().frame.channels, c.block.channelCount);
    EXPECT_EQ(snapshot.audioFrames.back().frame.sampleRate, 48000);
  }
}

// ---- Without a runtime ----

// The manager keeps a loaded runtime for the life of the process, so this
// runs in a child of its own (re-executed: nothing is loaded there), with
// candidates that point at nothing.
TEST(NdiOutputWithoutRuntimeTest, SwitchTurnsBackOffWithTheLoadersText) {
  // This style runs the test binary anew for the child instead of continuing in a forked copy, so
  // a runtime loaded by earlier tests is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& manager = capture::QELNDIManager::shared();
        manager.setCandidatesForTesting({"/nonexistent/qel-ndi/libndi.so.6"});
        test::ViewModelRig rig;
        const auto model = rig.make();
        model->outputs().applyNDIOutputEnabled();
        auto& state = model->published();
        const std::string reason = manager.loadError().value_or("");
        int failures = 0;
        auto check = [&](bool ok, const char* what) {
          // Failures in the child do not reach the parent's test result. They are printed and
          // counted here, and the child then exits with 1 instead of the expected 0, so one run
          // reports all failed checks.
          if (!ok) {
            std::fprintf(stderr, "check failed: %s\n", what);
            ++failures;
          }
        };
        check(reason.starts_with("NDI runtime not found: "), "the loader's text");
        check(!state.isNDIOutputEnabled.value(), "switch off");
        check(state.errorMessage.value() == "NDI runtime unavailable: " + reason, "message");
        check(!state.ndiRuntimeAvailable.value(), "runtime unavailable");
        check(state.ndiRuntimeError.value() == reason, "runtime error");
        state.ndiRuntimeError.set(std::nullopt);
        model->outputs().refreshNDIRuntime();
        check(state.ndiRuntimeError.value() == reason, "refresh publishes the error");
        check(model->outputs().ndiOutputState().with([](PlayerNdiOutputState& ndi) { return ndi.ndiOutput == nullptr; }),
              "no sender");
        std::_Exit(failures == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::app
