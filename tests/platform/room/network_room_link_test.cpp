// What only the network backend does: losing its connection and finding
// the service again.
#include <gtest/gtest.h>

#include "room_test_fixture.hpp"

namespace qel::platform::room {
namespace {

using Lines = std::vector<std::string>;

class NetworkRoomTest : public ::testing::Test, public RoomFixture {
 protected:
  NetworkRoomTest() : RoomFixture(Backend::network) {}
};

TEST_F(NetworkRoomTest, AnOperationInFlightWhenTheConnectionDropsCompletesWithConnectionLost) {
  auto stays = join("stays", {}, {}, {false, 0});
  service->delayNextPublishes(kRoom, "stays", 1, std::chrono::seconds(30));
  std::optional<RoomResult<void>> pending;
  stays.room->localParticipant()->publishData(bytes("held"), topic("chat"),
                                              [&](RoomResult<void> r) { pending = std::move(r); });
  settle();
  ASSERT_FALSE(pending.has_value()) << "held back by the service";
  server_->stop();
  ASSERT_TRUE(settleUntil([&] { return pending.has_value(); }));
  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().code(), RoomErrorCode::connectionLost);
  ASSERT_TRUE(settleUntil([&] { return stays.room->connectionState() == ConnectionState::disconnected; }));
  EXPECT_EQ(stays.events->take(),
            (Lines{"state reconnecting", "reconnecting", "state disconnected", "disconnected connection lost"}))
      << "no attempts allowed: given up at once";
}

TEST_F(NetworkRoomTest, ALostConnectionRedialsAndResumesWithTheRoomAsItNowIs) {
  auto first = join("first", {}, {}, {false, 20});
  server_->stop();
  ASSERT_TRUE(settleUntil([&] { return first.room->connectionState() == ConnectionState::reconnecting; }));
  const auto away = publish(first, "while away", topic("chat"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().code(), RoomErrorCode::notConnected);
  ASSERT_TRUE(server_->restart());
  // A restarted service starts from its own rooms and grants again.
  service = server_->rules();
  service->createRoom(kRoom, "after the restart");
  service->registerGrant("token-first", {kRoom, "first", "first name", {}, {}});
  ASSERT_TRUE(settleUntil([&] { return first.room->connectionState() == ConnectionState::connected; }));
  settle();
  EXPECT_EQ(first.events->take(), (Lines{"state reconnecting", "reconnecting", "metadata after the restart",
                                         "state connected", "reconnected"}));
  auto second = join("second");
  ASSERT_TRUE(publish(second, "hello again", topic("chat")));
  EXPECT_EQ(first.events->takeData(), (Lines{"second chat hello again"}));
}

TEST_F(NetworkRoomTest, AnAddressThatIsNotARoomServiceFailsTheConnect) {
  const auto token = grant("viewer");
  for (const std::string bad : {"qel-room://127.0.0.1/review", "https://127.0.0.1:4446/review",
                                "qel-room://no-such-host.invalid:4446/review"}) {
    auto client = makeClient("viewer");
    const auto result = await<void>([&](auto done) { client.room->connect(bad, token, {}, std::move(done)); });
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().code(), RoomErrorCode::connectionLost) << bad;
    EXPECT_EQ(client.room->connectionState(), ConnectionState::disconnected);
  }
}

}  // namespace
}  // namespace qel::platform::room
