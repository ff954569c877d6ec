// Joining, leaving, reconnecting and losing a room.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/runtime/task.hpp"
#include "room_test_fixture.hpp"

namespace qel::platform::room {
namespace {

using Lines = std::vector<std::string>;

// GoogleTest applies one instantiation to the whole RoomTest suite, so TEST_P cases of the same
// fixture in other files linked into this program run once per backend too. Repeating the line in
// another file would register them twice.
INSTANTIATE_TEST_SUITE_P(Backends, RoomTest, ::testing::Values(Backend::loopback, Backend::network), backendName);

// The second client is built with makeClient() and an explicit connect, not with join(), so that
// its recorder still holds the connect events when they are checked.
TEST_P(RoomTest, ConnectReportsTheRoomAndItsParticipantsThenDisconnectLeavesIt) {
  auto first = join("first");
  const auto token = grant("second", {}, {{"qel.role", "player"}});
  auto second = makeClient("second");
  // The completion is handed on with std::move because await() passes in the callback it waits on;
  // the test goes on once that callback has run.
  ASSERT_TRUE(await<void>([&](auto done) { second.room->connect(url(), token, {false, 3}, std::move(done)); }));

  // Taking the events also empties the recorder, which is why the list checked after the
  // disconnect begins with "state disconnecting" and does not repeat these three.
  EXPECT_EQ(second.events->take(), (Lines{"state connecting", "state connected", "connected"}));
  EXPECT_EQ(second.room->connectionState(), ConnectionState::connected);
  EXPECT_EQ(second.room->name(), "review");
  EXPECT_TRUE(second.room->sid().value_or("").starts_with("RM_"));
  EXPECT_EQ(second.room->metadata(), "first metadata");
  const auto local = second.room->localParticipant();
  EXPECT_TRUE(local->sid().value_or("").starts_with("PA_"));
  EXPECT_EQ(local->identity(), "second");
  EXPECT_EQ(local->name(), "second name");
  EXPECT_EQ(local->attribute("qel.role"), "player");
  ASSERT_EQ(second.room->remoteParticipants().size(), 1u);
  // Looking a participant up by identity must give the same object as the list does, not an equal
  // copy; an unknown identity gives null.
  EXPECT_EQ(second.room->remoteParticipant("first"), second.room->remoteParticipants()[0]);
  EXPECT_EQ(second.room->remoteParticipant("nobody"), nullptr);
  EXPECT_EQ(first.events->take(), (Lines{"joined second"}));
  const auto seenByFirst = first.room->remoteParticipant("second");
  ASSERT_NE(seenByFirst, nullptr);
  // Both sides must agree on the SID: the one the service gave to second is the one first sees for
  // it.
  EXPECT_EQ(seenByFirst->sid(), local->sid());

  ASSERT_TRUE(await<void>([&](auto done) { second.room->disconnect(std::move(done)); }));
  EXPECT_EQ(second.events->take(), (Lines{"state disconnecting", "state disconnected", "disconnected"}));
  // Leaving also empties the room's own view, although first is still in the room on the service.
  EXPECT_TRUE(second.room->remoteParticipants().empty());
  EXPECT_EQ(first.events->take(), (Lines{"left second"}));
  EXPECT_EQ(service->identities(kRoom), (Lines{"first"}));
  // The same room object can join again; a disconnected room disconnects at once.
  ASSERT_TRUE(await<void>([&](auto done) { second.room->disconnect(std::move(done)); }));
  // The token was already used for the first connect, so this also relies on a grant staying
  // usable after its client has left.
  ASSERT_TRUE(await<void>([&](auto done) { second.room->connect(url(), token, {}, std::move(done)); }));
}

TEST_P(RoomTest, ConnectFailuresLeaveTheRoomDisconnected) {
  // A grant may name a room that was never created. Registering it succeeds, and the mistake
  // surfaces as unknownRoom when a client connects with it.
  service->registerGrant("token-elsewhere", {"no such room", "someone", {}, {}, {}});
  const auto token = grant("viewer");
  struct Case {
    const char* token;
    RoomErrorCode code;
  };
  // The first token was never registered, so the lookup of the grant fails; the second has a
  // grant, but its room does not exist. The two must stay distinguishable by code.
  for (const auto& c :
       {Case{"no such token", RoomErrorCode::unknownToken}, Case{"token-elsewhere", RoomErrorCode::unknownRoom}}) {
    // A new client for each case keeps the event lists apart, so each starts at "state
    // connecting".
    auto client = makeClient("viewer");
    const auto result = await<void>([&](auto done) { client.room->connect(url(), c.token, {}, std::move(done)); });
    ASSERT_FALSE(result) << c.token;
    EXPECT_EQ(result.error().code(), c.code) << c.token;
    EXPECT_EQ(std::string(result.error().what()).find(c.token), std::string::npos) << "tokens stay out of messages";
    EXPECT_EQ(client.room->connectionState(), ConnectionState::disconnected);
    // A connect that fails reports the return to disconnected as a state change, with no
    // "disconnected" event, since the room was never connected.
    EXPECT_EQ(client.events->take(), (Lines{"state connecting", "state disconnected"}));
  }
  // A connect on a room that is already connected is refused without touching the session: the
  // error goes to the new call's completion and the state stays connected.
  auto client = join("twice");
  const auto again = await<void>([&](auto done) { client.room->connect(url(), token, {}, std::move(done)); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), RoomErrorCode::alreadyConnected);
  EXPECT_EQ(client.room->connectionState(), ConnectionState::connected);
}

// A connection whose answer to a connect comes late, after events the
// service sent behind it, as can happen when the service runs on another
// thread.
class SlowAnswerConnection final : public RoomConnection {
 public:
  // The wrapper owns the inner connection but merely refers to the strand, so the strand must
  // outlive it.
  SlowAnswerConnection(std::unique_ptr<RoomConnection> inner, RunLoop& strand)
      : inner_(std::move(inner)), strand_(strand) {}
  // The sink goes to the inner connection undelayed. Since just the connect answer is held back,
  // events sent after the join can overtake it.
  void setEventSink(RoomEventSink sink) override { inner_->setEventSink(std::move(sink)); }
  void connect(const std::string& url, const std::string& token, const ConnectOptions& options,
               RoomCompletion<RoomSnapshot> done) override {
    // The completion is moved along, first into this callback and then into the timer, so both
    // lambdas must be mutable. The timer captures the completion and the result but not this, so
    // it doesn't touch the wrapper when it fires. Errors are delayed in the same way as snapshots.
    inner_->connect(url, token, options, [this, done = std::move(done)](RoomResult<RoomSnapshot> r) mutable {
      strand_.after(std::chrono::milliseconds(10),
                    [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    });
  }
  void disconnect(RoomCompletion<void> done) override { inner_->disconnect(std::move(done)); }
  void publishData(OutgoingData data, RoomCompletion<void> done) override {
    inner_->publishData(std::move(data), std::move(done));
  }
  void setTrackEnabled(TrackSource source, bool enabled, RoomCompletion<std::optional<TrackInfo>> done) override {
    inner_->setTrackEnabled(source, enabled, std::move(done));
  }
  void updateLocalParticipant(std::optional<std::string> name, std::optional<ParticipantAttributes> attributes,
                              RoomCompletion<void> done) override {
    inner_->updateLocalParticipant(std::move(name), std::move(attributes), std::move(done));
  }
  void setSubscribed(const std::string& trackSid, bool subscribed, RoomCompletion<void> done) override {
    inner_->setSubscribed(trackSid, subscribed, std::move(done));
  }
  void setVolume(const std::string& trackSid, double volume) override { inner_->setVolume(trackSid, volume); }
  std::size_t maximumDataPayloadBytes() const override { return inner_->maximumDataPayloadBytes(); }

 private:
  std::unique_ptr<RoomConnection> inner_;
  RunLoop& strand_;
};

// Puts a SlowAnswerConnection around each connection the inner link makes, so a Room can be
// created on it without knowing about the delay. The inner link is borrowed and must outlive this
// one.
class SlowAnswerLink final : public RoomLink {
 public:
  explicit SlowAnswerLink(RoomLink& inner) : inner_(inner) {}
  std::unique_ptr<RoomConnection> makeConnection(RunLoop& strand) override {
    // The same strand serves the inner connection and the delay, so the late answer runs where the
    // room expects its callbacks.
    return std::make_unique<SlowAnswerConnection>(inner_.makeConnection(strand), strand);
  }

 private:
  RoomLink& inner_;
};

TEST_F(LoopbackRoomTest, EventsThatOvertakeTheConnectAnswerAreAppliedAfterIt) {
  auto host = join("host", withMetadataRight());
  // Declared before the room, so it is destroyed after it; the room was created on a reference to
  // this link.
  SlowAnswerLink slow(link());
  const auto token = grant("slow");
  // Running the room on the test's executor puts the 10 ms delay on virtual time: it passes when
  // the test calls advance(), not while it settles.
  auto room = Room::create(slow, &executor);
  auto events = std::make_shared<test_support::RoomEventRecorder>();
  room->addDelegate(events);
  std::optional<RoomResult<void>> connected;
  room->connect(url(), token, {}, [&](RoomResult<void> r) { connected = std::move(r); });
  // Lets the join reach the service and the answer reach the wrapper, where it then waits for its
  // timer.
  settle();
  // Joined on the service, not yet answered: the room changes meanwhile.
  ASSERT_FALSE(connected.has_value());
  auto newcomer = join("newcomer");
  ASSERT_TRUE(publish(host, "early", topic("chat")));
  // Moves time exactly to the end of the delay, which releases the answer.
  executor.advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(connected.has_value() && connected->has_value());
  // The snapshot in the answer was made before newcomer joined, so newcomer must appear as an
  // event after "connected". The host was already in the snapshot and gets no "joined" line.
  EXPECT_EQ(events->take(), (Lines{"state connecting", "state connected", "connected", "joined newcomer"}));
  // Data that arrived before the answer is held back too, not lost, and its sender is resolved to
  // the host.
  EXPECT_EQ(events->takeData(), (Lines{"host chat early"}));
  // The host from the snapshot and newcomer from the held-back event.
  EXPECT_EQ(room->remoteParticipants().size(), 2u);
}

TEST_P(RoomTest, DisconnectWhileConnectingCancelsTheConnect) {
  const auto token = grant("viewer");
  auto client = makeClient("viewer");
  std::optional<RoomResult<void>> connected;
  client.room->connect(url(), token, {}, [&](RoomResult<void> r) { connected = std::move(r); });
  // Called without settling in between, so the connect has not completed yet. The connect's own
  // completion must still run, with cancelled, rather than be forgotten.
  client.room->disconnect([](RoomResult<void>) {});
  settle();
  ASSERT_TRUE(connected.has_value());
  ASSERT_FALSE(*connected);
  EXPECT_EQ(connected->error().code(), RoomErrorCode::cancelled);
  EXPECT_EQ(client.room->connectionState(), ConnectionState::disconnected);
  // The client must not stay behind on the service as a participant that nobody controls.
  EXPECT_TRUE(service->identities(kRoom).empty());
}

TEST_P(RoomTest, AnInterruptedClientMissesNothingOfTheRoomWhenItResumes) {
  auto host = join("host", withMetadataRight());
  auto viewer = join("viewer");
  service->interruptClient(kRoom, "viewer");
  settle();
  // An interruption isn't a disconnect: the room waits in reconnecting and keeps its participants.
  EXPECT_EQ(viewer.room->connectionState(), ConnectionState::reconnecting);
  EXPECT_EQ(viewer.events->take(), (Lines{"state reconnecting", "reconnecting"}));

  // While it is away: someone joins, the host changes its attributes, the
  // room's metadata changes and a message goes out.
  auto late = join("late");
  ASSERT_TRUE(await<void>([&](auto done) {
    host.room->localParticipant()->setAttributes({{"qel.role", "streamer"}}, std::move(done));
  }));
  service->setRoomMetadata(kRoom, "second metadata");
  ASSERT_TRUE(publish(host, "while away", topic("chat")));
  // Taken while the viewer is away, so it holds the objects from before the interruption. Its
  // first entry is compared with the host after the resume.
  const auto lateParticipant = viewer.room->remoteParticipants();
  // Nothing of what happened in the meantime may show before the resume.
  EXPECT_TRUE(viewer.events->take().empty());

  service->resumeClient(kRoom, "viewer");
  settle();
  // The changes come as a difference against the old state, not as a replay: late joined first,
  // yet it is listed after the metadata and the attributes. They are all reported before "state
  // connected", so a delegate that acts on "reconnected" already sees the current room.
  EXPECT_EQ(viewer.events->take(), (Lines{"metadata second metadata", "attributes host qel.role=streamer",
                                          "joined late", "state connected", "reconnected"}));
  EXPECT_TRUE(viewer.events->takeData().empty()) << "nothing is kept for a receiver that is away";
  EXPECT_EQ(viewer.room->remoteParticipants().size(), 2u);
  // The host stayed: the same object.
  EXPECT_EQ(viewer.room->remoteParticipant("host"), lateParticipant[0]);
  ASSERT_TRUE(publish(host, "after", topic("chat")));
  EXPECT_EQ(viewer.events->takeData(), (Lines{"host chat after"}));
}

TEST_P(RoomTest, AResumeThatFailsOrIsNotAllowedEndsInConnectionLost) {
  auto stays = join("stays");
  // The first pass allows no attempts, though the service would accept a resume; the second allows
  // three, but the service refuses. Both must end with the same events.
  for (const bool allowedAttempts : {false, true}) {
    const std::string identity = allowedAttempts ? "tries" : "never";
    auto client = join(identity, {}, {}, {false, allowedAttempts ? 3 : 0});
    service->interruptClient(kRoom, identity);
    // The negation pairs the cases: "never" gets resumes=true with 0 attempts, so its loss comes
    // from the client's own limit, and "tries" gets resumes=false with 3 attempts, so its loss
    // comes from the service.
    service->resumeClient(kRoom, identity, /*resumes=*/!allowedAttempts);
    settle();
    EXPECT_EQ(client.events->take(),
              (Lines{"state reconnecting", "reconnecting", "state disconnected", "disconnected connection lost"}));
    EXPECT_EQ(client.room->connectionState(), ConnectionState::disconnected);
    // The others see an ordinary leave; how the connection was lost isn't told to them.
    EXPECT_EQ(stays.events->take(), (Lines{"left " + identity}));
  }
}

TEST_P(RoomTest, ARejoinGivesANewSidAndANewParticipantObject) {
  auto viewer = join("viewer");
  auto player = join("player");
  // Keeping this pointer also keeps the old object alive, so the new participant can't be given
  // the same address by chance and the comparison below means something.
  const auto before = viewer.room->remoteParticipant("player");
  const auto oldSid = player.room->localParticipant()->sid();
  const auto localBefore = player.room->localParticipant();

  service->rejoinClient(kRoom, "player");
  settle();
  // To the others a rejoin is a leave followed by a join, unlike a resume, which keeps the
  // participant object.
  EXPECT_EQ(viewer.events->take(), (Lines{"left player", "joined player"}));
  const auto after = viewer.room->remoteParticipant("player");
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_NE(after->sid(), oldSid);
  EXPECT_EQ(player.room->localParticipant(), localBefore) << "the local participant keeps its address";
  // The local object stays but its SID is replaced, so code that stored the SID has to read it
  // again.
  EXPECT_EQ(player.room->localParticipant()->sid(), after->sid());
  // For the player itself a rejoin looks the same as a resume; the changed SID is what tells them
  // apart.
  EXPECT_EQ(player.events->take(), (Lines{"state reconnecting", "reconnecting", "state connected", "reconnected"}));
}

TEST_P(RoomTest, TheLocalSidMayArriveAfterTheConnect) {
  const auto token = grant("late-sid");
  // Must come before the connect, as it is the answer to this token's connect that then lacks the
  // SID.
  service->withholdLocalSid(token);
  auto client = makeClient("late-sid");
  ASSERT_TRUE(await<void>([&](auto done) { client.room->connect(url(), token, {}, std::move(done)); }));
  // A SID that is not known yet is an absent value, not an empty string, and the connect succeeds
  // without it.
  EXPECT_EQ(client.room->localParticipant()->sid(), std::nullopt);
  // Drops the connect events, so that the next list shows what the SID's arrival alone reports.
  client.events->take();

  service->assignLocalSid(kRoom, "late-sid");
  settle();
  EXPECT_TRUE(client.room->localParticipant()->sid().value_or("").starts_with("PA_"));
  EXPECT_EQ(client.events->take(), (Lines{"local sid"}));
}

TEST_P(RoomTest, TheServiceCanRemoveAClientOrEndTheRoom) {
  auto first = join("first");
  auto second = join("second");
  auto third = join("third");
  service->removeClient(kRoom, "first");
  // Over the network the service tells the others on its own thread, which a
  // loaded machine may run after a quiet spell: wait for what is told.
  settleUntil([&] { return first.events->size() >= 2 && second.events->size() >= 1; });
  // The wait above ends as soon as enough events are there; settling once more gives a surplus
  // event the chance to show up in the exact comparisons.
  settle();
  EXPECT_EQ(first.events->take(), (Lines{"state disconnected", "disconnected removed"}));
  EXPECT_EQ(second.events->take(), (Lines{"left first"}));

  // A second connection with the same identity takes over.
  auto again = join("second");
  EXPECT_EQ(second.room->connectionState(), ConnectionState::disconnected);
  // The first client was removed and the older "second" was replaced, so third sees one
  // participant, not two.
  EXPECT_EQ(third.room->remoteParticipants().size(), 1u);

  service->endRoom(kRoom);
  settleUntil([&] {
    return again.room->connectionState() == ConnectionState::disconnected &&
           third.room->connectionState() == ConnectionState::disconnected;
  });
  settle();
  for (const auto* client : {&again, &third}) {
    EXPECT_EQ(client->room->connectionState(), ConnectionState::disconnected);
  }
}

TEST_F(LoopbackRoomTest, ARoomDroppedWithoutADisconnectLeavesAndCancelsWhatIsPending) {
  auto stays = join("stays");
  auto dropped = join("dropped");
  // Holds the publish for a second of virtual time, so it is certain to be pending when the room
  // goes away.
  service->delayNextPublishes(kRoom, "dropped", 1, std::chrono::seconds(1));
  std::optional<RoomResult<void>> pending;
  dropped.room->localParticipant()->publishData(bytes("held"), topic("chat"),
                                                [&](RoomResult<void> r) { pending = std::move(r); });
  settle();
  // Watches the room without owning it. Once the client's pointer is reset, the room must be gone
  // at once, with no need to run the executor first.
  const std::weak_ptr<Room> weak = dropped.room;
  dropped.room.reset();
  EXPECT_TRUE(weak.expired()) << "delegates and pending work do not keep a room alive";

  // Goes well past the one-second hold: the completion has then run with cancelled, and the held
  // message must still not reach stays.
  executor.advance(std::chrono::seconds(2));
  ASSERT_TRUE(pending.has_value());
  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().code(), RoomErrorCode::cancelled);
  EXPECT_EQ(stays.events->take(), (Lines{"left dropped"}));
  EXPECT_TRUE(stays.events->takeData().empty());
}

TEST_F(LoopbackRoomTest, OperationsCanBeAwaitedFromACoroutine) {
  auto listener = join("listener");
  const auto token = grant("speaker");
  auto room = Room::create(link(), &executor);
  std::optional<RoomErrorCode> refused;
  // Arguments made before the coroutine: GCC 12 cannot build array or brace
  // initialisers inside a coroutine lambda.
  const std::string url = RoomFixture::url();
  const auto payload = bytes("hello");
  const auto chat = topic("chat");
  const ParticipantAttributes role{{"qel.role", "streamer"}};
  // The lambda captures by reference, so the locals above must outlive the coroutine; task.join()
  // below makes sure that it has ended before they go.
  auto task = spawn(executor, [&]() -> asio::awaitable<void> {
    co_await room->connect(url, token, ConnectOptions());
    co_await room->localParticipant()->publishData(payload, chat);
    // In the awaited form a failure is thrown as RoomError instead of handed over as a result.
    // Catching it here lets the coroutine go on to its disconnect.
    try {
      co_await room->localParticipant()->setAttributes(role);
    } catch (const RoomError& error) {
      refused = error.code();
    }
    co_await room->disconnect();
  });
  task.join();
  ASSERT_TRUE(task.result().has_value());
  // The speaker's grant has no right to update metadata, so setting the role is refused although
  // connecting and publishing were allowed.
  EXPECT_EQ(refused, RoomErrorCode::notPermitted);
  EXPECT_EQ(listener.events->takeData(), (Lines{"speaker chat hello"}));
  EXPECT_EQ(room->connectionState(), ConnectionState::disconnected);
}

}  // namespace
}  // namespace qel::platform::room
