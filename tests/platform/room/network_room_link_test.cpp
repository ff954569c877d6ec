// What only the network backend does: losing its connection and finding
// the service again.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/quic/udp_fault_proxy.hpp"

#include "room_test_fixture.hpp"

namespace qel::platform::room {
namespace {

using Lines = std::vector<std::string>;

class NetworkRoomTest : public ::testing::Test, public RoomFixture {
 protected:
  NetworkRoomTest() : RoomFixture(Backend::network) {}
};

// The service holds the publish back, so stopping the server is what completes it, with an error
// instead of no answer. The connect options end in 0 here, so the room goes on to disconnected;
// with 20, as in the next test, it redials.
TEST_F(NetworkRoomTest, AnOperationInFlightWhenTheConnectionDropsCompletesWithConnectionLost) {
  auto stays = join("stays", {}, {}, {false, 0});
  service->delayNextPublishes(kRoom, "stays", 1, std::chrono::seconds(30));
  // Empty until the callback runs: the outer has_value() tells whether the operation completed,
  // the inner result whether it succeeded.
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
  // An operation started while reconnecting is refused with notConnected, unlike one already in
  // flight at the drop, which ends with connectionLost.
  const auto away = publish(first, "while away", topic("chat"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().code(), RoomErrorCode::notConnected);
  ASSERT_TRUE(server_->restart());
  // A restarted service starts from its own rooms and grants again.
  service = server_->rules();
  service->createRoom(kRoom, "after the restart");
  // The restarted service has to know this client's grant before the redial can be admitted.
  service->registerGrant("token-first", {kRoom, "first", "first name", {}, {}});
  ASSERT_TRUE(settleUntil([&] { return first.room->connectionState() == ConnectionState::connected; }));
  settle();
  // The new metadata is reported before the connected state, so whoever reacts to "reconnected"
  // already has the room as it now is.
  EXPECT_EQ(first.events->take(), (Lines{"state reconnecting", "reconnecting", "metadata after the restart",
                                         "state connected", "reconnected"}));
  auto second = join("second");
  ASSERT_TRUE(publish(second, "hello again", topic("chat")));
  EXPECT_EQ(first.events->takeData(), (Lines{"second chat hello again"}));
}

// A service that vanished without a word (its closes swallowed, as a
// killed process sends none) and came back on its address with its
// identity: the client learns from the new service's stateless reset at its
// next packet, not at its idle timeout, and redials.
TEST_F(NetworkRoomTest, AServiceBackAfterVanishingSilentlyResetsItsClientsWhichRedial) {
  // The client dials the proxy's port, so the test can cut the path without either end closing the
  // connection.
  const std::uint16_t proxy = server_->addProxy({}).value();
  const auto token = grant("stays");
  auto stays = makeClient("stays");
  const auto connected = await<void>([&](auto done) {
    stays.room->connect(server_->url(kRoom, proxy), token, {false, 20}, std::move(done));
  });
  ASSERT_TRUE(connected.has_value()) << connected.error().what();
  settle();
  // This publish is outstanding when the service vanishes; its error later tells why the
  // connection ended.
  service->delayNextPublishes(kRoom, "stays", 1, std::chrono::seconds(30));
  std::optional<RoomResult<void>> pending;
  stays.room->localParticipant()->publishData(bytes("held"), topic("chat"),
                                              [&](RoomResult<void> r) { pending = std::move(r); });
  settle();
  ASSERT_FALSE(pending.has_value()) << "held back by the service";

  // The order matters: the blackhole comes first so that the old service's closes are lost, then
  // the restart, then the room and the grant. The faults are lifted last, so the client cannot
  // reach the new service before it knows both.
  quic::UdpFaults swallowEverything;
  swallowEverything.blackhole = true;
  ASSERT_TRUE(server_->setProxyFaults(proxy, swallowEverything));
  ASSERT_TRUE(server_->restart());
  service = server_->rules();
  service->createRoom(kRoom, "after the restart");
  grant("stays");
  ASSERT_TRUE(server_->setProxyFaults(proxy, {}));

  ASSERT_TRUE(settleUntil([&] { return pending.has_value(); }));
  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().code(), RoomErrorCode::connectionLost);
  // The code alone would not tell a reset from another kind of loss, so the text is checked too.
  EXPECT_NE(std::string(pending->error().what()).find("stateless reset"), std::string::npos) << pending->error().what();
  EXPECT_TRUE(settleUntil([&] { return stays.room->connectionState() == ConnectionState::connected; }));
}

TEST_F(NetworkRoomTest, AnAddressThatIsNotARoomServiceFailsTheConnect) {
  const auto token = grant("viewer");
  // The first address has no port, the second has another scheme, and the third names a host under
  // .invalid, a domain reserved never to resolve. The same error code is expected for all three.
  for (const std::string bad : {"qel-room://127.0.0.1/review", "https://127.0.0.1:4446/review",
                                "qel-room://no-such-host.invalid:4446/review"}) {
    // A new client for each address, so no state carries over from the failure before.
    auto client = makeClient("viewer");
    const auto result = await<void>([&](auto done) { client.room->connect(bad, token, {}, std::move(done)); });
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().code(), RoomErrorCode::connectionLost) << bad;
    EXPECT_EQ(client.room->connectionState(), ConnectionState::disconnected);
  }
}

}  // namespace
}  // namespace qel::platform::room
