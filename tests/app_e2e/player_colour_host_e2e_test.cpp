// A colour room through the player end to end: tools/service admits the
// player to its colour room with the relay's values, tools/relay relays,
// and the room's streamer is the test colour host, in the in-process room
// the player's join connects to, with the role the service gave it (an
// attribute it cannot edit). The player (the view model on a MainExecutor
// thread with the program's queues, a local direct path on 127.0.0.2, no
// STUN server) shows the host's pictures over the direct path first, then,
// once the host's direct leg stops, over its warm relay. The host's
// programme is synthetic: the player's decoder stand-in checks each frame's
// bytes and answers with a picture.
#include <gtest/gtest.h>

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_SERVICE_PROGRAM)

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.hpp"
#include "app/loopback_server_room.hpp"
#include "app/support/player_model_parts.hpp"
#include "app_e2e/join_e2e_session.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/child_process.hpp"
#include "support/future_wait.hpp"
#include "support/test_colour_host.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using qel::testing::TestColourHost;

constexpr const char* kColourHostPlayer = "player";
// The service's colour room, and the room and relay room it names.
constexpr const char* kColourHostRoomKey = "colour";
constexpr const char* kColourHostRoom = "dev";
constexpr const char* kColourHostPublisherToken = "dev-publisher";

// Stands in for the decoder: each frame the host made arrives whole or is
// counted as damaged; either way a small picture comes out.
class ColourHostFrameChecker final : public media::PlayerVideoDecoder {
 public:
  struct Counts {
    std::atomic<int> whole{0};
    std::atomic<int> damaged{0};
  };
  explicit ColourHostFrameChecker(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  asio::awaitable<Result> decode(codecs::DecoderInputFrame frame) override {
    ++(TestColourHost::checkFrame(core::bytesOf(frame.data)) ? counts_->whole : counts_->damaged);
    co_return *platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 16, 16);
  }
  void reset() override {}

 private:
  std::shared_ptr<Counts> counts_;
};

platform::InterfaceAddress colourHostInterface() {
  return {.name = "lo",
          .up = true,
          .running = true,
          .loopback = false,
          .family = AF_INET,
          .address = "127.0.0.2",
          .zone = {},
          .prefixLength = 8};
}

// The player: the program's runtime on a MainExecutor thread, its join's
// room in `rooms` (where the host is), no speaker.
class ColourHostPlayer {
 public:
  ColourHostPlayer(const std::string& baseURL, std::shared_ptr<platform::room::LoopbackRoom> rooms) {
    thread_ = std::thread([this] { main_.run(); });
    auto runtime = test_support::runOnLoop(main_, [this] { return PlayerRuntime::standard(main_); });
    test::useLocalP2P(runtime);
    runtime.makeRenderer = [renderer = renderer]() -> std::shared_ptr<PlayerRenderer> { return renderer; };
    runtime.makeAudioPlayer = [](const media::AudioPlayer::Options&) -> std::shared_ptr<media::AudioPlayer> {
      return nullptr;
    };
    runtime.makeVideoDecoder = [counts = frames](const codecs::DecoderConfig&) {
      return std::make_shared<ColourHostFrameChecker>(counts);
    };
    // The room server admits the token the service issued, in the room the
    // description names.
    runtime.makeRoom = [rooms](const std::string& url,
                               const std::string& token) -> std::shared_ptr<platform::room::Room> {
      const auto name = loopbackServerRoomName(url);
      if (!name) return nullptr;
      rooms->registerGrant(token, {.room = *name, .identity = kColourHostPlayer, .name = {}, .attributes = {}});
      platform::room::LoopbackRoomLink link(rooms);
      return platform::room::Room::create(link, nullptr);
    };
    model = test_support::runOnLoop(main_, [&] {
      return test::PlayerModelParts::create(runtime, baseURL, std::make_shared<platform::MemoryKeyValueStore>());
    });
  }
  ~ColourHostPlayer() {
    test_support::runOnLoop(main_, [this] {
      model->session().disconnect();
      model.reset();
      return 0;
    });
    std::this_thread::sleep_for(50ms);
    main_.stop();
    thread_.join();
  }

  template <class F>
  auto onMain(F work) {
    return test_support::runOnLoop(main_, std::move(work));
  }
  void join(const std::string& roomKey) {
    onMain([&] {
      model->published().roomKey.set(roomKey);
      model->published().streamCode.set("1234");
      model->session().connect();
      return 0;
    });
  }
  // The join has ended, connected or not.
  bool settled() {
    return onMain([this] {
      return !model->published().isConnectingToStream.value() && !model->session().state().connectionTask;
    });
  }
  bool joined() {
    return onMain([this] { return model->published().connectionState.value() == core::ConnectionState::connected(); });
  }
  std::optional<transport::ColourReceiverRoute> route() {
    return onMain([this]() -> std::optional<transport::ColourReceiverRoute> {
      const auto& colour = model->session().state().colourStreamReceiver;
      return colour ? std::optional(colour->route()) : std::nullopt;
    });
  }
  std::string tierLabel() {
    return onMain([this] { return model->published().transportTierLabel.value().value_or(""); });
  }

  std::shared_ptr<test::RecordingRenderer> renderer = std::make_shared<test::RecordingRenderer>();
  std::shared_ptr<ColourHostFrameChecker::Counts> frames = std::make_shared<ColourHostFrameChecker::Counts>();
  std::shared_ptr<test::PlayerModelParts> model;

 private:
  platform::MainExecutor main_;
  std::thread thread_;
};

TEST(PlayerColourHostEndToEnd, PicturesComeDirectlyThenOverTheRelayOnceTheHostsDirectLegStops) {
  JoinE2ESession session(false);
  ASSERT_TRUE(session.ready());
  auto rooms = std::make_shared<platform::room::LoopbackRoom>();
  rooms->createRoom(kColourHostRoom);
  TestColourHost host({.service = rooms,
                       .room = kColourHostRoom,
                       .identity = "host",
                       .relayURL = session.relayURL,
                       .relayToken = kColourHostPublisherToken,
                       .interfaces = {colourHostInterface()},
                       .framesPerSecond = 30,
                       .frameBytes = 8'000,
                       .chunkPayloadBytes = 4'000,
                       // After the switch the relay's pictures wait for a key frame.
                       .keyFrameInterval = 5});
  host.start();
  {
    ColourHostPlayer player(session.baseURL, rooms);
    // A loaded machine may keep the service's answer past the player's room
    // lookup time-out; the user would then connect again.
    bool joined = false;
    for (int attempt = 0; attempt < 3 && !joined; ++attempt) {
      player.join(kColourHostRoomKey);
      ASSERT_TRUE(qel::test::eventually([&] { return player.settled(); }, 60s));
      joined = player.joined();
    }
    ASSERT_TRUE(joined);

    // The player is the host's primary viewer; a second one has the host
    // fan out through the relay too, where the player's warm relay hears it.
    host.viewerJoined(kColourHostPlayer);
    host.viewerJoined("watcher");
    ASSERT_TRUE(TestColourHost::waitUntil([&] { return host.isDirectPathUp() && host.isRelayUp(); }, 20s));
    host.startProgramme();

    // Pictures over the direct path, shown with its tier.
    ASSERT_TRUE(
        qel::test::eventually([&] { return player.renderer->submitted >= 10 && player.tierLabel() == "P2P"; }, 20s))
        << "pictures shown: " << player.renderer->submitted << ", tier: " << player.tierLabel();
    EXPECT_EQ(player.route(), transport::ColourReceiverRoute::direct);

    // The host's direct leg stops; the relay carries on. Once the player
    // has taken the warm relay's route, every frame decoded came over it.
    host.onMain([](transport::HybridP2PTransport& transport) { transport.suppressDirectForSession(); });
    ASSERT_TRUE(qel::test::eventually([&] { return player.route() == transport::ColourReceiverRoute::relay; }, 20s));
    const int decoded = player.frames->whole;
    const auto shown = player.renderer->submitted.load();
    ASSERT_TRUE(qel::test::eventually(
        [&] { return player.frames->whole >= decoded + 10 && player.renderer->submitted >= shown + 10; }, 20s))
        << "frames decoded since: " << player.frames->whole - decoded
        << ", pictures shown since: " << player.renderer->submitted - shown;
    EXPECT_TRUE(qel::test::eventually([&] { return player.tierLabel() != "P2P"; }, 5s));
    EXPECT_TRUE(player.tierLabel() == "QUIC RELAY" || player.tierLabel().starts_with("Relayed through "))
        << player.tierLabel();
    EXPECT_GT(player.frames->whole, 0);
    EXPECT_EQ(player.frames->damaged, 0);
  }
  host.stop();
}

}  // namespace
}  // namespace qel::app

#endif
