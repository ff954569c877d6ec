// The glue between a sending session and its stream sender: viewers'
// reports reach the session's negotiation, the session's publications go
// out as one description and its colour message on the stream's identity,
// and a destroyed bridge forwards nothing, waiting for a forward already
// under way. The session runs a scripted encoder; the sender sits in a
// loopback room on the hybrid transport's scripted legs.
#include "services/streamer/streamer_sender_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "color/color_metadata_message.hpp"
#include "core/audio_encoding_settings.hpp"
#include "services/streamer/encoder_configuration_summary.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/viewer_capability_negotiation.hpp"
#include "session_orchestrator_rig.hpp"
#include "streamer_audio_fakes.hpp"
#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::services {
namespace streamer_sender_bridge_test {

using namespace std::chrono_literals;
using core::BitDepth;
using core::ChromaSubsampling;
using core::VideoCodec;
using test_orchestrator::linesStartingWith;
using test_orchestrator::OrchestratorRig;
using test_video_pipeline::configAt;
using test_video_pipeline::ScriptedVideoSource;
using transport::ColorConfig;
using transport::StreamMetadata;

// Joins a session rig and a stream sender through the bridge and watches both ends. Viewers'
// reports enter at the sender and show up as new encoders and log lines in the rig, while
// publications enter through the session's callbacks and show up as signals recorded by the room's
// viewer. Building the bridge installs its callbacks, so a test sets its own session callbacks
// before that and fetches the ones to publish with afterwards. Forwarded work runs on the
// fixture's loop, which is why publish() and heard() drain it before a result is checked.
core::VideoEncoderConfig inFormat(VideoCodec codec, ChromaSubsampling chroma, BitDepth depth) {
  return test_orchestrator::configInFormat(codec, chroma, depth, 8'000'000);
}

// The media values differ on purpose from the HDR publications in the tests: H.264, 4:2:0, 8-bit,
// Rec. 709 and stereo PCM. If one of them turned up in such a description, it would have come from
// the identity and not from the session; the id and the name are what should carry over.
StreamMetadata identity(const std::string& streamId) {
  using namespace transport;
  return StreamMetadata{
      .streamId = streamId,
      .name = "Programme " + streamId,
      .startTime = {},
      .video = VideoConfig(SMVideoCodec::h264, 1920, 1080, 25, 1, 8, transport::ChromaSubsampling::yuv420, false, false,
                           8'000'000, ColorConfig::rec709()),
      .audio = AudioConfig(SMAudioCodec::pcm, 48000, 2, 16),
  };
}

class StreamerSenderBridgeTest : public transport::hybrid_fakes::HybridRoomFixture {
 protected:
  // Makes the sender but leaves the bridge null, because the tests differ in its arguments and in
  // what must be set up before it.
  StreamerSenderBridgeTest() {
    sender = transport::HybridStreamSender::make(members.at("host").room, transport::SenderConfig::editorialSession(),
                                                 makeTransport("host"), loop);
  }
  // The bridge goes first, so it cannot forward into a sender that is being stopped. The loop is
  // drained after the stop and again after the shutdown, to finish what either has queued.
  ~StreamerSenderBridgeTest() override {
    bridge.reset();
    sender->stopStream();
    loop.runUntilIdle();
    sender->transport()->shutdown();
    loop.runUntilIdle();
  }

  // The null argument is the audio source, so sessions started here have no sound.
  void startSession(const core::VideoEncoderConfig& config) {
    ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr, config));
  }
  // What the viewer heard on `topic`, cleared.
  std::vector<std::vector<std::uint8_t>> heard(const std::string& topic) {
    loop.runUntilIdle();
    std::vector<std::vector<std::uint8_t>> payloads;
    // Reading leaves the recorded signals in place. A test that wants to count one publication
    // clears the list itself beforehand.
    for (const auto& signal : members.at("viewer").signals->received) {
      if (signal.topic == topic) payloads.push_back(signal.payload);
    }
    return payloads;
  }
  // Publishes as the session does: the summary, then the colour block.
  void publish(const core::VideoEncoderConfig& config, const ColorConfig& colour) {
    // Fetched anew for each publication, so the calls go through whatever callbacks are installed
    // at that moment, the bridge's included.
    const auto callbacks = rig.orchestrator->callbacks();
    callbacks.onMetadataChange(makeStreamMetadata(config, rig.orchestrator->currentAudioMetadata()));
    callbacks.onStreamMetadataChange(config, colour);
    loop.runUntilIdle();
  }

  // Declared before the bridge, so the session it refers to is still there when the bridge is
  // destroyed.
  OrchestratorRig rig;
  std::shared_ptr<transport::HybridStreamSender> sender;
  std::unique_ptr<StreamerSenderBridge> bridge;
};

TEST_F(StreamerSenderBridgeTest, ViewerReportsReachTheSessionsNegotiation) {
  startSession(inFormat(VideoCodec::hevc, ChromaSubsampling::yuv444, BitDepth::bit10));
  bridge = std::make_unique<StreamerSenderBridge>(rig.orchestrator, sender, loop);

  // The starting format is 4:4:4 10-bit, which this viewer cannot decode. Its HEVC 4:2:2 entry is
  // hardware, so the session gives up chroma first and keeps both the codec and the 10 bits.
  sender->onViewerCapabilities({{"hevcRext444", "none"},
                                {"hevcRext422", "hardware"},
                                {"hevcMain10", "hardware"},
                                {"hevcMain", "hardware"},
                                {"h264", "hardware"}});
  const auto caps = linesStartingWith(rig.log.messages(), "Viewer caps: ");
  ASSERT_EQ(caps.size(), 1U);
  EXPECT_NE(caps[0].find("DOWNGRADE hevc 4:4:4 10-bit -> hevc 4:2:2 10-bit"), std::string::npos) << caps[0];
  // A change of format builds another encoder, so the log line alone is not enough: encoder 2 must
  // exist and carry the reduced format.
  ASSERT_NE(rig.encoders.at(2), nullptr);
  EXPECT_EQ(formatDescription(rig.encoders.configAt(2)), "hevc 4:2:2 10-bit");

  // The request names 4:4:4 and 10-bit, but the encoder that results is 4:2:0 8-bit: the codec is
  // taken from the request and the rest is brought to what the session uses with H.264.
  sender->onCodecRequest("h264", "444", 10, "decoder trouble");
  EXPECT_EQ(linesStartingWith(rig.log.messages(), "Applying viewer codec request: ").size(), 1U);
  ASSERT_NE(rig.encoders.at(3), nullptr);
  EXPECT_EQ(formatDescription(rig.encoders.configAt(3)), "h264 4:2:0 8-bit");
}

TEST_F(StreamerSenderBridgeTest, APublicationGoesOutAsOneDescriptionAndItsColourMessageOnTheStreamsIdentity) {
  // The session is not started in this test, yet its publications go out. That sets it apart from
  // a session that has been stopped, whose publications are held back in a later test.
  bridge = std::make_unique<StreamerSenderBridge>(rig.orchestrator, sender, loop, identity("before-start"));
  const auto hdr = inFormat(VideoCodec::hevc, ChromaSubsampling::yuv422, BitDepth::bit10);

  // Before the stream starts, on the fallback identity.
  publish(hdr, ColorConfig::hdr10());
  auto described = heard("editorial/metadata");
  ASSERT_EQ(described.size(), 1U);
  auto description = StreamMetadata::decode(described.back());
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->streamId, "before-start");

  ASSERT_TRUE(run(sender->startStream(identity("S"))).has_value());
  // Removes the description sent before the start and anything startStream() itself has signalled,
  // so the counts below belong to the next publication alone.
  members.at("viewer").signals->received.clear();
  publish(hdr, ColorConfig::hdr10());
  described = heard("editorial/metadata");
  // publish() makes two calls, and the first has no colour block. One description that already
  // contains the colour shows that the two are joined rather than sent one after the other.
  ASSERT_EQ(described.size(), 1U) << "one description per publication";
  description = StreamMetadata::decode(described.back());
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->streamId, "S");
  EXPECT_EQ(description->name, "Programme S");
  // The identity says H.264, 4:2:0 and 8-bit, so these values can only have come from the
  // published configuration.
  EXPECT_EQ(description->video.codec, transport::SMVideoCodec::h265);
  EXPECT_EQ(description->video.chromaSubsampling, transport::ChromaSubsampling::yuv422);
  EXPECT_EQ(description->video.bitDepth, 10);
  EXPECT_EQ(description->video.bitrate, 8'000'000);
  EXPECT_EQ(description->video.color, ColorConfig::hdr10());
  // The identity given to startStream() has stereo PCM. Keeping it would make a receiver expect
  // sound that this session does not send.
  EXPECT_EQ(description->audio, transport::AudioConfig::none()) << "a session without sound says so";

  const auto colour = heard("editorial/color");
  ASSERT_EQ(colour.size(), 1U);
  const auto message = color::ColorMetadataMessage::decode(colour.back());
  ASSERT_TRUE(message.has_value());
  // The colour message is decoded separately, because it travels on its own topic and has to carry
  // the transfer function and the light levels itself.
  EXPECT_EQ(message->configuration.transfer, color::TransferFunction::pq);
  ASSERT_TRUE(message->configuration.hdrMetadata.has_value());
  EXPECT_EQ(message->configuration.hdrMetadata->maxContentLightLevel, 1000);
}

// A caller that holds pictures of a new configuration back hears when its
// publication is out: after the description and the colour message, once
// per publication, with its configuration.
TEST_F(StreamerSenderBridgeTest, ThePublishedHookHearsEachPublicationOnceItsColourMessageIsOut) {
  std::vector<core::VideoEncoderConfig> published;
  std::vector<std::int64_t> describedDepths;
  std::vector<bool> colourKept;
  // The empty function in fifth place leaves the reading of the audio to the bridge; the last
  // argument is the hook under test.
  bridge = std::make_unique<StreamerSenderBridge>(
      rig.orchestrator, sender, loop, identity("S"), std::function<transport::AudioConfig()>{},
      [&](const core::VideoEncoderConfig& config) {
        published.push_back(config);
        // The sender's state is read inside the hook, so the lists show what was in place at that
        // moment and not what arrived later.
        const std::lock_guard lock(sender->state().lock);
        // 0 stands for no description yet, a value neither publication can produce.
        describedDepths.push_back(sender->state().metadata ? sender->state().metadata->video.bitDepth : 0);
        colourKept.push_back(sender->state().colorMetadata.has_value());
      });
  ASSERT_TRUE(run(sender->startStream(identity("S"))).has_value());
  const auto sdr = inFormat(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8);
  const auto hdr = inFormat(VideoCodec::hevc, ChromaSubsampling::yuv422, BitDepth::bit10);
  publish(sdr, ColorConfig::rec709());
  publish(hdr, ColorConfig::hdr10());
  EXPECT_EQ(published, (std::vector<core::VideoEncoderConfig>{sdr, hdr}));
  // The second entry decides the order. A hook called before the HDR description was stored would
  // still find the earlier depth and give 8, 8 instead of 8, 10.
  EXPECT_EQ(describedDepths, (std::vector<std::int64_t>{8, 10}));
  EXPECT_EQ(colourKept, (std::vector<bool>{true, true}));
}

// The session's summary counts an Opus stream with its extension as 16
// channels and has no room for the extension's head; the description a
// receiver builds its decoder from carries the audio pipeline's own block.
TEST_F(StreamerSenderBridgeTest, TheDescriptionCarriesTheAudioPipelinesOwnBlock) {
  // The rig's own session is replaced by one that is created with the colour profile, while the
  // loop and the encoder factory stay the rig's. This has to happen before the bridge is built,
  // since the bridge is given the session that exists at that time.
  SessionOrchestratorOptions options;
  options.runLoop = &rig.loop;
  options.videoPipeline.encoderFactory = rig.encoders.factory();
  rig.orchestrator =
      SessionOrchestrator::create(core::SessionProfile::colour(), std::nullopt, true, std::move(options));
  // The layout asks for the extension while the source delivers 8 channels, which is the
  // combination where the two channel counts part.
  const core::AudioEncodingSettings opus16{.format = core::AudioFormat::opus,
                                           .channelLayout = core::AudioChannelLayout::surround151,
                                           .sampleRate = 48000,
                                           .bitrate = 512'000,
                                           .quality = 0.8};
  const auto video = inFormat(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8);
  ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(),
                                      std::make_shared<test_audio::FakeAudioSource>(48000, 8), video, opus16));
  // Makes sure the summary really says 16. Without that difference, the 8 expected below would not
  // tell which of the two was sent.
  ASSERT_EQ(rig.orchestrator->currentAudioMetadata().channelCount, 16);
  bridge = std::make_unique<StreamerSenderBridge>(rig.orchestrator, sender, loop, identity("S"));

  publish(video, ColorConfig::rec709());
  const auto described = heard("editorial/metadata");
  ASSERT_EQ(described.size(), 1U);
  const auto description = StreamMetadata::decode(described.back());
  ASSERT_TRUE(description.has_value());
  const auto pipelineBlock = rig.orchestrator->audioPipeline()->audioConfig();
  EXPECT_EQ(description->audio, pipelineBlock);
  EXPECT_EQ(description->audio.channelCount, 8);
  // Both heads must be there: one alone would not let a receiver set up the base stream and the
  // extension.
  EXPECT_TRUE(description->audio.opusHeadBase64.has_value());
  EXPECT_TRUE(description->audio.opusExtensionHeadBase64.has_value());
}

// A stop that comes before a publication, or while it reads the session's
// audio, takes the pipeline away: what was read describes the stop (a
// stream without sound), not the stream, and is not published. A
// publication of the running session still goes out.
TEST_F(StreamerSenderBridgeTest, APublicationOfAStoppedOrStoppingSessionIsNotPublished) {
  const auto video = inFormat(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8);
  startSession(video);
  bool stopWhileReading = false;
  // Stopping from within the audio reader places the stop exactly between the start of a
  // publication and its sending, with no need for threads or timing. The reader still returns an
  // ordinary stereo block, so the value does not show the stop, and the session has to be looked
  // at again after the reading.
  bridge = std::make_unique<StreamerSenderBridge>(rig.orchestrator, sender, loop, identity("S"), [&] {
    if (stopWhileReading) rig.orchestrator->stop();
    return transport::AudioConfig(transport::SMAudioCodec::pcm, 48000, 2, 16);
  });
  ASSERT_TRUE(run(sender->startStream(identity("S"))).has_value());
  members.at("viewer").signals->received.clear();

  // Shows first that this bridge and this reader do publish, so the empty results below are due to
  // the stop.
  publish(video, ColorConfig::rec709());
  EXPECT_EQ(heard("editorial/metadata").size(), 1U) << "the running session's publication";

  members.at("viewer").signals->received.clear();
  stopWhileReading = true;
  publish(video, ColorConfig::hdr10());
  EXPECT_TRUE(heard("editorial/metadata").empty());
  EXPECT_TRUE(heard("editorial/color").empty());
  // Confirms that the reader was called and did stop the session.
  EXPECT_FALSE(rig.orchestrator->isRunning());

  // The reader no longer stops anything, but the session stays stopped, so this covers the other
  // order: the stop comes first and the publication after it.
  stopWhileReading = false;
  publish(video, ColorConfig::rec709());
  EXPECT_TRUE(heard("editorial/metadata").empty()) << "a late publication of the stopped session";
}

TEST_F(StreamerSenderBridgeTest, ADestroyedBridgeForwardsNothingAndWaitsForAForwardUnderWay) {
  // The two promises fix the order between the threads: the first says that a forward is inside
  // the session's handler, the second lets that handler return.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> errors{0};
  SessionOrchestratorCallbacks callbacks;
  callbacks.onError = [&](const VideoPipelineError&) {
    // Only the first error blocks. A promise can be fulfilled once, so a second pass through this
    // branch would throw.
    if (errors++ == 0) {
      entered.set_value();
      released.wait();
    }
  };
  // Set before the bridge is built, because the bridge installs callbacks of its own on the same
  // session. That errors are still counted here shows it leaves this handler in place.
  rig.orchestrator->setCallbacks(callbacks);
  startSession(inFormat(VideoCodec::hevc, ChromaSubsampling::yuv444, BitDepth::bit10));
  bridge = std::make_unique<StreamerSenderBridge>(rig.orchestrator, sender, loop, identity("fallback"));
  // A copy taken while the bridge is alive, so the test can call the same callbacks after it has
  // gone, as a late publication would.
  const auto sessionCallbacks = rig.orchestrator->callbacks();

  // A refused codec request is held inside the session's onError.
  std::thread viewer([&] { sender->onCodecRequest("vp9", "420", 8, "test"); });
  entered.get_future().wait();
  std::atomic<bool> destroyed{false};
  // The destruction also needs its own thread: on the test's thread it would wait for a release
  // that comes further down.
  std::thread teardown([&] {
    bridge.reset();
    destroyed = true;
  });
  // Gives a destructor that does not wait the time to finish and set the flag; a shorter pause
  // could miss it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(destroyed.load()) << "the destructor waits for the forward under way";
  // Must come before both joins, since each of the two threads depends on the handler returning.
  release.set_value();
  viewer.join();
  teardown.join();
  EXPECT_TRUE(destroyed.load());

  // Afterwards the installed callbacks are inert.
  sender->onCodecRequest("vp9", "420", 8, "test");
  // The second refused request does not reach the handler, so the count stays at 1.
  EXPECT_EQ(errors.load(), 1);
  sessionCallbacks.onMetadataChange(makeStreamMetadata(configAt(25), rig.orchestrator->currentAudioMetadata()));
  sessionCallbacks.onStreamMetadataChange(configAt(25), ColorConfig::rec709());
  EXPECT_TRUE(heard("editorial/metadata").empty());
}

}  // namespace streamer_sender_bridge_test
}  // namespace qel::services
