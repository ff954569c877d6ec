// A loopback room on a virtual-time executor, for the conference services:
// the player joins it, other participants may join beside it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/task.hpp"

namespace qel::conference {

class ConferenceRoomTest : public ::testing::Test {
 protected:
  static constexpr const char* kRoom = "editorial";

  ConferenceRoomTest() { service->createRoom(kRoom); }

  std::shared_ptr<platform::room::Room> join(const std::string& identity,
                                             std::optional<std::string> name = std::nullopt,
                                             platform::room::ParticipantAttributes attributes = {},
                                             platform::room::ParticipantPermissions permissions = {},
                                             const std::shared_ptr<platform::room::RoomDelegate>& delegate = nullptr) {
    const std::string token = "token-" + identity;
    platform::room::LoopbackGrant grant;
    grant.room = kRoom;
    grant.identity = identity;
    grant.name = name.value_or(identity + " name");
    grant.attributes = std::move(attributes);
    grant.permissions = permissions;
    service->registerGrant(token, grant);
    auto room = platform::room::Room::create(link, &executor);
    if (delegate) room->addDelegate(delegate);  // hears what arrives from the start
    auto connect = [room, token]() -> asio::awaitable<void> {
      // Built before the co_await: GCC 12 mishandles temporaries inside it.
      auto operation = room->connect(platform::room::LoopbackRoom::kUrl, token, {.autoSubscribe = false});
      co_await std::move(operation);
    };
    runToEnd(platform::spawn(executor, std::move(connect)));
    EXPECT_EQ(room->connectionState(), platform::room::ConnectionState::connected);
    return room;
  }

  // A participant whose "qel.role" the service set; with
  // `canUpdateMetadata` it could have written the role itself.
  std::shared_ptr<platform::room::Room> joinAs(const std::string& identity, const std::string& role,
                                               bool canUpdateMetadata = false) {
    platform::room::ParticipantPermissions permissions;
    permissions.canUpdateMetadata = canUpdateMetadata;
    return join(identity, std::nullopt, {{"qel.role", role}}, permissions);
  }

  // A packet that the service delivers as sent by `sender` (none: by the
  // service itself), handled as far as the room's strand takes it.
  void inject(std::optional<std::string> sender, std::vector<std::uint8_t> payload, const std::string& topic) {
    service->injectData(kRoom, std::move(sender), std::move(payload), topic);
    executor.runUntilIdle();
  }

  // Runs the task's loop, timers included, until the task has ended.
  template <class T>
  const platform::Outcome<T>& runToEnd(const platform::Task<T>& task) {
    executor.runUntilIdle();
    while (!task.isDone() && executor.advanceToNextTimer()) executor.runUntilIdle();
    EXPECT_TRUE(task.isDone());
    return task.result();
  }

  void runAll() {
    executor.runUntilIdle();
    while (executor.advanceToNextTimer()) executor.runUntilIdle();
  }

  static bool publishes(const platform::room::Room& room, platform::room::TrackSource source) {
    const auto publication = room.localParticipant()->trackPublication(source);
    return publication && !publication->isMuted();
  }

  // What one client receives as data, in order.
  struct DataRecorder final : platform::room::RoomDelegate {
    struct Packet {
      std::optional<std::string> sender;
      std::string topic;
      std::vector<std::uint8_t> payload;
    };
    void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>& from,
                            std::span<const std::uint8_t> payload, const std::string& topic) override {
      packets.push_back({from ? from->identity() : std::nullopt, topic, {payload.begin(), payload.end()}});
    }
    std::vector<Packet> packets;
  };

  std::shared_ptr<DataRecorder> record(platform::room::Room& room) {
    auto recorder = std::make_shared<DataRecorder>();
    room.addDelegate(recorder);
    return recorder;
  }

  platform::ManualExecutor executor;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
};

}  // namespace qel::conference
