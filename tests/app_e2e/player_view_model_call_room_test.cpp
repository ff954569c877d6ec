// The call on a loopback room, in one process and on virtual time: the view
// model's room (placed by the test where the join will put it) gated by the
// call audio gate, a speaker with a camera and a microphone, a presenter
// sharing a screen and a listener who receives control messages.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_test_support.hpp"
#include "app/call_room_fixture.hpp"
#include "app/call/player_call.hpp"
#include "app/support/player_model_parts.hpp"
#include "conference/call/participant_tracker.hpp"
#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"
#include "support/room_event_recorder.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using platform::room::Room;
using platform::room::TrackSource;

class PlayerViewModelCallRoomTest : public ::testing::Test, public test::CallRoomFixture {
 protected:
  void SetUp() override {
    rig.loop = executor;
    auto runtime = rig.runtime();
    runtime.captureAuthorization = authorization;
    model = test::PlayerModelParts::create(runtime, "https://service.test", rig.injectedDefaults);

    viewer = joinCall("viewer");
    speaker = joinCall("speaker");
    presenter = joinCall("presenter");
    switchDevice(speaker, TrackSource::camera, true);
    switchDevice(speaker, TrackSource::microphone, true);
    switchDevice(presenter, TrackSource::screenShare, true);
    microphone = remoteTrack(*viewer, "speaker", TrackSource::microphone);
    camera = remoteTrack(*viewer, "speaker", TrackSource::camera);
    screen = remoteTrack(*viewer, "presenter", TrackSource::screenShare);
    ASSERT_TRUE(microphone && camera && screen);
    microphone->setVolume(0.7);

    viewer->addDelegate(recorder);
    model->session().state().room = viewer;
    model->published().isConferencingAvailable.set(true);
    model->participantTracker().attach(viewer);
    model->callAudioGate().configure(viewer, model->published().isConferencingEnabled.value(),
                                     [this](const std::shared_ptr<Room>&) { ++roomsEnded; });
    runCallAll();
  }

  template <class Call>
  void run(Call call) {
    auto operation = [this, call]() -> asio::awaitable<void> {
      auto awaited = (model->call().*call)();
      co_await std::move(awaited);
    };
    const auto task = platform::spawn(*executor, std::move(operation));
    EXPECT_TRUE(runCallTask(task).has_value());
  }

  // The recorder's lines about the speaker's microphone.
  std::vector<std::string> microphoneEvents() {
    std::vector<std::string> lines;
    for (auto& line : recorder->take()) {
      if (line.find("speaker microphone") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  test::ViewModelRig rig;
  std::shared_ptr<test::ScriptedCaptureAuthorization> authorization =
      std::make_shared<test::ScriptedCaptureAuthorization>(CaptureAuthorizationStatus::denied, false);
  std::shared_ptr<test::PlayerModelParts> model;
  std::shared_ptr<Room> viewer, speaker, presenter;
  std::shared_ptr<platform::room::RemoteTrackPublication> microphone, camera, screen;
  std::shared_ptr<test_support::RoomEventRecorder> recorder = std::make_shared<test_support::RoomEventRecorder>();
  int roomsEnded = 0;
};

TEST_F(PlayerViewModelCallRoomTest, TheCallFromJoiningToTheRoomsEnd) {
  // Outside the call: the microphone is silent and unsubscribed, both videos
  // are subscribed.
  EXPECT_FALSE(microphone->isSubscribed());
  EXPECT_EQ(service->volume(kCallRoom, "viewer", microphone->sid()), 0.0);
  EXPECT_TRUE(camera->isSubscribed());
  EXPECT_TRUE(screen->isSubscribed());

  model->call().toggleConferencing();
  runCallAll();
  EXPECT_TRUE(microphone->isSubscribed());
  EXPECT_EQ(microphone->volume(), 0.7);
  EXPECT_EQ(service->volume(kCallRoom, "viewer", microphone->sid()), 0.7);

  // Two quick toggles: each step decides when it runs, after the one before
  // it, so the room never sees the call left.
  microphoneEvents();
  model->call().toggleConferencing();
  model->call().toggleConferencing();
  runCallAll();
  EXPECT_EQ(microphoneEvents(), std::vector<std::string>{});
  EXPECT_TRUE(microphone->isSubscribed());
  EXPECT_EQ(microphone->volume(), 0.7);
  // With the loop run between them, both changes reach the room, in order.
  model->call().toggleConferencing();
  executor->runUntilIdle();
  model->call().toggleConferencing();
  runCallAll();
  EXPECT_EQ(microphoneEvents(),
            (std::vector<std::string>{"unsubscribed speaker microphone", "subscribed speaker microphone"}));
  EXPECT_EQ(microphone->volume(), 0.7);

  // A refused change waits exactly one second for its second try. The
  // three publications' first requests are the three refused.
  service->failNextSubscriptions(kCallRoom, "viewer", 3);
  model->call().toggleConferencing();
  executor->runUntilIdle();
  executor->advance(999ms);
  EXPECT_TRUE(microphone->isSubscribed());
  executor->advance(1ms);
  EXPECT_FALSE(microphone->isSubscribed());
  EXPECT_EQ(microphone->volume(), 0.0);
  model->call().toggleConferencing();
  runCallAll();

  // The camera: refused by the user, then granted and seen by the others.
  run(&PlayerCall::toggleCamera);
  ASSERT_TRUE(model->published().callNotice.value().has_value());
  EXPECT_EQ(model->published().callNotice.value()->title, "Camera access is off");
  EXPECT_TRUE(model->published().callNotice.value()->opensSettings);
  EXPECT_EQ(remoteTrack(*speaker, "viewer", TrackSource::camera), nullptr);
  authorization->answer = CaptureAuthorizationStatus::authorized;
  run(&PlayerCall::toggleCamera);
  EXPECT_TRUE(model->published().isCameraOn.value());
  for (const auto& other : {speaker, presenter}) {
    const auto seen = remoteTrack(*other, "viewer", TrackSource::camera);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->isMuted());
  }

  // A microphone the room will not start.
  service->failNextSwitches(kCallRoom, "viewer", 1);
  run(&PlayerCall::toggleMicrophone);
  EXPECT_EQ(model->published().callNotice.value()->title, "Microphone did not start");
  EXPECT_EQ(model->published().callNotice.value()->message, "the device could not be switched");
  EXPECT_FALSE(model->published().isMicOn.value());

  // The stage finds the presenter's screen.
  model->participantTracker().refresh();
  const auto active = model->call().activeScreenShare();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->participant.id, "presenter");
  EXPECT_EQ(active->track, screen);
}

TEST_F(PlayerViewModelCallRoomTest, AKeyframeRequestReachesAListener) {
  const auto listener = joinCall("listener");
  auto heard = std::make_shared<test_support::RoomEventRecorder>();
  listener->addDelegate(heard);
  const test_support::LogCapture log(platform::logger("qel.app.playback"));

  auto publish = [this]() -> asio::awaitable<void> {
    auto request = model->session().publishNativeKeyframeRequest(viewer, "editorial/control");
    co_await std::move(request);
  };
  const auto task = platform::spawn(*executor, std::move(publish));
  runCallTask(task);

  const auto data = heard->takeData();
  ASSERT_EQ(data.size(), 1u);
  const std::string prefix = "viewer editorial/control ";
  ASSERT_EQ(data[0].rfind(prefix, 0), 0u) << data[0];
  const auto request = nlohmann::json::parse(data[0].substr(prefix.size()));
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request.size(), 3u);
  EXPECT_EQ(request.at("type"), "keyframe-request");
  EXPECT_EQ(request.at("client"), "qel-native-player");
  const double now = std::chrono::duration<double>(executor->clocks().wallNow().time_since_epoch()).count();
  EXPECT_DOUBLE_EQ(request.at("timestamp").get<double>(), now);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[Player] Published native keyframe request on editorial/control"}));
}

TEST_F(PlayerViewModelCallRoomTest, OnlyTheGatedRoomEndingEndsTheCallAndNothingIsLeftRunning) {
  const auto listener = joinCall("listener");
  const auto leaveListener =
      platform::spawn(*executor, [listener]() -> asio::awaitable<void> { co_await listener->disconnect(); });
  runCallTask(leaveListener);
  EXPECT_EQ(roomsEnded, 0);

  // A keyframe request on a room that has gone says so and changes nothing.
  const auto leaveViewer =
      platform::spawn(*executor, [this]() -> asio::awaitable<void> { co_await viewer->disconnect(); });
  runCallTask(leaveViewer);
  EXPECT_EQ(roomsEnded, 1);
  {
    const test_support::LogCapture log(platform::logger("qel.app.playback"));
    auto publish = [this]() -> asio::awaitable<void> {
      auto request = model->session().publishNativeKeyframeRequest(viewer, "editorial/control");
      co_await std::move(request);
    };
    const auto task = platform::spawn(*executor, std::move(publish));
    runCallTask(task);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].rfind("[Player] Failed to publish native keyframe request on editorial/control: ", 0),
              0u);
  }

  model->callAudioGate().detach();
  model->session().state().room = nullptr;
  model.reset();
  // The speaker and the presenter keep their own previews' picture timers
  // while they stay: they leave first, so only the player's work could remain.
  for (const auto& publisher : {speaker, presenter}) {
    runCallTask(platform::spawn(*executor, [publisher]() -> asio::awaitable<void> { co_await publisher->disconnect(); }));
  }
  runCallAll();
  EXPECT_EQ(executor->pendingTimers(), 0u);
  EXPECT_EQ(executor->runUntilIdle(), 0u);
  EXPECT_EQ(roomsEnded, 1);
}

}  // namespace
}  // namespace qel::app
