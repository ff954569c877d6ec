// The local service beside a room service: the tokens it hands out are the
// ones that room service admits, as the participants the service decided.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/room/network/network_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "room/local_room_service.hpp"
#include "service_tool/service_tool_test_support.hpp"

namespace qel::service_tool_test {
namespace {

using platform::Json;
namespace room = platform::room;

// A client of the room service on a manual strand, run here until its
// connect completes.
struct RoomClient {
  platform::ManualExecutor strand;
  room::NetworkRoomLink link;
  std::shared_ptr<room::Room> room = room::Room::create(link, &strand);

  room::RoomResult<void> connect(const std::string& url, const std::string& token) {
    std::optional<room::RoomResult<void>> result;
    room->connect(url, token, {.autoSubscribe = false, .reconnectAttempts = 0},
                  [&](room::RoomResult<void> r) { result.emplace(std::move(r)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!result && std::chrono::steady_clock::now() < deadline) {
      if (strand.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!result) return std::unexpected(room::RoomError(room::RoomErrorCode::cancelled, "no answer"));
    return *result;
  }
  ~RoomClient() {
    room->disconnect([](room::RoomResult<void>) {});
    strand.runUntilIdle();
  }
};

class LocalServiceRoomGrants : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::testing::trustRelayIdentity();
    auto started = room_server::LocalRoomService::start();
    ASSERT_TRUE(started) << started.error();
    rooms_ = std::move(*started);
    service::LocalServiceOptions options;
    options.rooms = sampleRooms();
    options.identity = qel::testing::relayIdentity();
    options.setTrustVariable = false;
    options.roomService = service::ServiceRoomServiceTarget{
        .host = "127.0.0.1", .port = rooms_->port(), .adminSecret = rooms_->adminSecret()};
    auto service = service::LocalService::start(std::move(options));
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
  }

  std::unique_ptr<room_server::LocalRoomService> rooms_;
  std::unique_ptr<service::LocalService> service_;
};

TEST_F(LocalServiceRoomGrants, EveryTokenHandedOutAdmitsItsHolderAsTheServiceDecided) {
  HttpsProbe probe(*service_);
  auto viewer = probe.post("/api/v1/public/p2p/connect", connectBody("open"));
  auto streamer = probe.post("/api/v1/public/streamer/connect", Json{{"key", "sk"}, {"room_key", "open"}});
  ASSERT_TRUE(viewer && streamer);
  ASSERT_EQ(viewer->status, 200) << viewer->body;
  ASSERT_EQ(streamer->status, 200) << streamer->body;
  const Json viewerDescription = viewer->json();
  const Json streamerDescription = streamer->json();
  EXPECT_EQ(viewerDescription["server_url"], rooms_->url("open"));
  EXPECT_EQ(streamerDescription["server_url"], rooms_->url("open"));

  // A refreshed token is granted too, for the same participant.
  auto refreshed =
      probe.post("/api/v1/public/p2p/refresh-token", Json{{"room_key", "open"},
                                                          {"session_secret", viewerDescription["session_secret"]},
                                                          {"participant_id", viewerDescription["participant_id"]}});
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->status, 200) << refreshed->body;

  struct Row {
    Json token;
    Json participant;
    std::string role;
    std::string name;
  };
  for (const Row& row :
       {Row{viewerDescription["token"], viewerDescription["participant_id"], "player", "Player"},
        Row{refreshed->json()["token"], viewerDescription["participant_id"], "player", "Player"},
        Row{streamerDescription["token"], streamerDescription["participant_id"], "streamer", "Streamer"}}) {
    SCOPED_TRACE(row.role);
    RoomClient client;
    const auto joined = client.connect(rooms_->url("open"), row.token.get<std::string>());
    ASSERT_TRUE(joined) << joined.error().what();
    const auto local = client.room->localParticipant();
    EXPECT_EQ(local->identity(), row.participant.get<std::string>());
    EXPECT_EQ(local->name(), row.name);
    EXPECT_EQ(local->attributes(), (room::ParticipantAttributes{{"qel.role", row.role}}));
    EXPECT_TRUE(local->permissions().canPublishData);
    EXPECT_FALSE(local->permissions().canUpdateMetadata);
  }

  RoomClient stranger;
  const auto refused = stranger.connect(rooms_->url("open"), "room-token-never-granted");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), room::RoomErrorCode::unknownToken);
}

TEST_F(LocalServiceRoomGrants, ATokenTheRoomServiceCannotTakeIsNotHandedOut) {
  rooms_->stop();
  HttpsProbe probe(*service_);
  auto streamer = probe.post("/api/v1/public/streamer/connect", Json{{"key", "sk"}, {"room_key", "waiting"}});
  auto viewer = probe.post("/api/v1/public/p2p/connect", connectBody("open"));
  for (const auto& reply : {streamer, viewer}) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->json()["code"], "ROOM_SERVICE_UNAVAILABLE");
    EXPECT_FALSE(reply->json().contains("token"));
  }
  EXPECT_FALSE(service_->rooms().find("waiting")->live) << "no streamer came in";
}

}  // namespace
}  // namespace qel::service_tool_test
