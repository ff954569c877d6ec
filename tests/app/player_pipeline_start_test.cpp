// The pipeline start, the stream description's handling, the clean-start
// keyframe throttle and the watermark policy, on virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "app/support/player_model_parts.hpp"
#include "app/session/player_stream_labels.hpp"
#include "app_test_support.hpp"
#include "media/display_link_provider.hpp"
#include "media/media_playback_clock.hpp"
#include "media/video_playout_buffer.hpp"

namespace qel::app {
namespace {

// Starts from the disabled policy and turns only its switch, so two policies made here can differ
// in nothing but enabled.
core::ViewerWatermarkPolicy pipelineStartWatermark(bool enabled) {
  auto policy = core::ViewerWatermarkPolicy::disabled();
  policy.enabled = enabled;
  return policy;
}

// Builds a complete description of a 10-bit HDR10 programme. Only the stream id and the start time
// are parameters, because those two decide whether a later description counts as the same
// programme and the same start; tests that need another difference change the returned value.
transport::StreamMetadata pipelineStartDescription(std::string streamId, platform::SystemTime start) {
  transport::StreamMetadata metadata;
  metadata.streamId = std::move(streamId);
  metadata.name = "Programme";
  metadata.startTime = start;
  metadata.video.codec = transport::SMVideoCodec::h265;
  metadata.video.width = 1280;
  metadata.video.height = 720;
  metadata.video.frameRateNumerator = 60000;
  metadata.video.frameRateDenominator = 1001;
  // The rate is given both as a fraction and as a number, and the two must agree: 60000 / 1001 is
  // about 59.94006, which the label test expects to see as "59.94fps".
  metadata.video.frameRate = 60000.0 / 1001.0;
  metadata.video.bitDepth = 10;
  metadata.video.color = transport::ColorConfig::hdr10();
  metadata.audio.codec = transport::SMAudioCodec::opus;
  metadata.audio.sampleRate = 48000;
  metadata.audio.channelCount = 2;
  return metadata;
}

// Holds one running pipeline per test. The generation and the attempt from SetUp together identify
// that pipeline, and the tests hand them back to the session with each call, so a call can be made
// to look as if it came from another pipeline by changing one of them.
class PipelineStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = rig.make();
    attempt = platform::Uuid::generate();
    // The attempt is begun before the pipeline starts, and both calls get the same id, so the
    // pipeline belongs to the attempt the session regards as current.
    model->session().state().connectionAttemptLifecycle.begin(*attempt);
    generation = model->session().startPlaybackPipeline(*attempt);
    // Starting posts work to the loop. It is run to the end here so that each test begins from a
    // settled state and sees only the effects of its own calls.
    rig.loop->runUntilIdle();
  }
  // Takes apart what SetUp started, in order: the link stops, the waiting audio retry is
  // cancelled, and then the loop runs so that the cancelled task can finish while the model still
  // exists.
  void TearDown() override {
    if (const auto link = model->mainState().displayLink) link->stop();
    // No speaker output exists here: the audio road's retry waits on a timer.
    model->audioRoad().state().with([](PlayerAudioState& audio) {
      if (audio.audioOutputRetryTask) audio.audioOutputRetryTask->cancel();
    });
    rig.loop->runUntilIdle();
  }

  // Declared before the model, and so destroyed after it: the loop and the renderer that the rig
  // owns outlive the model that uses them.
  test::ViewModelRig rig;
  std::shared_ptr<test::PlayerModelParts> model;
  std::optional<platform::Uuid> attempt;
  std::uint64_t generation = 0;
  // 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00Z. It is a whole second, so adding
  // 400 ms leaves the text to the second unchanged, which the restart test relies on.
  const platform::SystemTime startTime = platform::SystemTime{} + std::chrono::seconds(1'800'000'000);
};

TEST_F(PipelineStartTest, StartInstallsOnePipelineWithItsConstantsAndIdentities) {
  EXPECT_EQ(generation, 1U);
  model->videoRoad().state().with([&](const PlayerVideoState& video) {
    EXPECT_EQ(video.pipelineAttemptID, attempt);
    // Inside a lambda a failed ASSERT leaves only the lambda, not the test, so the checks after
    // this block still run.
    ASSERT_TRUE(video.decoder && video.playoutBuffer);
  });
  model->audioRoad().state().with([&](const PlayerAudioState& audio) {
    EXPECT_EQ(audio.audioPipelineGeneration, generation);
    EXPECT_EQ(audio.audioPipelineAttemptID, attempt);
    // Compares identity, not time: the audio road must play by the very clock object the main
    // state holds, or sound and picture would follow separate clocks.
    EXPECT_EQ(audio.audioPlaybackClock, model->mainState().externalPlaybackClock);
    EXPECT_EQ(audio.audioConfigurationRevision, model->mainState().audioConfigurationPublicationGate.latestRevision);
  });
  ASSERT_TRUE(model->mainState().displayLink);
  EXPECT_EQ(model->published().lufsM.value(), -120.0F);

  // A second start: a new generation, the old audio error withdrawn, and
  // the stream numbers of the old receiver forgotten (the new one counts
  // from 1 again).
  model->published().errorMessage.set("Audio output unavailable: no device");
  // Both numbers are non-zero and differ from each other, so the zeros expected below can only
  // come from the second start.
  model->audioRoad().announceAudioStream(generation, attempt, 4);
  model->audioRoad().markAudioStreamDescribed(generation, attempt, 3);
  // The attempt stays the same and only the generation moves, from 1 to 2. The generation is
  // therefore what tells two pipelines of one attempt apart.
  EXPECT_EQ(model->session().startPlaybackPipeline(*attempt), generation + 1);
  rig.loop->runUntilIdle();
  EXPECT_EQ(model->published().errorMessage.value(), std::nullopt);
  model->audioRoad().state().with([&](const PlayerAudioState& audio) {
    EXPECT_EQ(audio.announcedAudioStream, 0U);
    EXPECT_EQ(audio.describedAudioStream, 0U);
  });
}

TEST_F(PipelineStartTest, DescriptionPublishesItsTextsAndColour) {
  model->session().handleStreamMetadata(pipelineStartDescription("s1", startTime), generation, attempt);
  // The description's effects reach the published state through the loop, so it has to run before
  // anything is read.
  rig.loop->runUntilIdle();
  const auto& state = model->published();
  EXPECT_EQ(state.streamResolution.value(), "1280x720");
  EXPECT_EQ(state.streamFPS.value(), "59.94fps");
  EXPECT_EQ(state.streamCodecName.value(), "H.265/HEVC");
  // The helper sets no chroma format; 4:2:0 is the text for a description that leaves it at its
  // default.
  EXPECT_EQ(state.streamChroma.value(), "4:2:0");
  EXPECT_EQ(state.streamBitDepth.value(), 10);
  EXPECT_EQ(state.streamAudioCodecName.value(), "Opus");
  EXPECT_EQ(state.streamAudioSampleRate.value(), 48000);
  EXPECT_EQ(state.streamAudioChannels.value(), 2);
  EXPECT_TRUE(state.isHDRActive.value());
  model->videoRoad().state().with([](const PlayerVideoState& video) {
    ASSERT_TRUE(video.reviewSourceReference);
    // The start time is kept as UTC text to the second. Two starts within the same second
    // therefore give equal text.
    EXPECT_EQ(video.reviewSourceReference->streamStartTime, "2027-01-15T08:00:00Z");
    EXPECT_EQ(video.advertisedVideoBitDepth, 10);
  });
}

// A sender may describe its stream before every picture. A repeat changes
// neither the colour stamp the pictures on their way carry nor what the
// renderer is told; another colour or another programme does, once.
TEST_F(PipelineStartTest, ARepeatedDescriptionLeavesTheColourStateAndTheRendererAlone) {
  auto description = pipelineStartDescription("s1", startTime);
  model->session().handleStreamMetadata(description, generation, attempt);
  rig.loop->runUntilIdle();
  const auto colourState = [&] {
    return model->videoRoad().state().with([](const PlayerVideoState& video) { return video.colorRevisionPolicy.current; });
  };
  const auto& renderer = *rig.renderer;
  // The baseline is taken after the first description has been applied, so the changes which that
  // one rightly makes are not counted against the repeats.
  const auto stamped = colourState();
  const auto told = renderer.followsCalls.size();
  // Sends 120 repeats, with revisions 2 to 121. Only the revision differs, so a handler that took
  // a higher revision for a new stream would move the stamp or tell the renderer again.
  for (std::uint64_t revision = 2; revision <= 121; ++revision) {
    description.revision = revision;
    model->session().handleStreamMetadata(description, generation, attempt);
    rig.loop->runUntilIdle();
  }
  EXPECT_EQ(colourState(), stamped);
  EXPECT_EQ(renderer.followsCalls.size(), told);
  EXPECT_EQ(model->published().streamResolution.value(), "1280x720");

  struct Case {
    const char* name;
    std::function<void(transport::StreamMetadata&)> change;
  };
  // The changes add up on one description: the second case still carries the Rec. 709 colour of
  // the first, so it differs from what was handled last in the stream id alone.
  const std::vector<Case> cases{
      {"another colour", [](transport::StreamMetadata& m) { m.video.color = transport::ColorConfig::rec709(); }},
      {"another programme", [](transport::StreamMetadata& m) { m.streamId = "s2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(description);
    const auto before = colourState().colorState;
    const auto toldBefore = renderer.followsCalls.size();
    // The revision is still 121 in both cases, so the change has to be recognised from the
    // content.
    model->session().handleStreamMetadata(description, generation, attempt);
    rig.loop->runUntilIdle();
    // Exactly one step, not merely a different value: a description that changes something must
    // not move the stamp twice.
    EXPECT_EQ(colourState().colorState, before + 1);
    EXPECT_EQ(renderer.followsCalls.size(), toldBefore + 1);
  }
}

TEST(PipelineStartLabelTest, FrameRateLabelsHaveNoTrailingZerosOrSpace) {
  // Rounds to two decimals: 29.97002997 gives 29.97. A whole rate such as 50 loses the decimals
  // and the point as well.
  EXPECT_EQ(streamFrameRateLabel(29.97002997), "29.97fps");
  EXPECT_EQ(streamFrameRateLabel(50), "50fps");
  EXPECT_EQ(streamFrameRateLabel(59.94005994), "59.94fps");
  EXPECT_EQ(streamFrameRateLabel(25), "25fps");
}

TEST_F(PipelineStartTest, RestartWithANewStartTimeResetsTheTimecodeButTheFirstDescriptionDoesNot) {
  // Set by hand, since no picture supplies a timecode here. Any text other than the placeholder
  // makes a reset visible.
  model->published().currentTimecodeDisplay.set("10:00:00:00");
  model->session().handleStreamMetadata(pipelineStartDescription("s1", startTime), generation, attempt);
  rig.loop->runUntilIdle();
  // The first description has no earlier start time to differ from, so a timecode already on show
  // survives it.
  EXPECT_EQ(model->published().currentTimecodeDisplay.value(), "10:00:00:00");
  // Under a second later: the same text, no reset.
  model->session().handleStreamMetadata(pipelineStartDescription("s1", startTime + std::chrono::milliseconds(400)), generation,
                              attempt);
  rig.loop->runUntilIdle();
  EXPECT_EQ(model->published().currentTimecodeDisplay.value(), "10:00:00:00");
  // Now the text moves from 08:00:00Z to 08:00:30Z under the same stream id, which counts as a
  // restart, and the old timecode no longer applies.
  model->session().handleStreamMetadata(pipelineStartDescription("s1", startTime + std::chrono::seconds(30)), generation,
                              attempt);
  rig.loop->runUntilIdle();
  EXPECT_EQ(model->published().currentTimecodeDisplay.value(), kTimecodePlaceholder);
}

TEST_F(PipelineStartTest, DescriptionOfAnotherPipelineChangesNothing) {
  // The attempt is right and only the generation is wrong, so one mismatch is enough to have the
  // description dropped.
  model->session().handleStreamMetadata(pipelineStartDescription("s1", startTime), generation + 1, attempt);
  rig.loop->runUntilIdle();
  EXPECT_EQ(model->published().streamResolution.value(), std::nullopt);
  // Still 0: the description was refused before the video road took anything in, not just kept
  // from the published texts.
  EXPECT_EQ(model->videoRoad().state().with([](const PlayerVideoState& video) { return video.streamMetadataRevision; }), 0U);
}

TEST_F(PipelineStartTest, CleanStartKeyframeAtMostOnceASecondWhileWaiting) {
  // The question has a side effect: a yes stores the time of the request, so the same question
  // straight afterwards gets a no.
  EXPECT_TRUE(model->session().shouldRequestCleanStartKeyframe(generation));
  EXPECT_FALSE(model->session().shouldRequestCleanStartKeyframe(generation));
  EXPECT_FALSE(model->session().shouldRequestCleanStartKeyframe(generation + 1));
  rig.loop->advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(model->session().shouldRequestCleanStartKeyframe(generation));
  // 999 + 2 ms is 1001 ms after the request that was granted. A refused call must leave the stamp
  // alone: had the one at 999 ms renewed it, only 2 ms would have passed here.
  rig.loop->advance(std::chrono::milliseconds(2));
  EXPECT_TRUE(model->session().shouldRequestCleanStartKeyframe(generation));

  // A stamp stored by another thread after this one read the clock counts
  // as no time elapsed, not as an enormous one.
  model->videoRoad().state().with([](PlayerVideoState& video) { video.lastCleanStartKeyframeRequestNs += 5'000'000'000; });
  EXPECT_FALSE(model->session().shouldRequestCleanStartKeyframe(generation));

  model->videoRoad().state().with([](PlayerVideoState& video) { video.decodeRecovery.waitingForKeyframe = false; });
  // The stamp lay 5 s ahead, so after 10 s it is 5 s old and the throttle alone would allow a
  // request. The refusal comes from the cleared waiting flag.
  rig.loop->advance(std::chrono::seconds(10));
  EXPECT_FALSE(model->session().shouldRequestCleanStartKeyframe(generation));
}

TEST_F(PipelineStartTest, TwoDescriptionsWithinASecondAskForOneKeyframe) {
  // Declared before the handler, whose callback holds a reference to it and must not outlive it.
  std::vector<std::string> requests;
  const auto handler = model->session().makeStreamDescriptionHandler(
      nullptr, "qel/control", generation, attempt, StreamDescriptionKeyframePath::relay,
      [&](std::string reason) { requests.push_back(std::move(reason)); });
  handler(pipelineStartDescription("s1", startTime));
  // Half a second keeps the second description inside the one-second throttle that
  // shouldRequestCleanStartKeyframe applies.
  rig.loop->advance(std::chrono::milliseconds(500));
  handler(pipelineStartDescription("s1", startTime));
  rig.loop->runUntilIdle();
  EXPECT_EQ(requests, std::vector<std::string>{"metadata_received"});
  EXPECT_EQ(model->published().streamResolution.value(), "1280x720");
}

TEST_F(PipelineStartTest, WatermarkSwitchToEnabledStopsTheCleanOutputs) {
  struct Case {
    const char* name;
    bool wasEnabled;
    bool nowEnabled;
    bool deckLinkOn;
    bool ndiOn;
    bool stops;
  };
  // Outputs stop only when the policy turns from off to on while at least one of them runs. "stays
  // enabled" shows that a repeated policy leaves running outputs alone, and "enabled with both
  // off" that no message appears when there was nothing to stop.
  const Case cases[] = {
      {"enabled while DeckLink runs", false, true, true, false, true},
      {"enabled while NDI runs", false, true, false, true, true},
      {"enabled with both off", false, true, false, false, false},
      {"stays enabled", true, true, true, true, false},
      {"disabled", false, false, true, true, false},
  };
  const std::string message = "External clean output was stopped because traceable viewer watermarking is active.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& state = model->published();
    // The cases share one model, so each sets every field it later checks; otherwise the message
    // of an earlier case would leak into the next.
    state.errorMessage.set(std::nullopt);
    state.viewerWatermarkPolicy.set(pipelineStartWatermark(c.wasEnabled));
    state.isDeckLinkOutputEnabled.set(c.deckLinkOn);
    state.isNDIOutputEnabled.set(c.ndiOn);
    // The loop is not run afterwards: the policy, the switches and the message must all be in
    // place when the call returns.
    model->session().applyWatermarkPolicy(pipelineStartWatermark(c.nowEnabled));
    EXPECT_EQ(state.viewerWatermarkPolicy.value().enabled, c.nowEnabled);
    EXPECT_EQ(state.isDeckLinkOutputEnabled.value(), c.deckLinkOn && !c.stops);
    EXPECT_EQ(state.isNDIOutputEnabled.value(), c.ndiOn && !c.stops);
    EXPECT_EQ(state.errorMessage.value(), c.stops ? std::optional<std::string>(message) : std::nullopt);
  }
}

}  // namespace
}  // namespace qel::app
