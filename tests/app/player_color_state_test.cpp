// The colour state on virtual time: revisions, stamps, gates and the scope
// signal, every cross-thread race played as an explicit interleaving on one
// ManualExecutor.
#include <gtest/gtest.h>

#include "app/color_configuration_labels.hpp"
#include "app/player_colour_publications.hpp"
#include "app/player_timecode_display.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/scopes/player_scope_signal_source.hpp"
#include "app_test_support.hpp"
#include "media/media_color_revision_policy.hpp"
#include "platform/media/four_char_code.hpp"

namespace qel::app {
namespace {

// Exercises how a stream's colour, labels, scope signal and output settings become published
// values. A test resolves a colour through the video road or publishes directly through the
// publications helper, always naming a pipeline generation and a connection attempt, and most work
// also carries a revision that decides whether it still counts. Resolving moves the colour stamp
// at once but leaves its publications queued, so tests run the loop until idle before reading
// them. Calls made straight on the publications helper show their effect without a loop run.
const color::ColorConfiguration kColorStatePQ{core::ColorPreset::hdrPQ};
const color::ColorConfiguration kColorStateSDR{core::ColorPreset::sdrRec709};

// Gives each test a view model with one live attempt and one pipeline generation. Tests pass this
// pair back with every call, or alter one half of it to play a stale caller.
class ColorStateTest : public ::testing::Test {
 protected:
  // The order matters: the attempt is begun before the generation is made for it, and the audio
  // road is then told the same pair. The final loop run clears work queued by this setup, so a
  // test sees only what it causes itself.
  void SetUp() override {
    model = rig.makeModel();
    attempt = platform::Uuid::generate();
    model->session().state().connectionAttemptLifecycle.begin(*attempt);
    generation = model->session().beginNewPipelineGeneration(attempt);
    model->audioRoad().setAudioIdentity(generation, attempt);
    rig.loop->runUntilIdle();
  }

  // Returns a copy taken inside the state's accessor, so a test can keep an earlier stamp and
  // compare it after the state has moved on.
  media::MediaColorRevisionStamp stamp() {
    return road().state().with([](const PlayerVideoState& video) { return video.colorRevisionPolicy.current; });
  }

  PlayerVideoRoad& road() { return model->videoRoad(); }
  // Makes a new helper on each call. Revisions still count on from one call to the next, because
  // they are kept in the model and not in the helper.
  PlayerColourPublications publications() { return PlayerColourPublications(*model); }

  // Declared before the model, so it is destroyed after the fixture has let go of its reference to
  // the model.
  test::ViewModelRig rig;
  std::shared_ptr<PlayerViewModel> model;
  std::optional<platform::Uuid> attempt;
  std::uint64_t generation = 0;
};

TEST_F(ColorStateTest, OnlyTheLaterOfTwoDescriptionsPublishesItsColourAndTexts) {
  const auto first = publications().acceptStreamMetadataRevision(generation, attempt);
  const auto second = publications().acceptStreamMetadataRevision(generation, attempt);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->first, first->first + 1);
  // The first one's composition finishes after the second was accepted.
  EXPECT_FALSE(road().resolveColour(kColorStatePQ, generation, attempt, {first->first, first->second}));
  // Accepting the second description has made the first revision out of date, so this text is
  // dropped although its generation and attempt are still current.
  publications().publishStreamDescription(first->first, generation, attempt, {.resolution = "1920x1080"});
  EXPECT_EQ(model->published().streamResolution.value(), std::nullopt);

  EXPECT_TRUE(road().resolveColour(kColorStateSDR, generation, attempt, {second->first, second->second}));
  publications().publishStreamDescription(second->first, generation, attempt,
                                          {.resolution = "1280x720", .width = 1280, .height = 720});
  rig.loop->runUntilIdle();
  EXPECT_EQ(model->published().streamResolution.value(), "1280x720");
  // The description above carries only a resolution and a size. The transfer label comes from the
  // SDR colour resolved under the same revision, so both routes have to land for the stream's
  // details to be complete.
  EXPECT_EQ(model->published().streamTransferFunction.value(), colorConfigurationLabels(kColorStateSDR).transfer);
  EXPECT_DOUBLE_EQ(model->published().videoAspectRatio.value(), 1280.0 / 720.0);
}

TEST_F(ColorStateTest, ColourMessageOvertakenByADescriptionChangesNothing) {
  // The message's receipt is taken, then a description is accepted before
  // the message publishes.
  const auto messageReceipt =
      road().state().with([](PlayerVideoState& video) { return ++video.colorMetadataReceiptRevision; });
  // The message holds the newest receipt until this call. Accepting a description outdates it,
  // which is why the PQ colour is refused below while the description's own SDR colour is taken.
  const auto description = publications().acceptStreamMetadataRevision(generation, attempt);
  ASSERT_TRUE(description);
  EXPECT_FALSE(road().resolveColour(kColorStatePQ, generation, attempt, {.receiptRevision = messageReceipt}));
  // A refused resolution must not use up a revision: the stamp still equals a default one.
  EXPECT_EQ(stamp(), media::MediaColorRevisionStamp{});
  EXPECT_TRUE(road().resolveColour(kColorStateSDR, generation, attempt, {description->first, description->second}));
  rig.loop->runUntilIdle();
  EXPECT_FALSE(model->published().isHDRActive.value());
  EXPECT_EQ(model->published().streamTransferFunction.value(), colorConfigurationLabels(kColorStateSDR).transfer);

  // A message with nothing newer in between takes effect.
  road().acceptColourMessage(kColorStatePQ, generation, attempt);
  rig.loop->runUntilIdle();
  EXPECT_TRUE(model->published().isHDRActive.value());
  EXPECT_EQ(model->published().streamHDRMode.value(), colorConfigurationLabels(kColorStatePQ).hdrMode);
}

TEST_F(ColorStateTest, NothingKnownPublishesNothingAndKeepsTheStamp) {
  // With no configuration passed in and none stored, there is nothing to resolve, so the call
  // returns empty and queues no labels.
  EXPECT_FALSE(road().resolveColour(std::nullopt, generation, attempt, {}));
  rig.loop->runUntilIdle();
  EXPECT_EQ(stamp(), media::MediaColorRevisionStamp{});
  EXPECT_EQ(model->published().streamColorPrimaries.value(), std::nullopt);
  // Once a configuration is stored, an absent one reuses it.
  EXPECT_TRUE(road().resolveColour(kColorStatePQ, generation, attempt, {}));
  EXPECT_TRUE(road().resolveColour(std::nullopt, generation, attempt, {}));
  // Counts successful resolutions only: the empty one at the start leaves 0, PQ makes it 1, and
  // reusing the stored PQ makes it 2 even though the colour is the same.
  EXPECT_EQ(stamp().colorState, 2U);
}

TEST_F(ColorStateTest, TwoFramesOfOneStampDetectingANewTransferChangeItOnce) {
  road().resolveColour(kColorStateSDR, generation, attempt, {});
  // Kept as the stamp both frames were decoded under. The first detection moves the state past it,
  // so the second frame arrives with an outdated stamp.
  const auto decodedUnder = stamp();
  const auto change = road().acceptDetectedTransfer(color::TransferFunction::pq, decodedUnder, generation, attempt);
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, decodedUnder.detectedTransfer + 1);
  // Without this refusal, frames already in flight when the transfer changed would each count as a
  // new change.
  EXPECT_FALSE(road().acceptDetectedTransfer(color::TransferFunction::pq, decodedUnder, generation, attempt));
  // The same transfer as the state's never changes it.
  EXPECT_FALSE(road().acceptDetectedTransfer(color::TransferFunction::pq, stamp(), generation, attempt));

  publications().publishDetectedTransfer(*change, generation, attempt, color::TransferFunction::pq);
  EXPECT_TRUE(model->published().isHDRActive.value());
}

TEST_F(ColorStateTest, GateAdmitsAnEqualRevisionAndRefusesALowerOne) {
  road().resolveColour(kColorStateSDR, generation, attempt, {});
  // Lets the resolution's own labels go out first, so the gate has already passed this revision
  // and the manual publication below is a true repeat of it.
  rig.loop->runUntilIdle();
  const auto revision = stamp().colorState;
  auto labels = colorConfigurationLabels(kColorStateSDR);
  // A marker that no real configuration yields, so the check can tell the manual publication from
  // the one made by the resolution.
  labels.primaries = "equal revision";
  publications().publishColorStateLabels(revision, generation, attempt, false, labels);
  EXPECT_EQ(model->published().streamColorPrimaries.value(), "equal revision");

  road().resolveColour(kColorStatePQ, generation, attempt, {});
  rig.loop->runUntilIdle();
  labels.primaries = "lower revision";
  // The revision was saved after the first resolution, so it is 1 while the PQ one has published
  // 2. Both the marker and the HDR flag sent with it must be ignored.
  publications().publishColorStateLabels(revision, generation, attempt, false, labels);
  EXPECT_EQ(model->published().streamColorPrimaries.value(), colorConfigurationLabels(kColorStatePQ).primaries);
  EXPECT_TRUE(model->published().isHDRActive.value());
}

TEST_F(ColorStateTest, PublicationsOfAnOldAttemptChangeNothingAfterAReconnect) {
  const auto description = publications().acceptStreamMetadataRevision(generation, attempt);
  // Accepted, because the attempt is still current here; its publications stay queued until the
  // loop runs, after the reconnect.
  road().resolveColour(kColorStatePQ, generation, attempt, {description->first, description->second});
  // The reconnect happens before the queued publications run.
  const auto reconnect = platform::Uuid::generate();
  // Only the current attempt moves on. The calls below still pass the old attempt with the
  // generation from the setup, so the attempt is what gives them away as stale.
  model->session().state().connectionAttemptLifecycle.begin(reconnect);
  publications().publishStreamDescription(description->first, generation, attempt, {.resolution = "1920x1080"});
  publications().publishStreamAudioLabels(description->first, generation, attempt, 1, {.codecName = "Opus"});
  publications().publishDetectedTransfer(stamp().detectedTransfer, generation, attempt, color::TransferFunction::pq);
  // Runs what the PQ resolution queued before the reconnect. The attempt is therefore checked when
  // a publication runs, not just when it is queued.
  rig.loop->runUntilIdle();
  const auto& state = model->published();
  EXPECT_FALSE(state.isHDRActive.value());
  EXPECT_EQ(state.streamColorPrimaries.value(), std::nullopt);
  EXPECT_EQ(state.streamResolution.value(), std::nullopt);
  EXPECT_EQ(state.streamAudioCodecName.value(), std::nullopt);
}

TEST_F(ColorStateTest, StreamTextsNeedTheCurrentAudioConfigurationAndAPositiveSize) {
  const auto description = publications().acceptStreamMetadataRevision(generation, attempt);
  const auto audioRevision =
      model->audioRoad().state().with([](const PlayerAudioState& audio) { return audio.audioConfigurationRevision; });
  // The description revision, generation and attempt are all current; the audio configuration
  // revision alone is one too high, and that is enough to drop the labels.
  publications().publishStreamAudioLabels(description->first, generation, attempt, audioRevision + 1,
                                          {.codecName = "AAC"});
  EXPECT_EQ(model->published().streamAudioCodecName.value(), std::nullopt);
  publications().publishStreamAudioLabels(description->first, generation, attempt, audioRevision,
                                          {.codecName = "Opus", .channels = 2, .sampleRate = 48000});
  EXPECT_EQ(model->published().streamAudioCodecName.value(), "Opus");
  EXPECT_EQ(model->published().streamAudioSampleRate.value(), 48000);

  // Saved because the next description has no usable size. Its text is published as given, but the
  // aspect ratio keeps its last value instead of being worked out from zero.
  const auto aspect = model->published().videoAspectRatio.value();
  publications().publishStreamDescription(description->first, generation, attempt, {.resolution = "0x0"});
  EXPECT_EQ(model->published().streamResolution.value(), "0x0");
  EXPECT_DOUBLE_EQ(model->published().videoAspectRatio.value(), aspect);
}

TEST_F(ColorStateTest, OverrideChangedWhileNothingPlaysResolvesTheNextStream) {
  // With no current attempt the override is stored and published, but no colour is resolved: the
  // stamp stays at its default and HDR stays off.
  model->session().state().connectionAttemptLifecycle.clear();
  model->setColorSourceOverride(media::PlayerColorSourceOverride::rec2020HLG);
  rig.loop->runUntilIdle();
  EXPECT_EQ(model->published().colorSourceOverride.value(), media::PlayerColorSourceOverride::rec2020HLG);
  EXPECT_EQ(stamp(), media::MediaColorRevisionStamp{});
  EXPECT_FALSE(model->published().isHDRActive.value());

  model->session().state().connectionAttemptLifecycle.begin(*attempt);
  // The stream signals SDR, yet the result is HLG, because the stored override is applied while
  // resolving. HLG counts as HDR in the published flag.
  const auto resolved = road().resolveColour(kColorStateSDR, generation, attempt, {});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->transfer, color::TransferFunction::hlg);
  rig.loop->runUntilIdle();
  EXPECT_TRUE(model->published().isHDRActive.value());

  // Back to Auto while playing: the signalled SDR state again, newly stamped.
  const auto before = stamp();
  model->setColorSourceOverride(media::PlayerColorSourceOverride::auto_);
  rig.loop->runUntilIdle();
  EXPECT_EQ(stamp().colorState, before.colorState + 1);
  EXPECT_FALSE(model->published().isHDRActive.value());
}

TEST_F(ColorStateTest, RestartedStreamResetsTheTimecodeOnlyForTheCurrentPipeline) {
  // Any text other than the placeholder will do; it shows that the call for the wrong generation
  // leaves the display alone and the matching one resets it.
  model->published().currentTimecodeDisplay.set("01:00:00:00");
  PlayerTimecodeDisplay(*model).resetTimecodeDisplay(generation + 1, attempt);
  EXPECT_EQ(model->published().currentTimecodeDisplay.value(), "01:00:00:00");
  PlayerTimecodeDisplay(*model).resetTimecodeDisplay(generation, attempt);
  EXPECT_EQ(model->published().currentTimecodeDisplay.value(), kTimecodePlaceholder);
}

// ---- The scope signal ----

TEST_F(ColorStateTest, ScopeSignalRangesFollowTheSampleTheFormatAndTheOverride) {
  // One row of input and expected output. The measured range is what the scopes should assume for
  // the samples, the format range is what the pixel format itself declares, and the detected range
  // is what the user interface is shown. Forcing full on a video-range format gives full, video,
  // video: the override changes the measured range and leaves the other two.
  struct Case {
    const char* name;
    platform::FourCharCode format;
    color::InputDataLevels levels;
    std::optional<core::SignalRange> measured;
    std::optional<core::SignalRange> formatRange;
    std::optional<core::SignalRange> detected;
  };
  const auto full = core::SignalRange::full;
  const auto video = core::SignalRange::video;
  const Case cases[] = {
      {"rgb, no declared range", platform::fourCC("BGRA"), color::InputDataLevels::auto_, full, std::nullopt, full},
      {"rgb ignores the override", platform::fourCC("BGRA"), color::InputDataLevels::video, full, std::nullopt, full},
      {"8-bit video range forced full", platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
       color::InputDataLevels::full, full, video, video},
      {"10-bit video range, auto", platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange,
       color::InputDataLevels::auto_, video, video, video},
  };
  // All rows share one model, so each sets both the levels and the format instead of relying on
  // what the row before left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->setInputDataLevels(c.levels);
    model->scopeSignal().noteScopePixelFormat(c.format);
    rig.loop->runUntilIdle();
    const auto& signal = model->scopes().feed().signal().value();
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->measuredRange, c.measured);
    EXPECT_EQ(signal->formatRange, c.formatRange);
    EXPECT_EQ(model->published().detectedInputDataRange.value(), c.detected);
  }
}

TEST_F(ColorStateTest, SamePixelFormatTwicePublishesTheScopeSignalOnce) {
  int publications = 0;
  // Subscribing calls back at once with the current value, so the count is already 1 before a
  // format is noted. A publication for the repeated format would bring it to 3.
  auto subscription = model->scopes().feed().subscribeSignal([&](const auto&) { ++publications; });
  model->scopeSignal().noteScopePixelFormat(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
  model->scopeSignal().noteScopePixelFormat(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
  rig.loop->runUntilIdle();
  EXPECT_EQ(publications, 2);  // the current value at subscription, then one
}

TEST_F(ColorStateTest, AutoInputLevelsHandNoOverrideAndClearTheScopeOverride) {
  // Sets a real override first, so that the switch to auto has something to clear.
  model->setInputDataLevels(color::InputDataLevels::full);
  model->setInputDataLevels(color::InputDataLevels::auto_);
  // Stops the test here if the renderer was never called, since taking the last element of an
  // empty list is undefined.
  ASSERT_FALSE(rig.renderer->rangeCalls.empty());
  EXPECT_EQ(rig.renderer->rangeCalls.back(), std::nullopt);
  EXPECT_EQ(
      model->scopeSignal().state().with([](const PlayerScopeSignal& scope) { return scope.scopeInputRangeOverride; }),
      std::nullopt);
  // The override is held in three places, the renderer, the scope state and the video state, and
  // auto has to clear each of them.
  EXPECT_EQ(model->videoRoad().state().with([](const PlayerVideoState& video) { return video.inputRangeOverrideForCallback; }),
            std::nullopt);
}

TEST_F(ColorStateTest, DescriptionAndConfigurationFillTheScopeFields) {
  const transport::ColorConfig hdr10 = transport::ColorConfig::hdr10();
  transport::ColorConfig withLevels = hdr10;
  withLevels.maxContentLightLevel = 1000;
  withLevels.maxFrameAverageLightLevel = 400;
  // For a transport colour config the second argument is the signalled bit depth. The overload
  // taking a colour configuration reads a revision there instead, so the two are easily confused.
  model->scopeSignal().updateScopeSignal(withLevels, 10);
  auto scope = model->scopeSignal().state().with([](const PlayerScopeSignal& s) { return s; });
  EXPECT_EQ(scope.scopeTransfer, color::ScopeTransferTag::pq);
  EXPECT_EQ(scope.scopePrimaries, "bt2020");
  EXPECT_EQ(scope.scopeMatrix, "bt2020ncl");
  EXPECT_EQ(scope.scopeSignalledDepth, 10);
  EXPECT_EQ(scope.scopeMaxCLL, 1000);
  EXPECT_EQ(scope.scopeMaxFALL, 400);

  // A configuration replaces the signalled facts and keeps depth and levels.
  road().resolveColour(kColorStateSDR, generation, attempt, {});
  // Read before the loop runs: the scope state changes within the resolution itself, while the
  // feed checked further down gets the new signal only once the loop has run.
  scope = model->scopeSignal().state().with([](const PlayerScopeSignal& s) { return s; });
  EXPECT_EQ(scope.scopeTransfer, color::ScopeTransferTag::gamma24);
  EXPECT_EQ(scope.scopePrimaries, "bt709");
  EXPECT_EQ(scope.scopeMatrix, "bt709");
  EXPECT_EQ(scope.scopeSignalledDepth, 10);
  // The SDR configuration says nothing about light levels, so the 1000 from the earlier
  // description stays.
  EXPECT_EQ(scope.scopeMaxCLL, 1000);
  rig.loop->runUntilIdle();
  ASSERT_TRUE(model->scopes().feed().signal().value());
  EXPECT_EQ(model->scopes().feed().signal().value()->primaries, "bt709");

  model->scopeSignal().resetScopePublication();
  EXPECT_EQ(model->scopes().feed().signal().value(), std::nullopt);
  EXPECT_EQ(model->published().detectedInputDataRange.value(), std::nullopt);
}

TEST_F(ColorStateTest, AnOlderResolutionArrivingLateLeavesTheNewerScopeFacts) {
  // Resolutions update the scope signal after the video state lock is
  // released, so two racing ones may arrive in either order.
  auto& source = model->scopeSignal();
  source.updateScopeSignal(kColorStatePQ, 2);
  // Revision 1 arrives after 2 and is ignored, so the transfer stays PQ. Revision 3 below is newer
  // and is applied.
  source.updateScopeSignal(kColorStateSDR, 1);
  EXPECT_EQ(source.state().with([](const PlayerScopeSignal& s) { return s.scopeTransfer; }),
            color::ScopeTransferTag::pq);
  source.updateScopeSignal(kColorStateSDR, 3);
  EXPECT_EQ(source.state().with([](const PlayerScopeSignal& s) { return s.scopeTransfer; }),
            color::ScopeTransferTag::gamma24);
}

TEST_F(ColorStateTest, OutputTargetIsCopiedAndFailureReportsRearmed) {
  // Pretends that both outputs have already reported a colour failure. Choosing a new target must
  // clear the two flags, so that a failure under the new target can be reported again.
  model->videoRoad().state().with([](PlayerVideoState& video) { video.ndiOutputColorFailureReported = true; });
  model->outputs().setDeckLinkVideoFailureReportedForTesting(true);
  model->setOutputColorTarget(PlayerOutputColorTarget::rec2020PQ);
  EXPECT_EQ(model->published().outputColorTarget.value(), PlayerOutputColorTarget::rec2020PQ);
  model->videoRoad().state().with([](const PlayerVideoState& video) {
    EXPECT_EQ(video.outputColorTargetForCallback, PlayerOutputColorTarget::rec2020PQ);
    EXPECT_FALSE(video.ndiOutputColorFailureReported);
  });
  EXPECT_FALSE(model->outputs().deckLinkVideoFailureReportedForTesting());
}

}  // namespace
}  // namespace qel::app
