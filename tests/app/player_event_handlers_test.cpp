// The join's small handlers on virtual time: attempt checks, the mirrors,
// the timecode display and its one expiry task, the room's data-publish
// permission, remote mute requests and the automatic start of the call.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/call/player_call.hpp"
#include "app/player_timecode_display.hpp"
#include "app/support/player_model_parts.hpp"
#include "app/binding/player_edit_record.hpp"
#include "app/binding/player_intents.hpp"
#include "app_test_support.hpp"
#include "call_room_fixture.hpp"
#include "color/timecode_message.hpp"
#include "conference/call/conference_manager.hpp"
#include "conference/call/session_control_service.hpp"
#include "conference/editorial/editorial_control_wire_event.hpp"
#include "platform/room/loopback_room.hpp"

namespace qel::app {
namespace {

using platform::room::TrackSource;

// Fixes the time at one hour and the rate at 30, so that the tests vary just the frame number and
// the drop-frame flag.
color::TimecodeMessage handlerTimecode(std::uint8_t frames, bool dropFrame) {
  return color::TimecodeMessage(1, 0, 0, frames, dropFrame, 30, color::TimecodeSource::software);
}

// Drop-frame timecode is written with a semicolon before the frames, as is usual for video, and
// other timecode with a colon. The last case has a two-digit hour, which must not gain another
// zero.
TEST(EventHandlerTimecodeTextTest, SeparatorFollowsDropFrame) {
  EXPECT_EQ(PlayerSession::timecodeDisplayText(handlerTimecode(2, true)), "01:00:00;02");
  EXPECT_EQ(PlayerSession::timecodeDisplayText(handlerTimecode(2, false)), "01:00:00:02");
  EXPECT_EQ(PlayerSession::timecodeDisplayText(color::TimecodeMessage(10, 0, 0, 0, true, 30, {})), "10:00:00;00");
}

// Joins a model and a call room on one virtual-time executor. The attempt and the pipeline
// generation are set by hand, without a real connection, because the handlers under test compare
// what they receive with those two values and drop the rest.
class EventHandlerTest : public ::testing::Test {
 protected:
  EventHandlerTest() {
    // Has to come before make(), so that the model is built on the executor the tests drive; its
    // tasks would otherwise not move with the tests' clock.
    rig.loop = calls.executor;
    model = rig.make();
    model->session().setActiveConnectionAttempt(attempt);
    generation = model->session().beginNewPipelineGeneration(attempt);
  }
  ~EventHandlerTest() override {
    // The expiry task works on the model, so it is cancelled and the loop drained while the
    // members still exist. The destructor's body runs before the members are destroyed.
    if (auto& expiry = model->mainState().timecodeExpiryTask) expiry->cancel();
    calls.executor->runUntilIdle();
  }

  // Joins as "viewer", the identity that the permission and mute tests address later, and puts the
  // room into the session's state by hand because no connection flow has run.
  void joinRoom() {
    room = calls.joinCall("viewer");
    model->session().state().room = room;
  }
  // Another participant with the given role, as the service set it.
  void addParticipant(const std::string& identity, const std::string& role, bool canUpdateMetadata = false) {
    platform::room::LoopbackGrant grant;
    grant.room = test::CallRoomFixture::kCallRoom;
    grant.identity = identity;
    grant.name = identity + " name";
    // The role travels as a participant attribute. With canUpdateMetadata the participant could
    // have set that attribute itself, which is why the flag can be chosen per participant.
    grant.attributes = {{"qel.role", role}};
    grant.permissions.canUpdateMetadata = canUpdateMetadata;
    calls.service->registerGrant("token-" + identity, grant);
    auto other = platform::room::Room::create(calls.link, calls.executor.get());
    // Captures by value because the coroutine is resumed from the loop. The captures live in the
    // closure and not in the coroutine's frame, so the closure is moved into spawn instead of
    // being left on this stack.
    auto connect = [other, identity]() -> asio::awaitable<void> {
      auto operation = other->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {.autoSubscribe = false});
      co_await std::move(operation);
    };
    calls.runCallTask(platform::spawn(*calls.executor, std::move(connect)));
    // Keeps the other participant's room referenced for the whole test. The order of the calls
    // also fixes the index by which later tests pick a sender.
    others.push_back(other);
    // Runs the loop so that the viewer's room has learned of the newcomer before the test goes on.
    calls.runCallAll();
  }
  // The microphone's state is held in three places: the room's track, the published value and the
  // conference manager. They are switched on together so that a mute can be checked in each of
  // them.
  void micOn() {
    calls.switchDevice(room, TrackSource::microphone, true);
    model->published().isMicOn.set(true);
    model->conferenceManager().isMicrophonePublished.set(true);
  }
  // A microphone that was not published counts as off, as does a muted one.
  bool roomMicOn() const {
    const auto publication = room->localParticipant()->trackPublication(TrackSource::microphone);
    return publication && !publication->isMuted();
  }
  // Sends the request with the current generation and lets the caller choose the attempt. The loop
  // runs afterwards because the change to the room's track may finish later than the call.
  void mute(const std::string& identity, platform::Uuid forAttempt) {
    model->call().handleRemoteMuteRequest(identity, identity + " name", room, generation, forAttempt);
    calls.runCallAll();
  }

  // Members are destroyed in reverse order, so the rooms and the model go before the rig and the
  // call fixture that they run on. Keep calls first.
  test::CallRoomFixture calls;
  test::ViewModelRig rig;
  std::shared_ptr<test::PlayerModelParts> model;
  std::shared_ptr<platform::room::Room> room;
  std::vector<std::shared_ptr<platform::room::Room>> others;
  platform::Uuid attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;
};

TEST_F(EventHandlerTest, MirrorsKeepOnlyTheActiveAttemptsServiceState) {
  model->session().mirrorWaitingForStreamer("studio");
  EXPECT_EQ(model->published().waitingForStreamerRoom.value(), "studio");
  model->session().mirrorWaitingForStreamer(std::nullopt);
  EXPECT_EQ(model->published().waitingForStreamerRoom.value(), std::nullopt);

  // The state comes from an unknown attempt, so the published value has to stay at disconnected.
  // The same state with the active attempt is then taken over.
  model->session().mirrorServiceState(core::ConnectionState::connecting(), platform::Uuid::generate());
  EXPECT_EQ(model->published().apiConnectionState.value(), core::ConnectionState::disconnected());
  model->session().mirrorServiceState(core::ConnectionState::connecting(), attempt);
  EXPECT_EQ(model->published().apiConnectionState.value(), core::ConnectionState::connecting());
}

TEST_F(EventHandlerTest, ConnectionAttemptCheckSeesTheAttemptAndTheTasksCancellation) {
  // Builds a coroutine for the given attempt; the id is captured by value because the coroutine
  // starts after this call has returned.
  auto check = [this](platform::Uuid which) {
    return [this, which]() -> asio::awaitable<bool> { co_return co_await model->session().isCurrentConnectionAttemptInTask(which); };
  };
  const auto current = platform::spawn(*calls.executor, check(attempt));
  const auto other = platform::spawn(*calls.executor, check(platform::Uuid::generate()));
  const auto cancelled = platform::spawn(*calls.executor, check(attempt));
  // Cancelled before the executor has run at all, so the task may end without a result or may
  // start and answer false. Both are accepted below; the one wrong outcome is true.
  cancelled.cancel();
  calls.executor->runUntilIdle();
  EXPECT_EQ(current.result().value(), true);
  EXPECT_EQ(other.result().value(), false);
  EXPECT_TRUE(!cancelled.result().has_value() || cancelled.result().value() == false);
  // The plain check compares the attempt alone, whereas the one awaited above also takes the
  // task's cancellation into account.
  EXPECT_TRUE(model->session().isCurrentConnectionAttempt(attempt));
  EXPECT_FALSE(model->session().isCurrentConnectionAttempt(platform::Uuid::generate()));
}

TEST_F(EventHandlerTest, TimecodesOfAStaleJoinAreDroppedAndBothColourHandlersPublishInOrder) {
  std::vector<std::string> shown;
  // Both ways in are tried with an unknown attempt. The receiver's one is given the right
  // generation, so it is the attempt that makes it drop the message.
  model->session().handleReceiverTimecode(handlerTimecode(1, false), generation, platform::Uuid::generate());
  model->session().handleAttemptTimecode(handlerTimecode(1, false), platform::Uuid::generate());
  EXPECT_EQ(model->published().currentTimecodeDisplay.value(), kTimecodePlaceholder);

  // A colour session: every message reaches both handlers, each publishes.
  for (std::uint8_t frame = 2; frame < 4; ++frame) {
    model->session().handleReceiverTimecode(handlerTimecode(frame, true), generation, attempt);
    shown.push_back(model->published().currentTimecodeDisplay.value());
    model->session().handleAttemptTimecode(handlerTimecode(frame, true), attempt);
    shown.push_back(model->published().currentTimecodeDisplay.value());
  }
  // Two frames through two handlers give four entries, with each text twice and the frames in
  // order.
  EXPECT_EQ(shown, (std::vector<std::string>{"01:00:00;02", "01:00:00;02", "01:00:00;03", "01:00:00;03"}));
}

// Timecodes arrive far more often than they run out, so one waiting task serves them all and looks
// at the latest time, instead of one being started and cancelled for each message.
TEST_F(EventHandlerTest, OneExpiryTaskKeepsTheDisplayLiveAndFallsBackAfterTimecodesStop) {
  auto& loop = *calls.executor;
  for (int i = 0; i < 6; ++i) {
    // The display object is a temporary made for each message, so the expiry task can't live in
    // it; it is kept in the model's main state.
    PlayerTimecodeDisplay(*model->model()).handleTimecode("01:00:00:0" + std::to_string(i));
    if (i == 0) ASSERT_TRUE(model->mainState().timecodeExpiryTask.has_value());
    const auto task = *model->mainState().timecodeExpiryTask;
    // Six steps of 500 ms make 3 s, longer than a single timecode stays valid. The task must still
    // be waiting after each step, because each new timecode moves the expiry on.
    loop.advance(std::chrono::milliseconds(500));
    EXPECT_FALSE(task.isDone());
  }
  EXPECT_EQ(model->published().currentTimecodeDisplay.value(), "01:00:00:05");
  loop.advance(std::chrono::milliseconds(1100));  // 1.6 s after the last: the next check sees it
  // The fallback happens at the task's next check and not at the moment of expiry, so the clock
  // goes on to 500 + 1100 + 900 = 2500 ms after the last timecode before the display is read.
  loop.advance(std::chrono::milliseconds(900));
  EXPECT_EQ(model->published().currentTimecodeDisplay.value(), kTimecodePlaceholder);
  // The finished task also clears its slot, so a task in the slot means that one is still waiting.
  EXPECT_FALSE(model->mainState().timecodeExpiryTask.has_value());
}

TEST_F(EventHandlerTest, PermissionChangesReachCanPublishEditorialData) {
  joinRoom();
  int changes = 0;
  auto subscription = model->objectWillChange().subscribe([&] { ++changes; });
  model->session().refreshDataPublishPermission(room, attempt);
  EXPECT_TRUE(model->published().canPublishEditorialData.value());
  // The first refresh may itself have published a change, so the count starts again here.
  changes = 0;
  model->session().refreshDataPublishPermission(room, attempt);  // unchanged flag: nothing published
  EXPECT_EQ(changes, 0);

  // The right is withdrawn at the service, and the loop has to deliver it to the room before a
  // refresh can see it. The model's value then stays true until a refresh for the active attempt
  // reads the room.
  platform::room::ParticipantPermissions permissions;
  permissions.canPublishData = false;
  calls.service->setPermissions(test::CallRoomFixture::kCallRoom, "viewer", permissions);
  calls.runCallAll();
  model->session().refreshDataPublishPermission(room, platform::Uuid::generate());  // another join's
  EXPECT_TRUE(model->published().canPublishEditorialData.value());
  model->session().refreshDataPublishPermission(room, attempt);
  EXPECT_FALSE(model->published().canPublishEditorialData.value());
}

// A role is believed just when the participant could not have written it itself. The rows also
// cover a requester who is not in the room, and "Admin" with a capital, which counts the same as
// "admin".
TEST_F(EventHandlerTest, MuteRequestsAreHonouredOnlyFromTheRoomsOwnersAndAdmins) {
  joinRoom();
  addParticipant("owner-1", "owner");
  addParticipant("admin-1", "admin");
  addParticipant("admin-2", "Admin");
  addParticipant("viewer-1", "viewer");
  addParticipant("self-made", "owner", /*canUpdateMetadata=*/true);  // could have written its own role
  struct Case {
    std::string requester;
    bool honoured;
  };
  const Case cases[] = {{"viewer-1", false}, {"self-made", false}, {"stranger", false},
                        {"owner-1", true},   {"admin-1", true},    {"admin-2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requester);
    // An honoured request leaves the microphone off and a name recorded, so both are set back
    // before each row.
    micOn();
    model->published().lastMuteRequestBy.set(std::nullopt);
    mute(c.requester, attempt);
    // A refused request leaves the microphone on in all three places, so each of them is the
    // opposite of honoured.
    EXPECT_EQ(model->published().isMicOn.value(), !c.honoured);
    EXPECT_EQ(model->conferenceManager().isMicrophonePublished.value(), !c.honoured);
    EXPECT_EQ(roomMicOn(), !c.honoured);
    EXPECT_EQ(model->published().lastMuteRequestBy.value(),
              c.honoured ? std::optional(c.requester + " name") : std::nullopt);
  }
}

TEST_F(EventHandlerTest, MuteRequestWhileTheMicrophoneIsOffOnlyRecordsTheRequester) {
  joinRoom();
  addParticipant("owner-1", "owner");
  int changes = 0;
  auto subscription = model->objectWillChange().subscribe([&] { ++changes; });
  mute("owner-1", attempt);
  EXPECT_EQ(model->published().lastMuteRequestBy.value(), "owner-1 name");
  // Exactly one change: the requester's name. Publishing the microphone's unchanged off state
  // again would make it two.
  EXPECT_EQ(changes, 1);
}

// The requester is an owner and the microphone is on, so nothing but the stale attempt, and then
// the wrong generation, can be the reason for ignoring these requests.
TEST_F(EventHandlerTest, MuteRequestOfAnEarlierJoinOrPipelineIsIgnored) {
  joinRoom();
  addParticipant("owner-1", "owner");
  micOn();
  mute("owner-1", platform::Uuid::generate());
  model->call().handleRemoteMuteRequest("owner-1", "owner-1 name", room, generation + 1, attempt);
  calls.runCallAll();
  EXPECT_TRUE(model->published().isMicOn.value());
  EXPECT_EQ(model->published().lastMuteRequestBy.value(), std::nullopt);
}

TEST_F(EventHandlerTest, MuteRequestPacketsFromTheRoomReachTheHandlerOnlyFromModerators) {
  joinRoom();
  addParticipant("owner-1", "owner");
  addParticipant("admin-1", "Admin");
  addParticipant("guest-1", "participant");
  auto& control = model->sessionControlService();
  control.attach(room);
  // Forwards with the room, generation and attempt of the fixture, so that a packet takes the
  // whole path from the sender's room to the handler.
  control.onMuteRequest = [this](const std::string& identity, const std::string& name) {
    model->call().handleRemoteMuteRequest(identity, name, room, generation, attempt);
  };
  struct Case {
    std::size_t sender;  // index into `others`
    bool honoured;
  };
  // The index follows the order of the addParticipant calls: 0 is the owner, 1 the admin and 2 the
  // guest. The refused guest comes first.
  for (const Case c : {Case{2, false}, Case{0, true}, Case{1, true}}) {
    const auto& sender = others[c.sender];
    SCOPED_TRACE(*sender->localParticipant()->identity());
    micOn();
    model->published().lastMuteRequestBy.set(std::nullopt);
    const auto packet = conference::encodeEditorialMuteRequest("viewer");
    // Encoding can fail, and the packet is dereferenced in the next statement, so the test stops
    // here if there is none.
    ASSERT_TRUE(packet);
    sender->localParticipant()->publishData(*packet,
                                            {.topic = std::string(conference::kEditorialControlTopic),
                                             .reliable = true,
                                             .destinationIdentities = {"viewer"}},
                                            [](platform::room::RoomResult<void>) {});
    calls.runCallAll();
    EXPECT_EQ(model->published().isMicOn.value(), !c.honoured);
    EXPECT_EQ(roomMicOn(), !c.honoured);
    EXPECT_EQ(model->published().lastMuteRequestBy.value().has_value(), c.honoured);
  }
  // The handler captures the fixture, so it is removed before the service lets go of the room.
  control.onMuteRequest = {};
  control.detach();
}

TEST_F(EventHandlerTest, ATilesMuteButtonAsksThroughSessionControlOnlyForAModerator) {
  joinRoom();
  addParticipant("guest-1", "participant");
  // Sits in the guest's room and keeps the payloads that arrive on the control topic. The test can
  // thus tell what was really sent and not just what the viewer's side intended.
  struct Recorder final : platform::room::RoomDelegate {
    void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>&,
                            std::span<const std::uint8_t> payload, const std::string& topic) override {
      if (topic == conference::kEditorialControlTopic) packets.emplace_back(payload.begin(), payload.end());
    }
    std::vector<std::vector<std::uint8_t>> packets;
  };
  const auto recorder = std::make_shared<Recorder>();
  others[0]->addDelegate(recorder);
  model->sessionControlService().attach(room);
  const PlayerIntents intents{model->model(), std::make_shared<PlayerEditRecord>(), {}};

  intents.requestMute("guest-1");  // the viewer has no role
  calls.runCallAll();
  EXPECT_TRUE(recorder->packets.empty());
  // The service grants the role during the session, and the loop carries it to the viewer's room.
  // The button's next press has to see it without a new join.
  calls.service->setAttributes(test::CallRoomFixture::kCallRoom, "viewer", {{"qel.role", "owner"}});
  calls.runCallAll();
  intents.requestMute("guest-1");
  calls.runCallAll();
  // Exactly one packet shows that the earlier press without a role was dropped and not held back
  // until the role came.
  ASSERT_EQ(recorder->packets.size(), 1u);
  EXPECT_EQ(recorder->packets[0], *conference::encodeEditorialMuteRequest("guest-1"));
  model->sessionControlService().detach();
}

TEST_F(EventHandlerTest, ConferencingStartsOnlyWhenOfferedAndNotYetOn) {
  model->published().isConferencingAvailable.set(true);
  // Being offered is not enough: without a room in the session's state the call must stay off.
  model->call().enableConferencingIfAvailable();  // no room
  EXPECT_FALSE(model->published().isConferencingEnabled.value());
  joinRoom();
  model->call().enableConferencingIfAvailable();
  EXPECT_TRUE(model->published().isConferencingEnabled.value());
  EXPECT_TRUE(model->conferenceManager().isEnabled.value());

  int changes = 0;
  auto subscription = model->objectWillChange().subscribe([&] { ++changes; });
  // A repeated start must publish nothing, or observers would be told of a change that did not
  // happen.
  model->call().enableConferencingIfAvailable();  // already on
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace qel::app
