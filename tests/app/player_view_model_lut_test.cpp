// The look-up-table controls and the output grading step, on virtual time
// with a scripted grader: the refusals beside a 10-bit RGB DeckLink output,
// a failed load keeping the table, the output flag recomputed from the
// three published values, one failure message per settings change and the
// mastering peak handed to the grader.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/outputs/player_outputs.hpp"
#include "app/support/player_model_parts.hpp"
#include "app_test_support.hpp"
#include "capture/decklink/decklink_output_config.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "color/cube_lut_parser.hpp"
#include "media/display_link_provider.hpp"
#include "media/native_playback_output_grader.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "support/temporary_folder.hpp"

namespace qel::app {
namespace {

using core::SignalRange;

// Drives the look-up-table controls and per-frame output grading of a player model whose grader is
// replaced by a recording function. The fixture starts one playback pipeline and keeps its
// generation and attempt, the pair that grading calls must present. Tests load .cube files from a
// temporary folder through outputs(), then read the published values, the flag in the video state
// and the grader's own table. The fixture and the grader share one script object, so a test can
// switch on failure or inspect the recorded arguments at any time. Failure messages from grading
// are read only after the loop has run until idle.
constexpr std::string_view kLutTestConflict =
    "Turn off 10-bit RGB DeckLink output or choose Preview Only to use a LUT.";

// Red runs in the innermost loop because .cube rows list red as the fastest axis. Size 2 gives 8
// rows of zeros and ones, size 3 gives 27 rows in steps of 0.5, both identity tables. The size
// must be at least 2, since the divisor is size - 1.
std::string lutTestCube(int size) {
  std::string text = "TITLE \"test\"\nLUT_3D_SIZE " + std::to_string(size) + "\n";
  for (int b = 0; b < size; ++b)
    for (int g = 0; g < size; ++g)
      for (int r = 0; r < size; ++r)
        text += std::to_string(double(r) / (size - 1)) + " " + std::to_string(double(g) / (size - 1)) + " " +
                std::to_string(double(b) / (size - 1)) + "\n";
  return text;
}

// An output configured for 10-bit RGB or for 10-bit YUV; never started, as
// the refusals read only the configuration.
std::shared_ptr<capture::DeckLinkOutputDevice> lutTestDeckLink(bool rgb10) {
  capture::DeckLinkOutputConfig config{};
  config.pixelFormat = rgb10 ? capture::DeckLinkPixelFormat::rgb10 : capture::DeckLinkPixelFormat::yuv10;
  return std::make_shared<capture::DeckLinkOutputDevice>(config, std::nullopt);
}

// What the grader was asked, and whether it fails.
struct LutTestGradeScript {
  // Read on each call, so a test can set it after the model exists and the next graded frame
  // fails.
  bool fails = false;
  // Gets one entry per grader call, failed calls included, so its size doubles as a call counter.
  std::vector<std::optional<SignalRange>> levels;
  // An empty optional here records a call made without a peak, which differs from having no entry
  // at all.
  std::vector<std::optional<std::uint32_t>> peaks;
};

class LutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = rig.runtime();
    // The init-capture copies the shared pointer instead of capturing the fixture. The factory has
    // to be in place before create() receives the runtime, or the model would not use the script.
    runtime.makeOutputGrader = [script = script] {
      return std::make_unique<media::NativePlaybackOutputGrader>(
          [script](const std::shared_ptr<platform::PixelBuffer>& frame, std::optional<SignalRange> levels,
                   std::optional<std::uint32_t> peak,
                   const color::CubeLUT&) -> media::NativePlaybackOutputGrader::GradeResult {
            // Recording comes before the failure check, so scripted failures are counted too.
            script->levels.push_back(levels);
            script->peaks.push_back(peak);
            if (script->fails) return std::unexpected(color::ManagedVideoProcessingError::processingFailed("scripted"));
            // The result has the input's size but another format, and its pixels are not written.
            // Tests look at which buffer came back, not at its picture.
            auto graded = platform::PixelBuffer::create(platform::fourCC("RGhA"), frame->width(), frame->height());
            return std::move(*graded);
          });
    };
    model = test::PlayerModelParts::create(runtime, "https://service.test", rig.injectedDefaults);
    attempt = platform::Uuid::generate();
    // The attempt is begun before its pipeline starts, and the returned generation is kept.
    // Grading with another generation is refused.
    model->session().state().connectionAttemptLifecycle.begin(*attempt);
    generation = model->session().startPlaybackPipeline(*attempt);
    rig.loop->runUntilIdle();
    folder.write("good.cube", lutTestCube(2));
    folder.write("other.cube", lutTestCube(3));
    // Size 2 promises 8 rows and only one follows, so this file can be read but not parsed.
    folder.write("broken.cube", "LUT_3D_SIZE 2\n0 0 0\n");
  }
  // Active work is released or cancelled first and the loop is drained last, while the model and
  // the rig still exist.
  void TearDown() override {
    model->outputs().deckLinkOutputState().with(
        [](PlayerDeckLinkOutputState& output) { output.deckLinkOutput = nullptr; });
    if (const auto link = model->mainState().displayLink) link->stop();
    model->audioRoad().state().with([](PlayerAudioState& audio) {
      if (audio.audioOutputRetryTask) audio.audioOutputRetryTask->cancel();
    });
    rig.loop->runUntilIdle();
  }

  // Writes the device straight into the state, so the output flag is not recomputed until a LUT
  // control runs. Passing false installs a YUV output; it does not remove the device.
  void runRGB10DeckLink(bool rgb10) {
    model->outputs().deckLinkOutputState().with(
        [&](PlayerDeckLinkOutputState& output) { output.deckLinkOutput = lutTestDeckLink(rgb10); });
  }
  bool appliesToOutputs() {
    return model->videoRoad().state().with([](PlayerVideoState& video) { return video.applyLUTToExternalOutputs; });
  }
  std::shared_ptr<platform::PixelBuffer> frame() {
    return *platform::PixelBuffer::create(platform::fourCC("420v"), 16, 16);
  }
  std::optional<std::string> error() { return model->published().errorMessage.value(); }

  // Declared before the model, so it is destroyed after it; the model was built from this rig's
  // runtime and defaults.
  test::ViewModelRig rig;
  std::shared_ptr<LutTestGradeScript> script = std::make_shared<LutTestGradeScript>();
  platform::gpu::testing::TemporaryFolder folder;
  std::shared_ptr<test::PlayerModelParts> model;
  std::optional<platform::Uuid> attempt;
  std::uint64_t generation = 0;
};

TEST_F(LutTest, RGB10DeckLinkOutputRefusesEveryRoadToAGradedOutput) {
  auto& state = model->published();
  runRGB10DeckLink(true);
  // Set directly rather than through setLUTScope, which would itself refuse. This leaves the
  // conflict for loadLUT to find.
  state.lutScope.set(PlayerLUTScope::previewAndOutput);
  // A path that does not exist: a read would say "LUT file not found".
  model->outputs().loadLUT(folder.path() / "missing.cube");
  EXPECT_EQ(error(), std::string(kLutTestConflict));
  EXPECT_FALSE(state.lutName.value());

  // Preview Only lets the table load; the outputs stay ungraded.
  model->outputs().setLUTScope(PlayerLUTScope::previewOnly);
  // Cleared by hand so that the next check sees only what this load reports.
  state.errorMessage.set(std::nullopt);
  model->outputs().loadLUT(folder.path() / "good.cube");
  EXPECT_EQ(error(), std::nullopt);
  EXPECT_EQ(state.lutName.value(), std::optional<std::string>("good.cube"));
  EXPECT_TRUE(state.lutEnabled.value());
  EXPECT_FALSE(appliesToOutputs());

  // A refused scope change reports the conflict and leaves the published scope at its earlier
  // value.
  model->outputs().setLUTScope(PlayerLUTScope::previewAndOutput);
  EXPECT_EQ(error(), std::string(kLutTestConflict));
  EXPECT_EQ(state.lutScope.value(), PlayerLUTScope::previewOnly);

  // With the table off there is nothing to conflict with, so the scope change passes. The refusal
  // then has to come from switching the table on.
  model->outputs().setLUTEnabled(false);
  model->outputs().setLUTScope(PlayerLUTScope::previewAndOutput);  // allowed while off
  state.errorMessage.set(std::nullopt);
  model->outputs().setLUTEnabled(true);
  EXPECT_EQ(error(), std::string(kLutTestConflict));
  EXPECT_FALSE(state.lutEnabled.value());

  // A YUV DeckLink output carries graded frames.
  runRGB10DeckLink(false);
  // Replacing the device alone changes no flag; this call is what recomputes it.
  model->outputs().setLUTEnabled(true);
  EXPECT_TRUE(state.lutEnabled.value());
  EXPECT_TRUE(appliesToOutputs());
}

TEST_F(LutTest, FailedLoadKeepsThePreviousTableAsItWas) {
  auto& state = model->published();
  model->outputs().loadLUT(folder.path() / "good.cube");
  // Kept to show that a failed load leaves the very same table in the grader, not merely one of
  // equal content.
  const auto table = model->outputGrader().lut();
  ASSERT_TRUE(table);
  // The first file fails in parsing and the second in reading, yet both messages carry the same
  // prefix. The loop ends on the missing file, so its text is the one left standing afterwards.
  for (const char* name : {"broken.cube", "missing.cube"}) {
    SCOPED_TRACE(name);
    model->outputs().loadLUT(folder.path() / name);
    ASSERT_TRUE(error());
    EXPECT_TRUE(error()->starts_with("Failed to load LUT: ")) << *error();
    EXPECT_EQ(state.lutName.value(), std::optional<std::string>("good.cube"));
    EXPECT_TRUE(state.lutEnabled.value());
    EXPECT_EQ(model->outputGrader().lut(), table);
  }
  EXPECT_EQ(error(), std::optional<std::string>("Failed to load LUT: LUT file not found"));

  model->outputs().loadLUT(folder.path() / "other.cube");
  EXPECT_EQ(state.lutName.value(), std::optional<std::string>("other.cube"));
  EXPECT_NE(model->outputGrader().lut(), table);
  // The preview draws with the grader's own table, and with none once off.
  auto& drawn = rig.renderer->lutCalls;
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back(), model->outputGrader().lut());
  // Switching off hands the preview a null table while the grader keeps its own, which is why
  // switching on again needs no new load.
  model->outputs().setLUTEnabled(false);
  EXPECT_EQ(drawn.back(), nullptr);
  EXPECT_TRUE(model->outputGrader().hasLUT());
  model->outputs().setLUTEnabled(true);
  EXPECT_EQ(drawn.back(), model->outputGrader().lut());
  // Unlike switching off, clearing also drops the name and the grader's table.
  model->outputs().clearLUT();
  EXPECT_EQ(drawn.back(), nullptr);
  EXPECT_FALSE(state.lutName.value());
  EXPECT_FALSE(state.lutEnabled.value());
  EXPECT_FALSE(model->outputGrader().hasLUT());
}

TEST_F(LutTest, EnablingWithoutATableLeavesItOffSilently) {
  auto& state = model->published();
  state.lutScope.set(PlayerLUTScope::previewAndOutput);
  runRGB10DeckLink(true);  // not even the conflict is reported
  // The missing table is noticed before the DeckLink conflict, and that case returns without a
  // message.
  model->outputs().setLUTEnabled(true);
  EXPECT_FALSE(state.lutEnabled.value());
  EXPECT_EQ(error(), std::nullopt);
  EXPECT_FALSE(appliesToOutputs());
}

TEST_F(LutTest, OutputFlagFollowsThePublishedValuesAndTheGrader) {
  struct Case {
    bool enabled;
    PlayerLUTScope scope;
    bool loaded;
    bool applies;
  };
  // The first row meets all three conditions; each later row breaks exactly one of them, and that
  // is enough to turn the flag off.
  const Case cases[] = {
      {true, PlayerLUTScope::previewAndOutput, true, true},
      {true, PlayerLUTScope::previewOnly, true, false},
      {false, PlayerLUTScope::previewAndOutput, true, false},
      {true, PlayerLUTScope::previewAndOutput, false, false},
  };
  model->outputs().loadLUT(folder.path() / "good.cube");
  const auto cube = color::CubeLUTParser::parse(lutTestCube(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enabled << rawValue(c.scope) << c.loaded);
    auto& state = model->published();
    // Direct writes do not trigger a recalculation, so the flag seen below comes from
    // applyLUTSettings alone.
    state.lutEnabled.set(c.enabled);
    state.lutScope.set(c.scope);
    model->outputGrader().setLUT(c.loaded ? std::optional(*cube) : std::nullopt);
    model->videoRoad().state().with([](PlayerVideoState& video) {
      // Both marks are raised beforehand to show that applying the settings clears them, even when
      // the flag ends up false.
      video.outputGradingFailureReported = true;
      video.ndiOutputColorFailureReported = true;
    });
    model->outputs().applyLUTSettings();
    EXPECT_EQ(appliesToOutputs(), c.applies);
    EXPECT_FALSE(model->videoRoad().state().with([](PlayerVideoState& video) {
      return video.outputGradingFailureReported || video.ndiOutputColorFailureReported;
    }));
  }
}

TEST_F(LutTest, GradingFailureShowsOneMessagePerSettingsChange) {
  auto& state = model->published();
  state.lutScope.set(PlayerLUTScope::previewAndOutput);
  model->outputs().loadLUT(folder.path() / "good.cube");
  ASSERT_TRUE(appliesToOutputs());
  script->fails = true;
  // A full-range override on a video-range format keeps the grader from its
  // second path: the scripted failure is final.
  model->videoRoad().state().with([](PlayerVideoState& video) { video.inputRangeOverrideForCallback = SignalRange::full; });
  const auto input = frame();

  // The second argument decides what a failure yields. With false the caller gets its own ungraded
  // buffer back, along with the range override it still has to honour; with true it gets nothing.
  const auto kept = model->outputs().gradeFrameForOutput(input, false, generation, attempt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->buffer, input);
  EXPECT_FALSE(kept->graded);
  EXPECT_EQ(kept->rangeOverride, SignalRange::full);
  EXPECT_FALSE(model->outputs().gradeFrameForOutput(input, true, generation, attempt));
  rig.loop->runUntilIdle();
  ASSERT_TRUE(error());
  EXPECT_TRUE(error()->starts_with("Output LUT failed: ")) << *error();

  // With the message cleared, the next failure must stay silent because one was already reported
  // under these settings.
  state.errorMessage.set(std::nullopt);
  model->outputs().gradeFrameForOutput(input, true, generation, attempt);
  rig.loop->runUntilIdle();
  EXPECT_EQ(error(), std::nullopt);

  // The scope already has this value; setting it again still counts as a change and allows one
  // more message.
  model->outputs().setLUTScope(PlayerLUTScope::previewAndOutput);  // a settings change
  model->outputs().gradeFrameForOutput(input, true, generation, attempt);
  rig.loop->runUntilIdle();
  EXPECT_TRUE(error());

  // A report for another attempt shows nothing.
  state.errorMessage.set(std::nullopt);
  // Allows a message again, so the silence that follows is due to the foreign attempt and not to
  // an earlier report.
  model->outputs().setLUTScope(PlayerLUTScope::previewAndOutput);
  model->outputs().reportOutputLUTFailure("Output LUT failed: old", generation, platform::Uuid::generate());
  rig.loop->runUntilIdle();
  EXPECT_EQ(error(), std::nullopt);
  // And a stale pipeline is not graded at all.
  const auto graded = script->levels.size();
  EXPECT_FALSE(model->outputs().gradeFrameForOutput(input, false, generation + 1, attempt));
  EXPECT_EQ(script->levels.size(), graded);
}

TEST_F(LutTest, MasteringPeakReachesTheGraderOnlyForPQWithMetadata) {
  // The luminance is in whole cd/m2; the optional exact code, when present, is used instead of the
  // converted value.
  auto hdr = [](std::uint32_t nits, std::optional<std::uint32_t> exact = std::nullopt) {
    color::HDRMetadata metadata;
    metadata.maxDisplayMasteringLuminance = nits;
    metadata.exactMaxLuminanceCode = exact;
    return metadata;
  };
  using color::ColorPrimaries;
  using color::MatrixCoefficients;
  using color::TransferFunction;
  auto configuration = [](TransferFunction transfer, std::optional<color::HDRMetadata> metadata) {
    return color::ColorConfiguration(ColorPrimaries::rec2020, transfer, MatrixCoefficients::bt2020nc,
                                     SignalRange::video, metadata);
  };
  struct Case {
    const char* name;
    std::optional<color::ColorConfiguration> received;
    std::optional<std::uint32_t> peak;
  };
  // The peak is counted in steps of 0.0001 cd/m2, so 1000 becomes 10,000,000. 429,496 gives
  // 4,294,960,000, which still fits 32 bits; 429,497 would give 4,294,970,000 and is held at
  // 4,294,967,295 instead of wrapping.
  const Case cases[] = {
      {"nothing received", std::nullopt, std::nullopt},
      {"SDR", color::ColorConfiguration(), std::nullopt},
      {"HLG with metadata", configuration(TransferFunction::hlg, hdr(1000)), std::nullopt},
      {"PQ without metadata", configuration(TransferFunction::pq, std::nullopt), std::nullopt},
      {"PQ 1000 cd/m2", configuration(TransferFunction::pq, hdr(1000)), 10'000'000U},
      {"PQ exact code", configuration(TransferFunction::pq, hdr(1000, 12'345'678U)), 12'345'678U},
      {"PQ 429496 cd/m2", configuration(TransferFunction::pq, hdr(429'496)), 4'294'960'000U},
      {"PQ 429497 cd/m2 saturates", configuration(TransferFunction::pq, hdr(429'497)), 4'294'967'295U},
      {"PQ largest saturates", configuration(TransferFunction::pq, hdr(std::numeric_limits<std::uint32_t>::max())),
       4'294'967'295U},
  };
  model->published().lutScope.set(PlayerLUTScope::previewAndOutput);
  model->outputs().loadLUT(folder.path() / "good.cube");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the received configuration changes between rounds; the table and the frame format stay,
    // so a different peak can come only from it.
    model->videoRoad().state().with([&](PlayerVideoState& video) { video.receivedColorConfig = c.received; });
    const auto graded = model->outputs().gradeFrameForOutput(frame(), true, generation, attempt);
    ASSERT_TRUE(graded);
    EXPECT_TRUE(graded->graded);
    ASSERT_FALSE(script->peaks.empty());
    EXPECT_EQ(script->peaks.back(), c.peak);
  }
}

}  // namespace
}  // namespace qel::app
