// A viewer's reports moving a running session's encoder, end to end on the
// relay-only set-up over real loopback QUIC: the test signal -> the session
// orchestrator with the real HEVC and H.264 encoders -> the transport
// service's stream sender, wired by the sender bridge -> the local relay ->
// a relay receiver. The test is the viewer in the room: its capability
// report without 4:4:4 brings the stream down to HEVC 4:2:2 10-bit, which is
// described on the room topic and in the relay's typed records and decodes
// from its keyframe; its codec request then brings H.264 with a keyframe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "capture/test_signal_source.hpp"
#include "codecs/video_decoder.hpp"
#include "core/shared_bytes.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "sender_e2e/sender_relay_rig.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/streamer_sender_bridge.hpp"
#include "services/streamer/transport_service.hpp"
#include "streamer/real_encoder_frames.hpp"

namespace qel::transport {
namespace viewer_negotiation_e2e_test {

using namespace sender_e2e;
using namespace std::chrono_literals;
using services::SessionOrchestrator;
using services::StreamerSenderBridge;
using services::TransportService;
using test_video_pipeline::realConfig;
using test_video_pipeline::startsLikeHEVC;
using test_video_pipeline::startsWithH264ParameterSets;

// The source, the encoder, the first description and the check on decoded pictures all use this
// one size; the viewer's messages change the format, not the size.
constexpr std::int64_t kWidth = 320;
constexpr std::int64_t kHeight = 180;

struct ReceivedPicture {
  Bytes data;
  bool isKeyframe = false;
};

struct ConfigChange {
  core::VideoEncoderConfig config;
  std::optional<std::string> reason;
};

// Joins the orchestrator, the transport service's sender and the bridge to the relay rig, and
// records what comes out at both ends: encoder changes as the orchestrator reports them, and
// pictures as the receiver gets them. Both lists are only appended to, under mutex_, while the
// test polls them.
class ViewerNegotiationE2ETest : public SenderRelayRig {
 protected:
  void SetUp() override {
    SenderRelayRig::SetUp();
    // Needs receiver_, so it follows the base class's SetUp. The bytes are copied, which lets the
    // test decode a picture long after the callback has returned.
    subscriptions_.push_back(receiver_->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& frame) {
      const std::lock_guard lock(mutex_);
      pictures_.push_back({*frame.data, frame.isKeyframe});
    }));

    services::SessionOrchestratorOptions options;
    // Periodic tasks wait in a manual executor that the fixture runs only in TearDown, so none of
    // them fires at a moment set by the machine's speed.
    options.runLoop = &tasks_;
    orchestrator_ =
        SessionOrchestrator::create(core::SessionProfile::editorial(), std::nullopt, false, std::move(options));

    QUICRelayTransportOptions relayOptions;
    relayOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    relayOptions.environment = [] { return Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}}; };
    service_ = TransportService::make({.mainLoop = &main_,
                                       .transport = {.mainLoop = nullptr,
                                                     .factory = makeHybridTransportFactory(std::move(relayOptions)),
                                                     .pathMonitorQueue = &main_,
                                                     .pathSources = [] { return std::make_unique<SilentPathSource>(); },
                                                     .discovery = std::nullopt},
                                       .receiverParseQueue = nullptr});
    // The callback captures this fixture, which is why TearDown replaces it with an empty one.
    service_->setOnModeChange(
        [this](HybridTransportMode mode, const std::string&) { orchestrator_->handleTransportModeChange(mode); });
    HybridTransportConfig config;
    config.quicRelayTimeoutSeconds = 60;  // a bound for a loaded machine, not a timing
    // Creates the sender on the main executor and waits for it, so the local config can be
    // captured by reference and sender_ is set before the callbacks and the bridge use it.
    main_.sync([&] {
      sender_ =
          service_->createSender(room_, core::SessionType::editorial, config, relay_->receiverUrl(), kPublisherToken);
    });

    // The application's own callbacks first: the bridge adds its two to them.
    services::SessionOrchestratorCallbacks callbacks;
    callbacks.onVideoFrame = [this](const core::EncodedFrameData& frame) {
      sender_->sendVideoFrameDirect(frame.data, frame.isKeyframe, frame.timestampUs, frame.streamId);
    };
    // Keeps the reason beside the configuration, so the test can tell a change made for the
    // viewer's capabilities from one made for its codec request.
    callbacks.onEncoderConfigChanged = [this](const core::VideoEncoderConfig& config,
                                              const std::optional<std::string>& reason) {
      const std::lock_guard lock(mutex_);
      changes_.push_back({config, reason});
    };
    orchestrator_->setCallbacks(std::move(callbacks));
    main_.sync([&] { bridge_ = std::make_unique<StreamerSenderBridge>(orchestrator_, sender_, main_); });
  }

  // Takes things down from the outside in. The bridge goes first, as it ties the orchestrator to
  // the sender; then the orchestrator stops, and the tasks still queued are run before the wait
  // for its pipelines. The mode callback is cleared before the rig itself is torn down.
  void TearDown() override {
    bridge_.reset();
    orchestrator_->stop();
    tasks_.runUntilIdle();
    EXPECT_TRUE(orchestrator_->waitForStoppedVideoPipelines(20));
    service_->setOnModeChange({});
    SenderRelayRig::TearDown();
  }

  // Sends `text` to the sender on its control topic, as the viewer.
  void sendAsViewer(std::string text) {
    // The closure owns the room and the text, and co_spawn keeps the closure until the coroutine
    // ends, so the span over the text stays valid across the wait. The result is detached: a
    // publish that fails shows up only as a change that never arrives in the test.
    asio::co_spawn(
        main_.executor(),
        [room = viewerRoom_, topic = sender_->topics().control, text = std::move(text)]() -> asio::awaitable<void> {
          auto publication = room->localParticipant()->publishData(
              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
              {.topic = topic, .reliable = true, .destinationIdentities = {}});
          co_await std::move(publication);
        },
        asio::detached);
  }

  // Returns a copy of the first recorded change to this chroma, or nothing if there is none yet.
  // The test steps through 4:2:2 and then 4:2:0, so the chroma is enough to pick out each step.
  std::optional<ConfigChange> changeTo(const std::string& chroma) {
    const std::lock_guard lock(mutex_);
    for (const auto& change : changes_) {
      if (platform::toWire(change.config.chromaSubsampling) == chroma) return change;
    }
    return std::nullopt;
  }
  // A snapshot, so callers can decode at leisure without holding the lock. As pictures_ only
  // grows, an index found in one snapshot names the same picture in a later one.
  std::vector<ReceivedPicture> pictures() {
    const std::lock_guard lock(mutex_);
    return pictures_;
  }
  // Whether a description in `payloads` says `chroma`.
  static bool describes(const std::vector<Bytes>& payloads, ChromaSubsampling chroma) {
    // A payload that does not decode as a description is passed over, so other messages in the
    // list do no harm.
    return std::ranges::any_of(payloads, [&](const Bytes& payload) {
      const auto description = StreamMetadata::decode(payload);
      return description && description->video.chromaSubsampling == chroma;
    });
  }

  platform::ManualExecutor tasks_;  // the orchestrator's periodic tasks, on virtual time
  std::shared_ptr<SessionOrchestrator> orchestrator_;
  std::shared_ptr<TransportService> service_;
  std::unique_ptr<StreamerSenderBridge> bridge_;
  std::vector<ReceivedPicture> pictures_;  // mutex_
  std::vector<ConfigChange> changes_;      // mutex_
};

// Turns the decoder's callback into a blocking call. A timeout, a decoding error and an empty
// picture all come back as null. The callback shares ownership of the promise, so an answer that
// arrives after the timeout still has somewhere to go. The index also gives the time at 25
// pictures a second: index 50 is at 2 seconds.
codecs::VideoDecoder::Picture decodeOne(codecs::VideoDecoder& decoder, const ReceivedPicture& picture,
                                        codecs::DecoderCodec codec, std::size_t index) {
  auto promise = std::make_shared<std::promise<codecs::VideoDecoder::Result>>();
  auto answer = promise->get_future();
  decoder.decode(codecs::DecoderInputFrame{.data = core::makeSharedBytes(picture.data),
                                           .isKeyframe = picture.isKeyframe,
                                           .codec = codec,
                                           .timestamp = platform::MediaTime(static_cast<std::int64_t>(index), 25),
                                           .frameNumber = index},
                 {}, [promise](codecs::VideoDecoder::Result result) { promise->set_value(std::move(result)); });
  if (answer.wait_for(20s) != std::future_status::ready) return nullptr;
  auto result = answer.get();
  return result ? *result : nullptr;
}

// Tells the chroma format from the plane sizes. For 4:2:2 the chroma plane is 160x180, giving
// ratios 2 and 1; 4:4:4 would give 1 and 1, and 4:2:0 would give 2 and 2. A null picture fails
// first, before anything is dereferenced.
bool isHEVC422At320x180(const codecs::VideoDecoder::Picture& decoded) {
  return decoded && decoded->width() == kWidth && decoded->height() == kHeight &&
         decoded->formatInfo().bitDepth == 10 && decoded->width() / decoded->planeWidth(1) == 2 &&
         decoded->height() / decoded->planeHeight(1) == 1;
}

TEST_F(ViewerNegotiationE2ETest, AViewerWithout444BringsTheStreamTo422AndItsCodecRequestToH264) {
  auto hevc444 = realConfig(core::VideoCodec::hevc, core::ChromaSubsampling::yuv444, core::BitDepth::bit10, kWidth,
                            kHeight, 2'000'000);
  hevc444.keyframeInterval = 100'000;  // every keyframe in this run is one the session asked for
  // The first description has to agree with hevc444, because the test waits for a 4:4:4 record
  // before the viewer speaks.
  auto initial = description();
  initial.video = VideoConfig(SMVideoCodec::h265, kWidth, kHeight, 25, 1, 10, ChromaSubsampling::yuv444, false, false,
                              2'000'000, ColorConfig::rec709());
  ASSERT_TRUE(streaming(initial));
  auto source = std::make_shared<capture::TestSignalSource>(capture::TestSignalPattern::smpteBars, kWidth, kHeight,
                                                            25.0, hevc444);
  ASSERT_TRUE(orchestrator_->start(source, nullptr, hevc444));
  // The 4:4:4 stream must be flowing and described before the report is sent; otherwise the change
  // to 4:2:2 would not be shown to happen in a running session.
  ASSERT_TRUE(
      eventually([&] { return pictures().size() >= 5 && describes(typedRecords(1), ChromaSubsampling::yuv444); }));

  // The viewer decodes no 4:4:4.
  sendAsViewer(R"({"type":"codec-capabilities","hevcRext444":"none","hevcRext422":"hardware",)"
               R"("hevcMain10":"hardware","hevcMain":"hardware","h264":"hardware"})");
  ASSERT_TRUE(eventually([&] { return changeTo("4:2:2").has_value(); }));
  // Safe to dereference: the wait above saw the change, and recorded changes are never removed.
  const auto downgrade = *changeTo("4:2:2");
  // Only the chroma steps down. The report offers 4:2:2 in hardware, so codec and bit depth are
  // expected to stay as they were.
  EXPECT_EQ(downgrade.config.codec, core::VideoCodec::hevc);
  EXPECT_EQ(downgrade.config.bitDepth, core::BitDepth::bit10);
  EXPECT_EQ(downgrade.reason, "Viewer capability: hevc 4:4:4 10-bit -> hevc 4:2:2 10-bit");
  const auto metadataTopic = sender_->topics().metadata;
  // The room topic and the typed records are separate routes to a viewer, and both must carry the
  // new description.
  ASSERT_TRUE(eventually([&] {
    return describes(roomMessages(metadataTopic), ChromaSubsampling::yuv422) &&
           describes(typedRecords(1), ChromaSubsampling::yuv422);
  }));

  // The new stream decodes from its keyframe: the first received keyframe
  // that is 4:2:2 on its own, and every picture after it.
  std::optional<std::size_t> first;
  // Lives outside the polled lambda, so each poll goes on where the last one ended and tries each
  // keyframe once. If 12 pictures hold no match, the next poll starts at index 12.
  std::size_t scanned = 0;
  ASSERT_TRUE(eventually([&] {
    const auto received = pictures();
    for (; !first && scanned < received.size(); ++scanned) {
      if (!received[scanned].isKeyframe || !startsLikeHEVC(received[scanned].data)) continue;
      // A fresh decoder for each candidate: the keyframe has to decode with nothing before it.
      // Keyframes of the old 4:4:4 stream may decode as well, but they fail the format check.
      auto alone = codecs::VideoDecoder::create(codecs::DecoderConfig{});
      if (isHEVC422At320x180(decodeOne(*alone, received[scanned], codecs::DecoderCodec::hevc, scanned))) {
        first = scanned;
      }
    }
    // Counts the keyframe itself: if it is at index 7, the wait ends at 17 pictures, which leaves
    // 7 to 16 to decode.
    return first && received.size() >= *first + 10;
  }));
  std::size_t decoded = 0;
  const auto received = pictures();
  // One decoder takes the whole run in order, since pictures after the keyframe may refer to
  // earlier ones.
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  // Stops at the first picture that does not look like HEVC, so the count below covers one
  // unbroken run from the keyframe.
  for (std::size_t i = *first; i < received.size() && startsLikeHEVC(received[i].data); ++i) {
    ASSERT_TRUE(isHEVC422At320x180(decodeOne(*decoder, received[i], codecs::DecoderCodec::hevc, i))) << "frame " << i;
    ++decoded;
  }
  EXPECT_GE(decoded, 10U);

  // The sole viewer asks for H.264: 4:2:0 8-bit, opening with a keyframe.
  sendAsViewer(R"({"type":"codec-request","codec":"h264","chroma":"444","bitDepth":10,"reason":"test"})");
  // The request names 4:4:4 and 10 bits as well as H.264, yet the change awaited is to 4:2:0 with
  // 8 bits.
  ASSERT_TRUE(eventually([&] { return changeTo("4:2:0").has_value(); }));
  const auto request = *changeTo("4:2:0");
  EXPECT_EQ(request.config.codec, core::VideoCodec::h264);
  EXPECT_EQ(request.config.bitDepth, core::BitDepth::bit8);
  EXPECT_EQ(request.reason, "Viewer codec request");
  ASSERT_TRUE(eventually([&] {
    const auto now = pictures();
    return std::ranges::any_of(now, [](const ReceivedPicture& picture) {
      return picture.isKeyframe && startsWithH264ParameterSets(picture.data);
    });
  }));
  const auto after = pictures();
  // Searches on the parameter sets alone, leaving out the keyframe flag, so that the check on the
  // flag below can still fail.
  const auto keyframe = std::ranges::find_if(
      after, [](const ReceivedPicture& picture) { return startsWithH264ParameterSets(picture.data); });
  ASSERT_NE(keyframe, after.end());
  EXPECT_TRUE(keyframe->isKeyframe) << "the first H.264 picture is a keyframe";
  // A new decoder again, so this picture must open the H.264 stream with no help from the HEVC
  // pictures before it.
  auto h264 = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  const auto picture = decodeOne(*h264, *keyframe, codecs::DecoderCodec::h264, 0);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->formatInfo().bitDepth, 8);
  // Polled, because the descriptions travel apart from the pictures and may arrive after the
  // keyframe.
  EXPECT_TRUE(eventually([&] {
    return describes(roomMessages(metadataTopic), ChromaSubsampling::yuv420) &&
           describes(typedRecords(1), ChromaSubsampling::yuv420);
  }));
}

}  // namespace viewer_negotiation_e2e_test
}  // namespace qel::transport
