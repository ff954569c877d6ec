// Teardown and the call room on the loopback room: room disconnects chained
// one after another, and the call's room lost with and without the call in
// use (the programme keeps playing).
#include <gtest/gtest.h>

#include "app/support/player_model_parts.hpp"
#include "app_test_support.hpp"
#include "call_room_fixture.hpp"
#include "platform/room/room.hpp"

namespace qel::app {
namespace {

class TeardownRoomTest : public ::testing::Test, public test::CallRoomFixture {
 protected:
  TeardownRoomTest() {
    rig.loop = executor;
    model = rig.make();
    model->session().state().connectionAttemptLifecycle.begin(attempt);
    model->published().isPlaying.set(true);
  }

  test::ViewModelRig rig;
  std::shared_ptr<test::PlayerModelParts> model;
  platform::Uuid attempt = platform::Uuid::generate();
};

TEST_F(TeardownRoomTest, ThreeTeardownsDisconnectThreeRoomsInTurn) {
  std::vector<std::weak_ptr<platform::room::Room>> rooms;
  for (const auto* identity : {"viewer-1", "viewer-2", "viewer-3"}) {
    auto room = joinCall(identity);
    rooms.push_back(room);
    model->session().state().room = std::move(room);
    model->session().tearDownPlayback();
    EXPECT_FALSE(model->session().state().room);
  }
  EXPECT_EQ(model->session().state().roomDisconnectGeneration, 3U);
  ASSERT_TRUE(model->session().state().roomDisconnectTask);
  runCallAll();
  // Each task kept its room until its disconnect completed, then let go.
  for (const auto& room : rooms) EXPECT_TRUE(room.expired());
  EXPECT_FALSE(model->session().state().roomDisconnectTask);
}

TEST_F(TeardownRoomTest, CallLostEndsTheCallNotPlayback) {
  for (const bool inUse : {false, true}) {
    auto room = joinCall(inUse ? "viewer-in-call" : "viewer-watching");
    model->session().state().room = room;
    auto& state = model->published();
    state.errorMessage.set(std::nullopt);
    state.isConferencingAvailable.set(true);
    state.isMicOn.set(inUse);
    // Another room, or another attempt, is not this session's call.
    model->session().handleCallConnectionLost(joinCall("stranger"), attempt);
    model->session().handleCallConnectionLost(room, platform::Uuid::generate());
    executor->runUntilIdle();
    EXPECT_TRUE(state.isConferencingAvailable.value());
    model->session().handleCallConnectionLost(room, attempt);
    executor->runUntilIdle();
    EXPECT_FALSE(state.isConferencingAvailable.value());
    EXPECT_FALSE(state.isMicOn.value());
    EXPECT_TRUE(state.isPlaying.value());
    EXPECT_EQ(model->session().state().connectionAttemptLifecycle.activeAttemptID, attempt);
    if (inUse) {
      ASSERT_TRUE(state.callNotice.value());
      EXPECT_EQ(state.callNotice.value()->title, "Call ended");
      EXPECT_EQ(state.errorMessage.value(), state.callNotice.value()->message);
    } else {
      EXPECT_FALSE(state.errorMessage.value());
    }
  }
  model->session().disconnect();
  runCallAll();
}

}  // namespace
}  // namespace qel::app
