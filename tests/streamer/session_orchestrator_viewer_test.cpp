// The sending session's side of viewer negotiation and of its stream
// description: what only a running session shows (the encoder rebuilt in
// the viewers' format at the encoder's own bitrate, the keyframe after it,
// the reason reported once, errors reaching onError, an idle session
// storing only the average cap), the metadata task on virtual time (a new
// configuration, HDR metadata, an audio change) and managed processing
// failing without a colour processor. The formats, texts and tables
// themselves are the pure functions' tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_encoding_settings.hpp"
#include "platform/audio/audio_channel_layout_descriptor.hpp"
#include "platform/media/audio_channel_labels.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/viewer_capability_negotiation.hpp"
#include "session_orchestrator_rig.hpp"
#include "streamer_audio_fakes.hpp"

namespace qel::services {
namespace session_orchestrator_viewer_tests {

using namespace std::chrono_literals;
using core::BitDepth;
using core::ChromaSubsampling;
using core::VideoCodec;
using platform::Json;
using test_orchestrator::linesStartingWith;
using test_orchestrator::OrchestratorRig;
using test_video_pipeline::configAt;
using test_video_pipeline::eventually;
using test_video_pipeline::ScriptedVideoSource;

// The fixed 20 Mbit/s lets a test tell the configuration's own rate from one set later: the
// operator's 12 Mbit/s in the first test can't be mistaken for it.
core::VideoEncoderConfig inFormat(VideoCodec codec, ChromaSubsampling chroma, BitDepth depth) {
  return test_orchestrator::configInFormat(codec, chroma, depth, 20'000'000);
}

// A processed BT.2020 PQ picture with its mastering display: what a
// grading step hands the encoder.
codecs::PixelBufferRef masteredPicture() {
  // The 16 by 16 size is arbitrary and no pixel is written. What counts is the 10-bit layout and
  // the attachments, from which HDR metadata is later prepared.
  auto buffer = platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 16, 16);
  EXPECT_TRUE(buffer.has_value());
  auto& attachments = (*buffer)->attachments();
  attachments.set(platform::kCVImageBufferColorPrimariesKey,
                  std::string{platform::kCVImageBufferColorPrimaries_ITU_R_2020});
  attachments.set(platform::kCVImageBufferYCbCrMatrixKey, std::string{platform::kCVImageBufferYCbCrMatrix_ITU_R_2020});
  attachments.set(platform::kCVImageBufferTransferFunctionKey,
                  std::string{platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ});
  const color::MasteringDisplayInfo mastering{color::DisplayPrimaries::rec2020, color::WhitePoint::d65, 10'000'000, 50};
  // The mastering display is attached in its encoded byte form, while the three colour tags are
  // plain strings.
  attachments.set(platform::kCVImageBufferMasteringDisplayColorVolumeKey, mastering.encodedData());
  return *buffer;
}

// What the application hears, from whichever thread tells it.
struct Heard {
  // The callbacks take this before they append to one of the three vectors. The two counters are
  // atomics and do without it.
  std::mutex mutex;
  // One entry for each configuration callback, in order of arrival. An empty optional is a
  // confirmation that came without a reason, so a missing reason and a missing callback look
  // different.
  std::vector<std::optional<std::string>> configReasons;
  std::vector<std::string> errors;
  std::vector<core::StreamMetadata> metadata;
  std::atomic<int> colourBlocks{0};
  std::atomic<int> effectiveBitrates{0};

  // The lambdas capture this object's address, so copies of the returned set still record here. A
  // test may add further callbacks to the set before installing it, as the frame processing tests
  // do.
  SessionOrchestratorCallbacks callbacks() {
    SessionOrchestratorCallbacks callbacks;
    callbacks.onEncoderConfigChanged = [this](const core::VideoEncoderConfig&,
                                              const std::optional<std::string>& reason) {
      const std::lock_guard lock(mutex);
      configReasons.push_back(reason);
    };
    callbacks.onError = [this](const VideoPipelineError& error) {
      const std::lock_guard lock(mutex);
      // The error is kept as its described text, so the tests check the wording an operator would
      // read.
      errors.push_back(describe(error));
    };
    callbacks.onMetadataChange = [this](const core::StreamMetadata& published) {
      const std::lock_guard lock(mutex);
      metadata.push_back(published);
    };
    callbacks.onStreamMetadataChange = [this](const core::VideoEncoderConfig&, const transport::ColorConfig&) {
      // Only the fact that a colour block was announced is counted; its contents are ignored.
      ++colourBlocks;
    };
    callbacks.onEffectiveBitrateChanged = [this](std::int64_t, const std::string&) { ++effectiveBitrates; };
    return callbacks;
  }
  std::size_t published() {
    // The mutex isn't recursive, so a caller must not hold it here. The metadata tests therefore
    // take their own lock after their last call to this method.
    const std::lock_guard lock(mutex);
    return metadata.size();
  }
};

// Builds a viewer report in which each of the five formats is decoded in hardware, then overwrites
// one entry. With "hevcRext444" and "none" the viewer loses 4:4:4 and keeps 4:2:2, Main 10, Main
// and H.264.
Json allHardwareBut(const std::string& key, const std::string& level) {
  Json report = {{"hevcRext444", "hardware"},
                 {"hevcRext422", "hardware"},
                 {"hevcMain10", "hardware"},
                 {"hevcMain", "hardware"},
                 {"h264", "hardware"}};
  report[key] = level;
  return report;
}

// Three rates are in play so that the result shows its origin: 20 Mbit/s in the configuration, 12
// Mbit/s from the operator and 30 Mbit/s as the viewer's maximum. The second encoder must start at
// 12.
TEST(SessionOrchestratorViewers, ANarrowerViewerRebuildsTheEncoderAtItsOwnBitrateWithAKeyframeAndOneReason) {
  OrchestratorRig rig;
  Heard heard;
  rig.orchestrator->setCallbacks(heard.callbacks());
  auto source = std::make_shared<ScriptedVideoSource>();
  ASSERT_TRUE(
      rig.orchestrator->start(source, nullptr, inFormat(VideoCodec::hevc, ChromaSubsampling::yuv444, BitDepth::bit10)));
  // Encoders are numbered from one in the order they are built: the first belongs to the start,
  // the second to the rebuild.
  ASSERT_NE(rig.encoders.at(1), nullptr);
  // The rate the encoder runs at now wins over the configuration's own.
  rig.orchestrator->setOperatorBitrate(12'000'000);
  // Confirms that the operator's rate has reached the policy state before the viewer reports.
  // Otherwise the 12 Mbit/s expected of the rebuilt encoder would have no basis.
  ASSERT_EQ(rig.orchestrator->bitratePolicy().locked([](auto& state) { return state.lastEncoderBitrateBps; }),
            12'000'000);

  // Taking away 4:4:4 alone leaves HEVC 4:2:2 at 10 bits available, so the downgrade gives up
  // chroma and keeps codec and depth.
  auto report = allHardwareBut("hevcRext444", "none");
  report["maxVideoBitrate"] = 30'000'000;
  rig.orchestrator->handleViewerCapabilities(report);

  const auto caps = linesStartingWith(rig.log.messages(), "Viewer caps: ");
  // The collected errors are printed on failure, since a refused report would explain a missing
  // log line.
  ASSERT_EQ(caps.size(), 1U) << ::testing::PrintToString(heard.errors);
  // The match stops at "cap=" because the figure after it depends on the session profile.
  EXPECT_NE(caps[0].find(" -> DOWNGRADE hevc 4:4:4 10-bit -> hevc 4:2:2 10-bit, cap="), std::string::npos) << caps[0];
  // The ceiling is the smaller of the profile's maximum and the viewer's. A profile maximum of 50
  // Mbit/s would give 30, and one of 25 would give 25.
  EXPECT_EQ(rig.orchestrator->bitratePolicy().locked([](auto& state) { return state.receiverBitrateCeilingBps; }),
            std::min<std::int64_t>(rig.orchestrator->profile().video.maxBitrate, 30'000'000));

  const auto rebuilt = rig.encoders.at(2);
  ASSERT_NE(rebuilt, nullptr);
  const auto config = rig.encoders.configAt(2);
  EXPECT_EQ(formatDescription(config), "hevc 4:2:2 10-bit");
  EXPECT_EQ(config.bitrate, 12'000'000);
  // The request may come from another thread after the rebuild, so it is polled for. A decoder
  // can't begin the new format without a keyframe; more than one request is accepted.
  EXPECT_TRUE(eventually([&] { return rebuilt->keyframeRequests.load() >= 1; }));

  // The first confirmation must carry the stored reason and use it up; the second must carry none.
  // A single confirmation couldn't show that the reason is cleared.
  rebuilt->confirm();
  rebuilt->confirm();
  {
    const std::lock_guard lock(heard.mutex);
    const std::vector<std::optional<std::string>> reasons{"Viewer capability: hevc 4:4:4 10-bit -> hevc 4:2:2 10-bit",
                                                          std::nullopt};
    EXPECT_EQ(heard.configReasons, reasons);
    EXPECT_TRUE(heard.errors.empty());
  }
  // One announcement in total covers the operator's change, the viewer's report and both
  // confirmations.
  EXPECT_EQ(heard.effectiveBitrates.load(), 1);

  // The same viewer again: the format stays, nothing is rebuilt.
  rig.orchestrator->handleViewerCapabilities(report);
  // The log accumulates, so the line from the first report is still at index 0 and the new one is
  // at index 1.
  const auto again = linesStartingWith(rig.log.messages(), "Viewer caps: ");
  ASSERT_EQ(again.size(), 2U);
  EXPECT_NE(again[1].find(" -> keep hevc 4:2:2 10-bit, cap="), std::string::npos) << again[1];
  EXPECT_EQ(rig.encoders.count(), 2U);
}

// The request is normalised before it is applied: "H265" becomes hevc, "422" is read without
// colons, and the asked depth of 8 is raised to 10 for 4:2:2.
TEST(SessionOrchestratorViewers, ACodecRequestIsLoggedAndApplied) {
  OrchestratorRig rig;
  Heard heard;
  rig.orchestrator->setCallbacks(heard.callbacks());
  auto source = std::make_shared<ScriptedVideoSource>();
  ASSERT_TRUE(
      rig.orchestrator->start(source, nullptr, inFormat(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8)));
  ASSERT_NE(rig.encoders.at(1), nullptr);

  rig.orchestrator->handleViewerCodecRequest("H265", "422", 8);
  // Comparing the whole list checks both the text and that the request was logged once. This line
  // writes the chroma as yuv422, whereas the format description below writes 4:2:2.
  EXPECT_EQ(linesStartingWith(rig.log.messages(), "Applying viewer codec request: "),
            std::vector<std::string>{"Applying viewer codec request: hevc yuv422 10-bit"});
  const auto rebuilt = rig.encoders.at(2);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(formatDescription(rig.encoders.configAt(2)), "hevc 4:2:2 10-bit");
  EXPECT_TRUE(eventually([&] { return rebuilt->keyframeRequests.load() >= 1; }));
  // The reason is reported with the new encoder's confirmation, so the list can be checked only
  // after this call.
  rebuilt->confirm();
  const std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.configReasons, std::vector<std::optional<std::string>>{"Viewer codec request"});
}

TEST(SessionOrchestratorViewers, RefusedReportsAndRequestsReachOnErrorAndChangeNoFormat) {
  OrchestratorRig rig;
  Heard heard;
  rig.orchestrator->setCallbacks(heard.callbacks());
  auto source = std::make_shared<ScriptedVideoSource>();
  // With no pictures delivered, the errors heard come from the calls in the table, which is what
  // lets their number be compared with the number of cases.
  source->delivering = false;
  ASSERT_TRUE(
      rig.orchestrator->start(source, nullptr, inFormat(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8)));

  struct Case {
    const char* name;
    std::function<void(SessionOrchestrator&)> act;
    const char* error;
  };
  // The first request is wrong in codec, chroma and depth, yet must be refused for its codec,
  // which fixes the order of the checks. The second has a valid codec and depth, and the third is
  // wrong in depth alone.
  const Case cases[] = {
      {"unknown codec first", [](auto& session) { session.handleViewerCodecRequest("vp9", "4:2:2", 12); },
       "unknown requested codec"},
      {"chroma with colons", [](auto& session) { session.handleViewerCodecRequest("hevc", "4:2:2", 10); },
       "unknown requested chroma"},
      {"bad depth", [](auto& session) { session.handleViewerCodecRequest("hevc", "420", 12); },
       "requested depth must be 8 or 10"},
      {"viewer without H.264", [](auto& session) { session.handleViewerCapabilities(allHardwareBut("h264", "none")); },
       "viewer cannot decode H.264"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // The call is made before the lock is taken, because onError locks the same mutex and may run
    // on this thread.
    entry.act(*rig.orchestrator);
    const std::lock_guard lock(heard.mutex);
    ASSERT_FALSE(heard.errors.empty());
    EXPECT_NE(heard.errors.back().find(entry.error), std::string::npos) << heard.errors.back();
  }
  // Each refusal is reported exactly once; the checks in the loop look at the last error and
  // wouldn't notice a duplicate.
  EXPECT_EQ(heard.errors.size(), std::size(cases));
  // The refused report is merged all the same, but the ceiling is untouched
  // and nothing was queued.
  const auto [record, ceiling] = rig.orchestrator->bitratePolicy().locked([](auto& state) {
    return std::pair{state.negotiatedViewerCapabilities, state.receiverBitrateCeilingBps};
  });
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("h264"), "none");
  EXPECT_FALSE(ceiling);
  int queued = 0;
  // Draining hands over each waiting update, so a count of zero means that no encoder change was
  // left for the pipeline.
  rig.orchestrator->encoderUpdateChannel()->drain([&](const core::EncoderUpdate&) { ++queued; });
  EXPECT_EQ(queued, 0);
}

TEST(SessionOrchestratorViewers, AnIdleSessionStoresOnlyTheAverageCap) {
  OrchestratorRig rig;
  Heard heard;
  rig.orchestrator->setCallbacks(heard.callbacks());

  // No pipeline: a report is dropped whole.
  rig.orchestrator->handleViewerCapabilities(allHardwareBut("hevcRext444", "none"));
  EXPECT_FALSE(
      rig.orchestrator->bitratePolicy().locked([](auto& state) { return state.negotiatedViewerCapabilities; }));

  // The configuration carries a format, a gain and a cap while there is no encoder to rebuild. The
  // cap must survive in the policy state, and no update may be queued for later.
  auto config = inFormat(VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit10);
  config.averageBitrateGain = 1.5;
  config.averageBitrateCap = 8'000'000;
  rig.orchestrator->applyViewerCompatibleConfiguration(config, "Viewer codec request");
  EXPECT_EQ(rig.orchestrator->bitratePolicy().locked([](auto& state) { return state.configuredAverageBitrateCap; }),
            8'000'000);
  int queued = 0;
  rig.orchestrator->encoderUpdateChannel()->drain([&](const core::EncoderUpdate&) { ++queued; });
  EXPECT_EQ(queued, 0);

  // No reason was left behind for the next session's first confirmation.
  auto source = std::make_shared<ScriptedVideoSource>();
  source->delivering = false;
  ASSERT_TRUE(rig.orchestrator->start(source, nullptr, config));
  // A reason kept from the idle call would surface here as "Viewer codec request" in place of the
  // empty entry expected below.
  rig.encoders.at(1)->confirm();
  const std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.configReasons, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(heard.errors.empty());
}

TEST(SessionOrchestratorViewers, TheMetadataTaskPublishesTheFirstConfigurationThenOnlyChanges) {
  OrchestratorRig rig;
  Heard heard;
  // Atomic because the test switches it while pictures are being processed, possibly on another
  // thread.
  std::atomic<bool> mastered{false};
  auto callbacks = heard.callbacks();
  // The mastered picture is built once and captured, so after the switch each processed frame is
  // that same buffer. Before it, the source's buffer passes through unchanged.
  callbacks.processFrame = [&mastered, picture = masteredPicture()](const codecs::PixelBufferRef& buffer,
                                                                    const core::VideoEncoderConfig&) {
    return std::expected<codecs::PixelBufferRef, codecs::FrameProcessingError>(mastered ? picture : buffer);
  };
  rig.orchestrator->setCallbacks(callbacks);
  auto source = std::make_shared<ScriptedVideoSource>();
  auto config = inFormat(VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit10);
  // These three fields match the tags of the mastered picture, and the HDR metadata is later
  // looked up under this same colour contract.
  config.colorPrimaries = core::VTColorPrimaries::bt2020;
  config.transferFunction = core::VTTransferFunction::pq;
  config.matrixCoefficients = core::VTMatrixCoefficients::bt2020nc;
  ASSERT_TRUE(rig.orchestrator->start(source, nullptr, config));
  const auto encoder = rig.encoders.at(1);
  // Pictures must already be flowing, so that the silence checked next is due to the missing
  // confirmation and not to an idle pipeline.
  ASSERT_TRUE(eventually([&] { return encoder->encodes.load() >= 2; }));

  // Nothing confirmed yet: nothing to describe.
  rig.loop.advance(500ms);
  EXPECT_EQ(heard.published(), 0U);
  encoder->confirm();  // the confirmation publishes on its own
  EXPECT_EQ(heard.published(), 1U);
  rig.loop.advance(500ms);  // the task's first observation
  // The task has no earlier observation to compare with, so its first one is published even though
  // the confirmation has just done so: one plus one makes two. The next step sees the same state
  // and adds nothing.
  EXPECT_EQ(heard.published(), 2U);
  rig.loop.advance(500ms);
  EXPECT_EQ(heard.published(), 2U);

  // Mastered pictures bring HDR metadata for the signal.
  mastered = true;
  // Pictures move in real time while the task runs on virtual time. Advancing before the metadata
  // is ready would let the task look too early and leave the count at two.
  ASSERT_TRUE(eventually([&] { return rig.orchestrator->preparedHDRMetadata(config.colorContract()).has_value(); }));
  rig.loop.advance(500ms);
  EXPECT_EQ(heard.published(), 3U);
  rig.loop.advance(500ms);
  EXPECT_EQ(heard.published(), 3U);
  // Three publications and three colour blocks: the confirmation, the first observation and the
  // HDR change each announced one.
  EXPECT_EQ(heard.colourBlocks.load(), 3);
  EXPECT_TRUE(heard.errors.empty());

  // Without an audio pipeline the audio block is the profile's defaults.
  const auto& profileAudio = rig.orchestrator->profile().audio;
  const std::lock_guard lock(heard.mutex);
  const auto& audio = heard.metadata.back().audio;
  EXPECT_EQ(audio.sampleRate, profileAudio.sampleRate);
  EXPECT_EQ(audio.channelCount, profileAudio.defaultChannels);
  EXPECT_EQ(audio.bitrate, profileAudio.bitrate);
  EXPECT_FALSE(audio.channelLayout);
}

TEST(SessionOrchestratorViewers, TheMetadataTaskPublishesAnAudioChange) {
  OrchestratorRig rig;
  Heard heard;
  rig.orchestrator->setCallbacks(heard.callbacks());
  auto audio = std::make_shared<test_audio::FakeAudioSource>(48000, 6);
  // The bitrate is that of 16-bit samples: 48,000 times 6 channels times 16 bits gives 4,608,000.
  const core::AudioEncodingSettings pcm51{.format = core::AudioFormat::pcm,
                                          .channelLayout = core::AudioChannelLayout::surround51,
                                          .sampleRate = 48000,
                                          .bitrate = 4'608'000,
                                          .quality = 0.8};
  ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), audio,
                                      inFormat(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8), pcm51));
  // Six channels without speaker labels travel as discrete channels.
  EXPECT_EQ(rig.orchestrator->currentAudioMetadata().channelLayout, "source-discrete");
  // The confirmation publishes once, the first step once more, and the second step finds no
  // change. From this baseline of two, a third publication can be put down to the audio.
  rig.encoders.at(1)->confirm();
  rig.loop.advance(500ms);
  rig.loop.advance(500ms);
  ASSERT_EQ(heard.published(), 2U);

  // The source starts labelling its channels as 5.1.
  auto labelled = test_audio::floatSamples(std::vector<float>(6 * 480, 0.1f), 6, platform::MediaTime(0, 48000));
  // Rate and channel count repeat what the source started with, so the speaker labels are the
  // news. The layout tag must describe six channels to agree with the count.
  platform::AudioFormatDescription description;
  description.sampleRate = 48000;
  description.channelCount = 6;
  description.bitsPerChannel = 32;
  description.isFloat = true;
  description.channelLayout = platform::AudioChannelLabels::tagged(
      *platform::audio::AudioChannelLayoutDescriptor::fromTag(platform::audio::AudioLayoutTag::mpeg51A));
  labelled.formatDescription = description;
  audio->push(std::move(labelled));
  // The label has to travel through the audio pipeline in real time. The virtual clock is moved
  // only once it has arrived, or the task could still see "source-discrete".
  ASSERT_TRUE(eventually([&] { return rig.orchestrator->currentAudioMetadata().channelLayout == "5.1"; }));
  rig.loop.advance(500ms);
  EXPECT_EQ(heard.published(), 3U);
  rig.loop.advance(500ms);
  EXPECT_EQ(heard.published(), 3U);
  const std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.metadata.back().audio.channelLayout, "5.1");
  EXPECT_EQ(heard.metadata.back().audio.channelCount, 6);
}

// The shared colour processor exists wherever the software renderer does;
// the session is given none here, as on a machine without one.
TEST(SessionOrchestratorViewers, ManagedProcessingWithoutAColourProcessorReachesOnErrorAndEncodesNothing) {
  OrchestratorRig rig;
  // The rig's session is replaced by one built here. Sharing the rig's loop and encoder factory
  // keeps its clock and its encoder list in use for the new session.
  SessionOrchestratorOptions options;
  options.runLoop = &rig.loop;
  options.videoPipeline.encoderFactory = rig.encoders.factory();
  // The provider is present but returns null, which is how the session learns that there is no
  // processor.
  options.colourProcessor = [] { return std::shared_ptr<media::ManagedVideoFrameProcessor>(); };
  rig.orchestrator =
      SessionOrchestrator::create(core::SessionProfile::colour(), std::nullopt, false, std::move(options));
  Heard heard;
  auto callbacks = heard.callbacks();
  // Supplying settings is what asks for managed processing, and so for the processor that is
  // absent.
  callbacks.managedFrameSettings = [] { return color::VideoProcessingSettings{}; };
  std::atomic<int> encoded{0};
  callbacks.onVideoFrame = [&encoded](const core::EncodedFrameData&) { ++encoded; };
  // Callbacks are installed after the replacement, since they belong to one session object.
  rig.orchestrator->setCallbacks(callbacks);
  ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr,
                                      inFormat(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8)));
  const auto encoder = rig.encoders.at(1);
  // The fake encoder counts encode calls, while the local counter counts frames that reach the
  // application. Three attempts with no frame delivered show that the failure stops the output and
  // not the loop.
  ASSERT_TRUE(eventually([&] { return encoder->encodes.load() >= 3; }));
  const std::lock_guard lock(heard.mutex);
  ASSERT_FALSE(heard.errors.empty());
  // The number of reports is left open, but each must have exactly this text, so an unrelated
  // error would fail the test.
  for (const auto& error : heard.errors) EXPECT_EQ(error, "Metal colour processing unavailable");
  EXPECT_EQ(encoded.load(), 0);
}

}  // namespace session_orchestrator_viewer_tests
}  // namespace qel::services
