#include "conference/call/conference_manager.hpp"

#include <gtest/gtest.h>

#include "conference_room_fixture.hpp"

namespace qel::conference {
namespace {

using platform::room::RoomError;
using platform::room::TrackSource;
using namespace std::chrono_literals;

class ConferenceManagerTest : public ConferenceRoomTest {
 protected:
  ConferenceManagerTest() {
    willChange = manager.objectWillChange().subscribe([this] { ++notices; });
  }

  template <class Call>
  const platform::Outcome<void>& run(Call call) {
    tasks.push_back(platform::spawn(executor, [this, call]() -> asio::awaitable<void> { co_await (manager.*call)(); }));
    return runToEnd(tasks.back());
  }

  ConferenceManager manager{executor};
  int notices = 0;
  platform::Subscription willChange;
  std::vector<platform::Task<void>> tasks;
};

TEST_F(ConferenceManagerTest, SwitchingWithoutAnAttachedRoomDoesNothing) {
  const auto room = join("player");
  EXPECT_TRUE(run(&ConferenceManager::enableCamera).has_value());
  EXPECT_TRUE(run(&ConferenceManager::disableMicrophone).has_value());
  EXPECT_FALSE(manager.isCameraPublished.value());
  EXPECT_FALSE(publishes(*room, TrackSource::camera));

  // A detach without a room clears the flags and starts no clean-up.
  manager.detach();
  EXPECT_FALSE(manager.isEnabled.value());
  EXPECT_FALSE(manager.cleanupTask().has_value());
}

TEST_F(ConferenceManagerTest, AttachTurnsTheCallOnAndSwitchesPublishTheDevices) {
  const auto room = join("player");
  manager.attach(room);
  EXPECT_TRUE(manager.isEnabled.value());
  EXPECT_EQ(notices, 1);

  for (const auto call : {&ConferenceManager::enableCamera, &ConferenceManager::enableMicrophone,
                          &ConferenceManager::enableScreenShare}) {
    EXPECT_TRUE(run(call).has_value());
  }
  EXPECT_TRUE(manager.isCameraPublished.value());
  EXPECT_TRUE(manager.isMicrophonePublished.value());
  EXPECT_TRUE(manager.isScreenSharePublished.value());
  EXPECT_TRUE(publishes(*room, TrackSource::camera));
  EXPECT_TRUE(publishes(*room, TrackSource::microphone));
  EXPECT_TRUE(publishes(*room, TrackSource::screenShare));
  EXPECT_EQ(notices, 4);

  EXPECT_TRUE(run(&ConferenceManager::disableMicrophone).has_value());
  EXPECT_FALSE(manager.isMicrophonePublished.value());
  EXPECT_FALSE(publishes(*room, TrackSource::microphone));
}

TEST_F(ConferenceManagerTest, ARejectedSwitchOnReachesTheCallerAndARejectedSwitchOffStillClearsTheFlag) {
  const auto room = join("player");
  manager.attach(room);
  EXPECT_TRUE(run(&ConferenceManager::enableCamera).has_value());

  service->failNextSwitches(kRoom, "player", 2);
  const auto& failedOn = run(&ConferenceManager::enableMicrophone);
  ASSERT_FALSE(failedOn.has_value());
  EXPECT_THROW(std::rethrow_exception(failedOn.error()), RoomError);
  EXPECT_FALSE(manager.isMicrophonePublished.value());

  EXPECT_TRUE(run(&ConferenceManager::disableCamera).has_value());
  EXPECT_FALSE(manager.isCameraPublished.value());
}

TEST_F(ConferenceManagerTest, ADetachDuringASwitchOnLeavesTheFlagOff) {
  const auto room = join("player");
  manager.attach(room);
  service->delayNextSwitches(kRoom, "player", 1, 500ms);
  tasks.push_back(platform::spawn(executor, [this]() -> asio::awaitable<void> { co_await manager.enableCamera(); }));
  executor.runUntilIdle();
  ASSERT_FALSE(tasks.back().isDone());

  manager.detach();
  runAll();
  EXPECT_TRUE(tasks.back().isDone());
  EXPECT_FALSE(manager.isCameraPublished.value());
  // The clean-up switched the camera off again in the room.
  EXPECT_FALSE(publishes(*room, TrackSource::camera));
}

TEST_F(ConferenceManagerTest, ASwitchOnInTheSameRoomWaitsForTheCleanUpOfTheLastDetach) {
  const auto room = join("player");
  manager.attach(room);
  EXPECT_TRUE(run(&ConferenceManager::enableCamera).has_value());

  // Two clean-ups in a row, the first one slow: the second queues its
  // switch-offs behind the first one's. A switch-on that did not wait for
  // the latest clean-up would be undone by the camera switch-off behind it.
  service->delayNextSwitches(kRoom, "player", 3, 200ms);
  manager.detach();
  manager.attach(room);
  manager.detach();
  manager.attach(room);
  EXPECT_TRUE(run(&ConferenceManager::enableCamera).has_value());
  runAll();

  EXPECT_TRUE(manager.cleanupTask()->isDone());
  EXPECT_TRUE(manager.isCameraPublished.value());
  EXPECT_TRUE(publishes(*room, TrackSource::camera));
}

TEST_F(ConferenceManagerTest, SuccessiveDetachesChainTheirCleanUpsAcrossRooms) {
  const auto slowRoom = join("player");
  const auto otherRoom = join("player-b");
  manager.attach(slowRoom);
  service->delayNextSwitches(kRoom, "player", 3, 300ms);
  manager.detach();
  const auto first = *manager.cleanupTask();
  manager.attach(otherRoom);
  manager.detach();
  const auto second = *manager.cleanupTask();

  // The second room answers at once, yet its clean-up starts only after the
  // first one has finished.
  executor.runUntilIdle();
  while (!first.isDone()) {
    EXPECT_FALSE(second.isDone());
    ASSERT_TRUE(executor.advanceToNextTimer());
    executor.runUntilIdle();
  }
  runAll();
  EXPECT_TRUE(second.isDone());
}

}  // namespace
}  // namespace qel::conference
