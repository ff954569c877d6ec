// The remote call audio gate on a loopback room and virtual time: silencing
// and restoring volumes, subscription decisions and their order, the one
// retry, the pending steps' lifetimes and the room's end.
#include "app/call/remote_call_audio_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/call_room_fixture.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using platform::room::Room;
using platform::room::TrackSource;

class RemoteCallAudioGateTest : public ::testing::Test, public test::CallRoomFixture {
 protected:
  // A viewer and a speaker who publishes a camera and a microphone; the
  // viewer had set the microphone to 0.7.
  void SetUp() override {
    viewer = joinCall("viewer");
    speaker = joinCall("speaker");
    switchDevice(speaker, TrackSource::camera, true);
    switchDevice(speaker, TrackSource::microphone, true);
    microphone = remoteTrack(*viewer, "speaker", TrackSource::microphone);
    camera = remoteTrack(*viewer, "speaker", TrackSource::camera);
    ASSERT_TRUE(microphone && camera);
    microphone->setVolume(0.7);
    runCallAll();
  }

  double serviceVolume() { return service->volume(kCallRoom, "viewer", microphone->sid()); }

  std::shared_ptr<Room> viewer;
  std::shared_ptr<Room> speaker;
  std::shared_ptr<platform::room::RemoteTrackPublication> microphone;
  std::shared_ptr<platform::room::RemoteTrackPublication> camera;
  RemoteCallAudioGate gate{executor};
};

TEST_F(RemoteCallAudioGateTest, SilencesAudioUntilJoinedAndGivesBackTheFirstVolume) {
  gate.configure(viewer, false, nullptr);
  runCallAll();
  EXPECT_FALSE(microphone->isSubscribed());
  EXPECT_EQ(microphone->volume(), 0.0);
  EXPECT_EQ(serviceVolume(), 0.0);
  EXPECT_TRUE(camera->isSubscribed());

  // Silencing again must not remember the 0 the gate wrote itself.
  gate.setJoined(false);
  gate.setJoined(false);
  runCallAll();
  EXPECT_EQ(gate.silencedTrackCount(), 1u);

  gate.setJoined(true);
  runCallAll();
  EXPECT_TRUE(microphone->isSubscribed());
  EXPECT_EQ(microphone->volume(), 0.7);
  EXPECT_EQ(serviceVolume(), 0.7);
  EXPECT_TRUE(camera->isSubscribed());
  EXPECT_EQ(gate.silencedTrackCount(), 0u);
  EXPECT_EQ(gate.pendingStepCount(), 0u);
}

TEST_F(RemoteCallAudioGateTest, JoiningANeverSilencedTrackLeavesItsVolumeAlone) {
  microphone->setVolume(0.4);
  gate.configure(viewer, true, nullptr);
  gate.setJoined(true);
  runCallAll();
  EXPECT_TRUE(microphone->isSubscribed());
  EXPECT_EQ(microphone->volume(), 0.4);
}

TEST_F(RemoteCallAudioGateTest, ANewPublicationWhileNotJoinedIsSilencedAndVideoIsSubscribed) {
  gate.configure(viewer, false, nullptr);
  runCallAll();
  const auto late = joinCall("late");
  switchDevice(late, TrackSource::microphone, true);
  switchDevice(late, TrackSource::screenShare, true);
  runCallAll();
  const auto lateMicrophone = remoteTrack(*viewer, "late", TrackSource::microphone);
  const auto lateScreen = remoteTrack(*viewer, "late", TrackSource::screenShare);
  ASSERT_TRUE(lateMicrophone && lateScreen);
  EXPECT_EQ(lateMicrophone->volume(), 0.0);
  EXPECT_FALSE(lateMicrophone->isSubscribed());
  EXPECT_TRUE(lateScreen->isSubscribed());
}

TEST_F(RemoteCallAudioGateTest, ALaterChangeWaitsForTheEarlierOneOfTheSamePublication) {
  gate.configure(viewer, true, nullptr);
  runCallAll();
  ASSERT_TRUE(microphone->isSubscribed());

  // The first change is refused and waits a second for its retry; the
  // second one, decided since, must not overtake it.
  service->failNextSubscriptions(kCallRoom, "viewer", 2);
  gate.setJoined(false);
  gate.setJoined(true);
  executor->runUntilIdle();
  EXPECT_EQ(gate.pendingStepCount(), 2u) << "both publications' latest steps wait";
  EXPECT_TRUE(microphone->isSubscribed());

  runCallAll();
  EXPECT_TRUE(microphone->isSubscribed());
  EXPECT_EQ(microphone->volume(), 0.7);
  EXPECT_EQ(gate.pendingStepCount(), 0u);
}

TEST_F(RemoteCallAudioGateTest, AStepStillRunningAfterDetachUnsubscribes) {
  gate.configure(viewer, true, nullptr);
  runCallAll();
  ASSERT_TRUE(camera->isSubscribed() && microphone->isSubscribed());

  gate.setJoined(true);
  gate.detach();
  runCallAll();
  EXPECT_FALSE(camera->isSubscribed());
  EXPECT_FALSE(microphone->isSubscribed());
  // The remembered volumes are not touched by a detach.
  EXPECT_EQ(microphone->volume(), 0.7);
}

TEST_F(RemoteCallAudioGateTest, OnlyTheGatedRoomsDisconnectEndsTheRoomOnce) {
  std::atomic<int> ended{0};
  const auto other = joinCall("viewer-b");
  gate.configure(viewer, false, [&](const std::shared_ptr<Room>& room) {
    EXPECT_EQ(room, viewer);
    ++ended;
  });

  // Events of another room, from several threads at once, change nothing.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        gate.roomDelegate()->roomDidDisconnect(*other, std::nullopt);
        gate.roomDelegate()->roomDidReconnect(*other);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  runCallAll();
  EXPECT_EQ(ended, 0);

  runCallTask(platform::spawn(*executor, [other]() -> asio::awaitable<void> { co_await other->disconnect(); }));
  runCallTask(platform::spawn(*executor, [this]() -> asio::awaitable<void> { co_await viewer->disconnect(); }));
  EXPECT_EQ(ended, 1);
}

TEST_F(RemoteCallAudioGateTest, PublicationEventsFromSeveralThreadsKeepOneStepPerPublication) {
  gate.configure(viewer, false, nullptr);
  runCallAll();
  const auto speakerParticipant = viewer->remoteParticipant("speaker");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 25; ++n) {
        const auto& publication = (i % 2 == 0) ? microphone : camera;
        gate.roomDelegate()->participantDidPublishTrack(*viewer, speakerParticipant, publication);
      }
    });
  }
  for (int n = 0; n < 10; ++n) gate.setJoined(n % 2 == 1);
  for (auto& thread : threads) thread.join();
  EXPECT_LE(gate.pendingStepCount(), 2u);
  gate.setJoined(true);
  runCallAll();
  EXPECT_TRUE(microphone->isSubscribed());
  EXPECT_EQ(microphone->volume(), 0.7);
  EXPECT_TRUE(camera->isSubscribed());
  EXPECT_EQ(gate.pendingStepCount(), 0u);
}

// A room with one remote video publication, so that every refusal lands on
// its steps.
TEST(RemoteCallAudioGateRetryTest, ARefusedChangeIsTriedExactlyTwiceOneSecondApart) {
  struct Case {
    int refusals;
    bool subscribedInTheEnd;
  };
  for (const Case c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.refusals);
    test::CallRoomFixture room;
    const auto viewer = room.joinCall("viewer");
    const auto presenter = room.joinCall("presenter");
    room.switchDevice(presenter, TrackSource::screenShare, true);
    const auto screen = room.remoteTrack(*viewer, "presenter", TrackSource::screenShare);
    ASSERT_TRUE(screen);
    RemoteCallAudioGate gate(room.executor);

    room.service->failNextSubscriptions(test::CallRoomFixture::kCallRoom, "viewer", c.refusals);
    gate.configure(viewer, false, nullptr);
    room.executor->runUntilIdle();
    EXPECT_FALSE(screen->isSubscribed());
    // The presenter's own preview ticks in between, so step the clock rather
    // than jump to the next timer.
    room.executor->advance(999ms);
    EXPECT_FALSE(screen->isSubscribed()) << "the retry waits a whole second";
    room.executor->advance(1ms);
    EXPECT_EQ(screen->isSubscribed(), c.subscribedInTheEnd);
    // Two refusals leave it unsubscribed: a third try would have passed.
    room.runCallAll();
    EXPECT_EQ(screen->isSubscribed(), c.subscribedInTheEnd);
    EXPECT_EQ(gate.pendingStepCount(), 0u);
  }
}

TEST(RemoteCallAudioGateRetryTest, AnUnpublishRemovesTheEntryButLetsItsStepRun) {
  test::CallRoomFixture room;
  const auto viewer = room.joinCall("viewer");
  const auto presenter = room.joinCall("presenter");
  room.switchDevice(presenter, TrackSource::screenShare, true);
  const auto screen = room.remoteTrack(*viewer, "presenter", TrackSource::screenShare);
  ASSERT_TRUE(screen);
  RemoteCallAudioGate gate(room.executor);
  // The presenter's own preview keeps a picture timer of its own.
  const auto background = room.executor->pendingTimers();

  room.service->failNextSubscriptions(test::CallRoomFixture::kCallRoom, "viewer", 1);
  gate.configure(viewer, false, nullptr);
  room.executor->runUntilIdle();
  ASSERT_EQ(gate.pendingStepCount(), 1u);

  room.switchDevice(presenter, TrackSource::screenShare, false);
  EXPECT_EQ(gate.pendingStepCount(), 0u);
  EXPECT_EQ(room.executor->pendingTimers(), background + 1) << "the refused step still waits for its retry";
  room.runCallAll();
  EXPECT_EQ(gate.pendingStepCount(), 0u);
  EXPECT_FALSE(screen->isSubscribed());
}

TEST(RemoteCallAudioGateLifetimeTest, ReleasingTheGateLeavesNoStepRunning) {
  test::CallRoomFixture room;
  const auto viewer = room.joinCall("viewer");
  const auto speaker = room.joinCall("speaker");
  room.switchDevice(speaker, TrackSource::camera, true);
  // The speaker's own preview keeps a picture timer while the camera is on.
  const auto background = room.executor->pendingTimers();
  {
    RemoteCallAudioGate gate(room.executor);
    room.service->failNextSubscriptions(test::CallRoomFixture::kCallRoom, "viewer", 1);
    gate.configure(viewer, true, nullptr);
    room.executor->runUntilIdle();
    gate.detach();
  }
  room.runCallAll();
  EXPECT_EQ(room.executor->pendingTimers(), background);
  EXPECT_EQ(room.executor->runUntilIdle(), 0u);
}

}  // namespace
}  // namespace qel::app
