// Clients of one loopback room service on one virtual-time executor.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "support/room_event_recorder.hpp"

namespace qel::platform::room {

class RoomTest : public ::testing::Test {
 protected:
  struct Client {
    std::string identity;
    std::shared_ptr<Room> room;
    std::shared_ptr<test_support::RoomEventRecorder> events;
  };

  static constexpr const char* kRoom = "review";

  RoomTest() { service->createRoom(kRoom, "first metadata"); }

  static ParticipantPermissions withMetadataRight() {
    ParticipantPermissions permissions;
    permissions.canUpdateMetadata = true;
    return permissions;
  }

  std::string grant(const std::string& identity, ParticipantPermissions permissions = {},
                    ParticipantAttributes attributes = {}) {
    const std::string token = "token-" + identity;
    service->registerGrant(token, {kRoom, identity, identity + " name", std::move(attributes), permissions});
    return token;
  }

  Client makeClient(const std::string& identity) {
    Client client{identity, Room::create(link, &executor), std::make_shared<test_support::RoomEventRecorder>()};
    client.room->addDelegate(client.events);
    return client;
  }

  // A connected client whose recorder starts empty; earlier clients' events
  // are cleared too.
  Client join(const std::string& identity, ParticipantPermissions permissions = {},
              ParticipantAttributes attributes = {}, ConnectOptions options = {false, 3}) {
    const auto token = grant(identity, permissions, std::move(attributes));
    auto client = makeClient(identity);
    const auto connected =
        await<void>([&](auto done) { client.room->connect(LoopbackRoom::kUrl, token, options, std::move(done)); });
    EXPECT_TRUE(connected.has_value()) << connected.error().what();
    for (auto& other : clients_) other->take();
    client.events->take();
    clients_.push_back(client.events);
    return client;
  }

  // Starts an operation, runs the executor until idle and returns its result.
  template <class T, class Start>
  RoomResult<T> await(Start start) {
    std::optional<RoomResult<T>> result;
    start([&result](RoomResult<T> r) { result.emplace(std::move(r)); });
    executor.runUntilIdle();
    if (!result) return std::unexpected(RoomError(RoomErrorCode::cancelled, "the operation did not complete"));
    return std::move(*result);
  }

  RoomResult<void> publish(const Client& client, const std::string& text, DataPublishOptions options) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return await<void>(
        [&](auto done) { client.room->localParticipant()->publishData(bytes, std::move(options), std::move(done)); });
  }

  RoomResult<std::shared_ptr<LocalTrackPublication>> setSource(const Client& client, TrackSource source, bool enabled) {
    return await<std::shared_ptr<LocalTrackPublication>>(
        [&](auto done) { client.room->localParticipant()->setSourceEnabled(source, enabled, std::move(done)); });
  }

  static DataPublishOptions topic(std::string name, std::vector<std::string> to = {}, bool reliable = true) {
    return DataPublishOptions{std::move(name), reliable, std::move(to)};
  }

  static std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

  ManualExecutor executor;
  std::shared_ptr<LoopbackRoom> service = std::make_shared<LoopbackRoom>();
  LoopbackRoomLink link{service};

 private:
  std::vector<std::shared_ptr<test_support::RoomEventRecorder>> clients_;
};

}  // namespace qel::platform::room
