// The view model's call controls on a loopback room and virtual time:
// toggles while the call is off, permission and start notices, flags copied
// from the conference manager after every wait, and the track lookups.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/call/player_call.hpp"
#include "app/support/player_model_parts.hpp"
#include "app/binding/player_edit_record.hpp"
#include "app/binding/player_intents.hpp"
#include "app_test_support.hpp"
#include "call_room_fixture.hpp"
#include "conference/call/conference_manager.hpp"
#include "conference/call/participant_tracker.hpp"
#include "platform/room/room_connection.hpp"
#include "platform/room/room_link.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using platform::room::TrackKind;
using platform::room::TrackSource;

// Puts the view model and the room on one loop with virtual time. The fixture base is built first,
// so its executor is ready when the constructor body lends it to the rig. The viewer's room is
// joined by the fixture and placed in the session directly, without a join by the player.
class PlayerViewModelCallTest : public ::testing::Test, public test::CallRoomFixture {
 protected:
  PlayerViewModelCallTest() {
    // The loop is swapped before the runtime is taken from the rig, so that the model's tasks and
    // the room's run on the same loop and one advance moves both.
    rig.loop = executor;
    auto runtime = rig.runtime();
    runtime.captureAuthorization = authorization;
    model = test::PlayerModelParts::create(runtime, "https://service.test", rig.injectedDefaults);
    room = joinCall("viewer");
    model->session().state().room = room;
    // No join of the player's own ran, so the flag that lets conferencing be toggled is set by
    // hand.
    model->published().isConferencingAvailable.set(true);
  }

  // Runs an operation of the view model's call to its end.
  template <class Call>
  void run(Call call) {
    // The captures of a coroutine lambda live in the closure and not in the coroutine's frame, so
    // the closure itself is moved into spawn instead of being called here and left behind.
    auto operation = [this, call]() -> asio::awaitable<void> {
      auto awaited = (model->call().*call)();
      co_await std::move(awaited);
    };
    const auto task = platform::spawn(*executor, std::move(operation));
    EXPECT_TRUE(runCallTask(task).has_value());
  }

  // A muted publication counts as off, so a device may be switched off either by muting its track
  // or by withdrawing it.
  bool roomPublishes(TrackSource source) const {
    const auto publication = room->localParticipant()->trackPublication(source);
    return publication && !publication->isMuted();
  }

  PlayerPublishedState& state() { return model->published(); }

  test::ViewModelRig rig;
  // Shared with the model through the runtime, so a test can change the answers and count the
  // questions while the model is in use.
  std::shared_ptr<test::ScriptedCaptureAuthorization> authorization =
      std::make_shared<test::ScriptedCaptureAuthorization>();
  std::shared_ptr<test::PlayerModelParts> model;
  std::shared_ptr<platform::room::Room> room;
};

TEST_F(PlayerViewModelCallTest, EveryToggleDoesNothingWhileTheCallIsOff) {
  int changes = 0;
  // Counts every announcement, so a toggle that announced a change and then put the old value back
  // would be noticed.
  const auto counting = model->objectWillChange().subscribe([&] { ++changes; });
  for (const auto call :
       {&PlayerCall::toggleCamera, &PlayerCall::toggleMicrophone, &PlayerCall::toggleScreenShare}) {
    run(call);
  }
  run(&PlayerCall::leaveCall);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(authorization->statusQuestions, 0);
  EXPECT_FALSE(state().callNotice.value().has_value());
  EXPECT_FALSE(roomPublishes(TrackSource::camera));

  // Without a call in the room, toggling conferencing does nothing either.
  state().isConferencingAvailable.set(false);
  model->call().toggleConferencing();
  EXPECT_FALSE(state().isConferencingEnabled.value());
}

TEST_F(PlayerViewModelCallTest, CameraPermissionAnswers) {
  struct Case {
    const char* name;
    CaptureAuthorizationStatus status;
    bool promptAnswer;
    int prompts;
    bool cameraOn;
  };
  // promptAnswer is the opposite of the wanted result in the first three rows, so a prompt that
  // should not happen could change the outcome as well as the count. Only the undetermined status
  // asks, once, and then follows the answer.
  const Case cases[] = {
      {"authorised", CaptureAuthorizationStatus::authorized, false, 0, true},
      {"denied", CaptureAuthorizationStatus::denied, true, 0, false},
      {"restricted", CaptureAuthorizationStatus::restricted, true, 0, false},
      {"asked and granted", CaptureAuthorizationStatus::notDetermined, true, 1, true},
      {"asked and refused", CaptureAuthorizationStatus::notDetermined, false, 1, false},
  };
  model->call().toggleConferencing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authorization->answer = c.status;
    authorization->promptAnswer = c.promptAnswer;
    // The same authorization serves every row, so its count starts again. The notice is cleared
    // for the same reason, or an earlier refusal would pass for this one.
    authorization->prompts = 0;
    state().callNotice.set(std::nullopt);
    run(&PlayerCall::toggleCamera);
    EXPECT_EQ(authorization->prompts, c.prompts);
    EXPECT_EQ(state().isCameraOn.value(), c.cameraOn);
    EXPECT_EQ(roomPublishes(TrackSource::camera), c.cameraOn);
    if (c.cameraOn) {
      EXPECT_FALSE(state().callNotice.value().has_value());
      // Switched off again so that the next row's toggle turns the camera on; a camera left on
      // would invert it.
      run(&PlayerCall::toggleCamera);
      EXPECT_FALSE(state().isCameraOn.value());
      EXPECT_FALSE(roomPublishes(TrackSource::camera));
    } else {
      const auto& notice = state().callNotice.value();
      ASSERT_TRUE(notice.has_value());
      EXPECT_EQ(notice->title, "Camera access is off");
      EXPECT_EQ(notice->message, "Allow QEL Player to use the camera in Settings to share your camera in the call.");
      EXPECT_TRUE(notice->opensSettings);
      EXPECT_EQ(state().errorMessage.value(), notice->message);
    }
  }
}

TEST_F(PlayerViewModelCallTest, TwoRefusalsGiveTwoNoticesAndTheRoomsOwnFailureText) {
  model->call().toggleConferencing();
  authorization->answer = CaptureAuthorizationStatus::denied;
  run(&PlayerCall::toggleMicrophone);
  const auto first = state().callNotice.value();
  run(&PlayerCall::toggleMicrophone);
  const auto second = state().callNotice.value();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->title, "Microphone access is off");
  EXPECT_EQ(first->message, "Allow QEL Player to use the microphone in Settings to talk in the call.");
  // The same refusal twice still gives two distinct values: the id tells them apart when the
  // wording does not.
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(*first, *second);

  authorization->answer = CaptureAuthorizationStatus::authorized;
  // Permission is granted now, so the toggle reaches the room, where exactly one switch fails. The
  // message then comes from the room, and the notice does not lead to Settings, since permission
  // was not the obstacle.
  service->failNextSwitches(kCallRoom, "viewer", 1);
  run(&PlayerCall::toggleMicrophone);
  const auto failed = state().callNotice.value();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->title, "Microphone did not start");
  EXPECT_EQ(failed->message, "the device could not be switched");
  EXPECT_FALSE(failed->opensSettings);
  EXPECT_FALSE(state().isMicOn.value());

  // A screen share that fails says nothing.
  state().callNotice.set(std::nullopt);
  // The single planned failure is used up by the first toggle, so the second one, with nothing
  // else changed, succeeds.
  service->failNextSwitches(kCallRoom, "viewer", 1);
  run(&PlayerCall::toggleScreenShare);
  EXPECT_FALSE(state().isScreenSharingLocal.value());
  EXPECT_FALSE(state().callNotice.value().has_value());
  run(&PlayerCall::toggleScreenShare);
  EXPECT_TRUE(state().isScreenSharingLocal.value());
  EXPECT_TRUE(roomPublishes(TrackSource::screenShare));
}

TEST_F(PlayerViewModelCallTest, LeavingTheCallClearsTheFlagsAtOnceAndTheRoomFollows) {
  model->call().toggleConferencing();
  run(&PlayerCall::toggleCamera);
  ASSERT_TRUE(state().isCameraOn.value());

  // Turning conferencing off returns at once: the flags are cleared in the call itself, while
  // switching off the room's devices is left to work that needs the loop to run.
  model->call().toggleConferencing();
  EXPECT_FALSE(state().isConferencingEnabled.value());
  EXPECT_FALSE(state().isCameraOn.value());
  EXPECT_TRUE(roomPublishes(TrackSource::camera)) << "the clean-up has not run yet";
  runCallAll();
  EXPECT_FALSE(roomPublishes(TrackSource::camera));

  model->call().toggleConferencing();
  run(&PlayerCall::toggleMicrophone);
  ASSERT_TRUE(state().isMicOn.value());
  // leaveCall is run to its end, so the room's microphone is already off afterwards, with no
  // further run of the loop as after the toggle above.
  run(&PlayerCall::leaveCall);
  EXPECT_FALSE(state().isConferencingEnabled.value());
  EXPECT_FALSE(state().isMicOn.value());
  EXPECT_FALSE(roomPublishes(TrackSource::microphone));
  EXPECT_FALSE(model->conferenceManager().isEnabled.value());
}

// A toggle that resumes after the call was left copies the manager's flag,
// not what it set out to do.
TEST_F(PlayerViewModelCallTest, AToggleResumedAfterLeavingCopiesTheManagersFlag) {
  model->call().toggleConferencing();
  // 500 ms of virtual time hold the camera switch open, so the task is still waiting when the loop
  // has nothing else ready to run.
  service->delayNextSwitches(kCallRoom, "viewer", 1, 500ms);
  auto operation = [this]() -> asio::awaitable<void> {
    auto toggle = model->call().toggleCamera();
    co_await std::move(toggle);
  };
  const auto toggle = platform::spawn(*executor, std::move(operation));
  executor->runUntilIdle();
  // If the toggle had finished already, the rest would test an ordinary leave and prove nothing
  // about a late resume.
  ASSERT_FALSE(toggle.isDone());

  model->call().toggleConferencing();
  runCallTask(toggle);
  EXPECT_FALSE(state().isCameraOn.value());
  EXPECT_FALSE(model->conferenceManager().isCameraPublished.value());
}

TEST_F(PlayerViewModelCallTest, TrackLookups) {
  model->call().toggleConferencing();
  run(&PlayerCall::toggleCamera);
  model->participantTracker().attach(room);
  const auto presenter = joinCall("presenter");
  switchDevice(presenter, TrackSource::screenShare, true);
  switchDevice(presenter, TrackSource::camera, true);
  const auto screen = remoteTrack(*room, "presenter", TrackSource::screenShare);
  ASSERT_TRUE(screen);
  // Only the screen share is subscribed. The presenter's camera is published but left alone, which
  // is what makes its lookup give nothing below.
  screen->setSubscribed(true, [](auto) {});
  executor->runUntilIdle();
  model->participantTracker().refresh();

  // Made by hand with just an id and, for the viewer, the local mark. The id decides which remote
  // participant a lookup finds, and gone belongs to nobody in the room.
  conference::TrackedParticipant local;
  local.id = "viewer";
  local.isLocal = true;
  conference::TrackedParticipant remote;
  remote.id = "presenter";
  conference::TrackedParticipant departed;
  departed.id = "gone";

  EXPECT_EQ(model->call().cameraTrack(local), room->localParticipant()->trackPublication(TrackSource::camera));
  EXPECT_EQ(model->call().screenShareTrack(local), nullptr) << "the viewer shares no screen";
  EXPECT_EQ(model->call().screenShareTrack(remote), screen);
  EXPECT_EQ(model->call().cameraTrack(remote), nullptr) << "its camera is not subscribed";
  EXPECT_EQ(model->call().cameraTrack(departed), nullptr);

  const auto active = model->call().activeScreenShare();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->participant.id, "presenter");
  EXPECT_EQ(active->track, screen);

  // With no room the lookups give null even for participants that had tracks a moment ago, so no
  // track of a former room is handed out.
  model->session().state().room = nullptr;
  EXPECT_EQ(model->call().cameraTrack(local), nullptr);
  EXPECT_EQ(model->call().screenShareTrack(remote), nullptr);
}

// A room backend whose one snapshot holds a remote participant the loopback
// service cannot make: one known only by its sid. Every operation succeeds
// at once.
class CallScriptedConnection final : public platform::room::RoomConnection {
 public:
  // The sink is dropped and no event is ever sent, so the connect snapshot is all the room learns
  // about who is present.
  void setEventSink(platform::room::RoomEventSink) override {}
  void connect(const std::string&, const std::string&, const platform::room::ConnectOptions&,
               platform::room::RoomCompletion<platform::room::RoomSnapshot> done) override {
    platform::room::RoomSnapshot snapshot;
    snapshot.name = "call";
    snapshot.sid = "RM_1";
    snapshot.local.sid = "PA_1";
    snapshot.local.identity = "viewer";
    // The identity is not set, so the sid PA_7 is all there is to find this participant by.
    platform::room::ParticipantInfo bySid;
    bySid.sid = "PA_7";
    bySid.tracks.push_back({"TR_7", "camera", TrackKind::video, TrackSource::camera, false});
    bySid.tracks.push_back({"TR_8", "screen", TrackKind::video, TrackSource::screenShare, false});
    snapshot.remotes = {bySid};
    // Completes inside connect() itself, before it returns, so the backend's part needs no turn of
    // the loop.
    done(std::move(snapshot));
  }
  void disconnect(platform::room::RoomCompletion<void> done) override { done({}); }
  void publishData(platform::room::OutgoingData, platform::room::RoomCompletion<void> done) override { done({}); }
  void setTrackEnabled(TrackSource, bool,
                       platform::room::RoomCompletion<std::optional<platform::room::TrackInfo>> done) override {
    done(std::nullopt);
  }
  void updateLocalParticipant(std::optional<std::string>, std::optional<platform::room::ParticipantAttributes>,
                              platform::room::RoomCompletion<void> done) override {
    done({});
  }
  void setSubscribed(const std::string&, bool, platform::room::RoomCompletion<void> done) override { done({}); }
  void setVolume(const std::string&, double) override {}
  std::size_t maximumDataPayloadBytes() const override { return 16384; }
};

class CallScriptedLink final : public platform::room::RoomLink {
 public:
  std::unique_ptr<platform::room::RoomConnection> makeConnection(platform::RunLoop&) override {
    return std::make_unique<CallScriptedConnection>();
  }
};

TEST_F(PlayerViewModelCallTest, ARemoteParticipantWithoutIdentityIsMatchedBySid) {
  CallScriptedLink scripted;
  const auto other = platform::room::Room::create(scripted, executor.get());
  auto connect = [other]() -> asio::awaitable<void> {
    auto operation = other->connect("scripted://", "token", {.autoSubscribe = true});
    co_await std::move(operation);
  };
  const auto task = platform::spawn(*executor, std::move(connect));
  runCallTask(task);
  executor->runUntilIdle();
  model->session().state().room = other;

  conference::TrackedParticipant bySid;
  bySid.id = "PA_7";
  conference::TrackedParticipant byIdentity;
  // If the lookup compared the identity as it stands, this empty id would match the participant's
  // empty identity.
  byIdentity.id = "";
  const auto camera = model->call().cameraTrack(bySid);
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->sid(), "TR_7");
  const auto screen = model->call().screenShareTrack(bySid);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->sid(), "TR_8");
  // Its key is the sid, not the empty text.
  EXPECT_EQ(model->call().cameraTrack(byIdentity), nullptr);
}

TEST_F(PlayerViewModelCallTest, TheWindowsIntentsStartTheCallOperationsWithoutWaitingForThem) {
  PlayerIntents intents{model->model(), std::make_shared<PlayerEditRecord>(), {}};
  // A published camera keeps a repeating frame timer, so the loop never runs
  // dry: settle over a stretch of virtual time instead.
  const auto settle = [this] { executor->advance(std::chrono::seconds(5)); };
  model->call().toggleConferencing();
  // Both presses are made before the loop runs, so neither operation has finished when the other
  // is requested.
  intents.toggleCamera();
  intents.toggleMicrophone();
  EXPECT_FALSE(state().isCameraOn.value()) << "the press only starts the task";
  settle();
  EXPECT_TRUE(state().isCameraOn.value());
  EXPECT_TRUE(state().isMicOn.value());
  EXPECT_TRUE(roomPublishes(TrackSource::camera));

  // A press that reaches the loop after the view model has gone does nothing.
  intents.toggleCamera();
  // The loop has not run since the press, so the press is still waiting when the model is dropped.
  // Passing means that settling ends normally; there is no state left to check.
  model.reset();
  settle();
}

}  // namespace
}  // namespace qel::app
