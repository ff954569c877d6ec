// The colour receiver as a colour join wires it, on virtual time: the view
// model's session makes it with startJoinColourReceiver in a loopback room (no relay
// values: the direct path alone), its direct path is fed record by record
// through the transport's callbacks, as the transport hands them over, and
// the decoder answers each frame with a picture or with none. The streamer's
// side of the room hears the control topic. The direct receiver parses on a
// queue of its own, so a step waits (with a bound) for what it parsed to
// reach the view model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.hpp"
#include "app/player_statistics_step.hpp"
#include "app/support/player_model_parts.hpp"
#include "app/support/idle_display_link.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "color/color_metadata_message.hpp"
#include "color/timecode_message.hpp"
#include "core/qel_bench_trace_sink.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "support/room_event_recorder.hpp"
#include "support/temporary_folder.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Mode = transport::HybridTransportMode;

constexpr const char* kColourWiringRoom = "colour-room";
constexpr const char* kColourWiringTopic = "qel/control";

// Answers each decode with a small picture, or, while `pictures` is false,
// with none (a decoder that holds the frame back).
class ColourWiringDecoder final : public media::PlayerVideoDecoder {
 public:
  std::atomic<int> decodes{0};
  std::atomic<bool> pictures{true};
  asio::awaitable<Result> decode(codecs::DecoderInputFrame) override {
    ++decodes;
    if (!pictures) co_return std::shared_ptr<platform::PixelBuffer>();
    co_return *platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 16, 16);
  }
  void reset() override {}
};

Bytes colourWiringTyped(std::uint8_t subtype, const Bytes& payload) {
  Bytes record{0x04, subtype};
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

Bytes colourWiringDescription() {
  transport::StreamMetadata description;
  description.streamId = "colour-wiring";
  description.video.codec = transport::SMVideoCodec::h264;
  description.video.width = 1280;
  description.video.height = 720;
  description.video.frameRateNumerator = 25;
  description.video.frameRate = 25;
  description.revision = 1;
  return colourWiringTyped(1, description.encodedPayload().value());
}

const color::ColorConfiguration kColourWiringHLG(color::ColorPrimaries::rec2020, color::TransferFunction::hlg,
                                                 color::MatrixCoefficients::bt2020nc, core::SignalRange::video);

// A one-chunk frame: an H.264 access unit as far as its first bytes go.
Bytes colourWiringFrame(std::uint32_t number, bool key) {
  const Bytes frame{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84, 0x21};
  const auto packets = transport::VideoPacketizer::packetize(frame, number, key, 0, 40'000ULL * number, 6'000).value();
  for (const auto packet : packets) return Bytes(packet.begin(), packet.end());
  return {};
}

// A view model with a started pipeline and a colour receiver wired by the
// join's own code; a streamer in the room hears the control topic.
struct ColourWiringRig {
  ColourWiringRig() {
    auto runtime = rig.runtime();
    runtime.makeVideoDecoder = [this](const codecs::DecoderConfig&) { return decoder; };
    model = test::PlayerModelParts::create(std::move(runtime), "https://service.test", rig.injectedDefaults);
    core::QELBenchConfig config;
    config.tracePath = (folder.path() / "trace.jsonl").string();
    model->mainState().benchTraceSink =
        core::QELBenchTraceSink::create(config, core::QELBenchRole::player, rig.loop->clocks());
    pipeline = std::make_unique<test::PlaybackPipelineFixture>(model);
    generation = pipeline->start(attempt, std::make_shared<test::IdleDisplayLink>());
    model->session().setActiveConnectionAttempt(attempt);
    service->createRoom(kColourWiringRoom);
    viewer = join("viewer", {{"qel.role", "player"}});
    streamer = join("streamer", {{"qel.role", "streamer"}});
    streamer->addDelegate(streamerHears);
    model->session().startJoinColourReceiver(viewer, kColourWiringTopic, std::nullopt, std::nullopt, kColourWiringRoom,
                                             generation, *attempt);
    rig.loop->runUntilIdle();
    colour = model->session().state().colourStreamReceiver;
  }
  ~ColourWiringRig() {
    // A description has the codec capabilities announced; their probe runs
    // on a queue of the process, which must have finished before it exits.
    if (described) {
      EXPECT_TRUE(until(
          [&] {
            hear();
            return capabilities > 0;
          },
          60s));
    }
    if (model->session().state().statsTask) model->session().state().statsTask->cancel();
    model->session().disconnect();
    rig.loop->runUntilIdle();
    pipeline.reset();
    colour.reset();
    for (const auto& room : {viewer, streamer}) room->disconnect([](platform::room::RoomResult<void>) {});
    rig.loop->runUntilIdle();
  }

  std::shared_ptr<platform::room::Room> join(const std::string& identity,
                                             platform::room::ParticipantAttributes attributes) {
    const std::string token = "token-" + identity;
    service->registerGrant(
        token, {.room = kColourWiringRoom, .identity = identity, .name = {}, .attributes = std::move(attributes)});
    auto room = platform::room::Room::create(link, rig.loop.get());
    room->connect(platform::room::LoopbackRoom::kUrl, token, {}, [](platform::room::RoomResult<void>) {});
    rig.loop->runUntilIdle();
    return room;
  }

  transport::HybridP2PTransport& direct() { return *colour->directReceiver()->transport(); }
  void fromDirect(const Bytes& record) { direct().onDataReceived(record); }
  void describe() {
    fromDirect(colourWiringDescription());
    described = true;
  }
  // Runs the loop until `done` holds, for at most `bound` of real time.
  bool until(const std::function<bool()>& done, std::chrono::seconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      rig.loop->runUntilIdle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // What the streamer has heard from the viewer on the control topic.
  void hear() {
    for (const auto& line : streamerHears->takeData()) {
      if (!line.starts_with(std::string("viewer ") + kColourWiringTopic)) continue;
      if (line.contains("\"keyframe-request\"")) ++keyframeRequests;
      if (line.contains("\"codec-capabilities\"")) ++capabilities;
    }
  }
  int keyframeRequestsHeard() {
    hear();
    return keyframeRequests;
  }
  std::string trace() const {
    std::ifstream file(folder.path() / "trace.jsonl");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Direct, described (the codec is known) and its clean-start keyframe
  // request heard.
  void goDescribedDirect() {
    direct().onModeChange(Mode::quicP2P, "Direct connected");
    describe();
    ASSERT_TRUE(until([&] { return keyframeRequestsHeard() == 1; }));
  }
  // A key frame through the road: decoded, and whatever followed the decode done.
  void decodeKeyFrame() {
    fromDirect(colourWiringFrame(1, true));
    ASSERT_TRUE(until([&] { return decoder->decodes == 1; }));
  }

  test::ViewModelRig rig;
  platform::gpu::testing::TemporaryFolder folder;
  std::shared_ptr<ColourWiringDecoder> decoder = std::make_shared<ColourWiringDecoder>();
  std::shared_ptr<test::PlayerModelParts> model;
  std::unique_ptr<test::PlaybackPipelineFixture> pipeline;
  std::optional<platform::Uuid> attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::shared_ptr<platform::room::Room> viewer;
  std::shared_ptr<platform::room::Room> streamer;
  std::shared_ptr<test_support::RoomEventRecorder> streamerHears = std::make_shared<test_support::RoomEventRecorder>();
  int keyframeRequests = 0;
  int capabilities = 0;
  std::shared_ptr<transport::ColourStreamReceiver> colour;
  bool described = false;
};

TEST(PlayerColourReceiverWiring, EachRowReachesItsHandler) {
  ColourWiringRig w;
  ASSERT_TRUE(w.colour);
  auto& state = w.model->published();

  // 1: the direct path's mode reaches the connection state.
  w.direct().onModeChange(Mode::quicP2P, "Direct connected");
  w.rig.loop->runUntilIdle();
  EXPECT_EQ(state.connectionState.value(), core::ConnectionState::connected());

  // 7: the description is applied, and its clean-start keyframe request
  // goes from the main loop to the receiver, which hands it to the
  // streamer through the control topic (3), traced as the hybrid path's.
  w.describe();
  ASSERT_TRUE(w.until([&] { return state.streamResolution.value() == "1280x720"; }));
  ASSERT_TRUE(w.until([&] { return w.keyframeRequestsHeard() == 1; }));
  EXPECT_TRUE(w.trace().contains(R"("path":"hybrid")"));

  // 9: the colour message reaches the video state.
  w.fromDirect(colourWiringTyped(2, color::ColorMetadataMessage(kColourWiringHLG).encoded().value()));
  ASSERT_TRUE(w.until([&] {
    return w.model->videoRoad().state().with([](PlayerVideoState& video) { return video.receivedColorConfig; }) ==
           kColourWiringHLG;
  }));

  // 8 and 10: each timecode reaches both handlers, each publishing it.
  std::vector<std::string> shown;
  auto watch = state.currentTimecodeDisplay.subscribe([&](const std::string& text) { shown.push_back(text); });
  shown.clear();
  const color::TimecodeMessage timecode(1, 2, 3, 4, false, 25, color::TimecodeSource::software);
  w.fromDirect(colourWiringTyped(3, timecode.encoded().value()));
  ASSERT_TRUE(w.until([&] { return shown.size() >= 2; }));
  EXPECT_EQ(shown, (std::vector<std::string>{"01:02:03:04", "01:02:03:04"}));

  // 5: a key frame is decoded.
  w.decodeKeyFrame();

  // 4: decode recovery asks the receiver from the main loop; the receiver
  // asks the streamer.
  w.model->mainState().requestKeyframeForDecodeRecovery();
  ASSERT_TRUE(w.until([&] { return w.keyframeRequestsHeard() == 2; }));

  // 2: the direct path goes and no relay is left: after the redial grace
  // the session fails for good.
  w.direct().onModeChange(Mode::disconnected, "Direct lost");
  w.rig.loop->runUntilIdle();
  w.rig.loop->advance(transport::ColourStreamReceiver::directRedialGrace);
  w.rig.loop->runUntilIdle();
  EXPECT_EQ(state.connectionState.value(), core::ConnectionState::failed("Colour stream connection failed"));
}

// The decode confirmation goes from the video road to the receiver: only a
// frame decoded into a picture counts as usable direct video, so only then
// does a direct path quiet for a second get its keyframe request.
TEST(PlayerColourReceiverWiring, OnlyADecodedPictureCountsAsUsableDirectVideo) {
  for (const bool picture : {true, false}) {
    SCOPED_TRACE(picture ? "decoded into a picture" : "decoded into nothing yet");
    ColourWiringRig w;
    w.decoder->pictures = picture;
    w.goDescribedDirect();
    w.decodeKeyFrame();
    const auto before = w.colour->directKeyframeRequestCount();
    w.rig.loop->advance(1s);
    w.colour->checkDirectVideoStall();
    EXPECT_EQ(w.colour->directKeyframeRequestCount(), before + (picture ? 1 : 0));
    EXPECT_TRUE(w.until([&] { return w.keyframeRequestsHeard() == (picture ? 2 : 1); }));
  }
}

// The once-a-second step runs the stall rule first: the step that asks for
// the keyframe already counts it in what it publishes.
TEST(PlayerColourReceiverWiring, TheStatisticsStepChecksForAStallBeforeItSamples) {
  ColourWiringRig w;
  w.goDescribedDirect();
  w.decodeKeyFrame();
  w.model->session().startStatsTask(w.generation, w.attempt);
  const auto before = w.colour->directKeyframeRequestCount();
  for (int step = 0; step < 30 && w.colour->directKeyframeRequestCount() == before; ++step) w.rig.loop->advance(100ms);
  ASSERT_EQ(w.colour->directKeyframeRequestCount(), before + 1);
  const auto published = w.model->published().playbackStats.value().keyframeRequests;
  EXPECT_EQ(published, sampleStatsTransport(w.model->session()).colourKeyframeRequests);
}

}  // namespace
}  // namespace qel::app
