// A loopback call room on one virtual-time executor: the viewer joins it
// without automatic subscription, other participants join beside it and
// switch their camera, microphone and screen share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/task.hpp"

namespace qel::app::test {

class CallRoomFixture {
 public:
  static constexpr const char* kCallRoom = "call";

  CallRoomFixture() { service->createRoom(kCallRoom); }

  std::shared_ptr<platform::room::Room> joinCall(const std::string& identity) {
    const std::string token = "token-" + identity;
    platform::room::LoopbackGrant grant;
    grant.room = kCallRoom;
    grant.identity = identity;
    grant.name = identity + " name";
    service->registerGrant(token, grant);
    auto room = platform::room::Room::create(link, executor.get());
    auto connect = [room, token]() -> asio::awaitable<void> {
      auto operation = room->connect(platform::room::LoopbackRoom::kUrl, token, {.autoSubscribe = false});
      co_await std::move(operation);
    };
    const auto task = platform::spawn(*executor, std::move(connect));
    runCallTask(task);
    EXPECT_EQ(room->connectionState(), platform::room::ConnectionState::connected);
    return room;
  }

  // Switches a device of `room`'s local participant and waits for it.
  void switchDevice(const std::shared_ptr<platform::room::Room>& room, platform::room::TrackSource source, bool on) {
    auto change = [room, source, on]() -> asio::awaitable<void> {
      auto operation = room->localParticipant()->setSourceEnabled(source, on);
      co_await std::move(operation);
    };
    const auto task = platform::spawn(*executor, std::move(change));
    EXPECT_TRUE(runCallTask(task).has_value());
  }

  // `viewer`'s publication of `identity`'s track of `source`.
  static std::shared_ptr<platform::room::RemoteTrackPublication> remoteTrack(const platform::room::Room& viewer,
                                                                             const std::string& identity,
                                                                             platform::room::TrackSource source) {
    const auto participant = viewer.remoteParticipant(identity);
    if (!participant) return nullptr;
    return std::dynamic_pointer_cast<platform::room::RemoteTrackPublication>(participant->trackPublication(source));
  }

  template <class T>
  const platform::Outcome<T>& runCallTask(const platform::Task<T>& task) {
    executor->runUntilIdle();
    while (!task.isDone() && executor->advanceToNextTimer()) executor->runUntilIdle();
    EXPECT_TRUE(task.isDone());
    return task.result();
  }

  // Runs everything due within the next few seconds of virtual time (a
  // subscribed video track keeps a picture timer for as long as it lasts, so
  // "until no timer is left" would never come).
  void runCallAll() {
    executor->runUntilIdle();
    executor->advance(std::chrono::seconds(3));
  }

  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
};

}  // namespace qel::app::test
