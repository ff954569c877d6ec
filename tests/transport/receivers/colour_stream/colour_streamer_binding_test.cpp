/*
 * Checks which streamer a colour receiver binds to, and whose signalling it lets in, against a
 * loopback room on virtual time. A change in the room reaches the StreamerBinder as the viewer's
 * delegate; its task on the loop calls the owner's bindStreamer(), and the binding then chooses a
 * candidate and calls its hooks. The owner writes each of those hook calls down as a short string.
 * The routing gate is shared between binding and test: it can forbid a rebind, and a rebind can
 * reset it. A test therefore changes the room, lets the loop run, and compares take() and the gate
 * with what it expects.
 */
#include "transport/receivers/colour_stream/colour_streamer_binding.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/receivers/colour_stream/streamer_binder.hpp"

namespace qel::transport {
namespace colour_streamer_binding_test {

using platform::room::ParticipantAttributes;
using platform::room::Room;
using Calls = std::vector<std::string>;

constexpr const char* kRoom = "colour";

// The receiver's side of the binding: every hook is written down.
class Owner final : public StreamerBindingOwner {
 public:
  // The hooks capture this and the binding works on the gate member, so an Owner has to stay where
  // it was built; the tests create it in place with make_shared.
  explicit Owner(std::weak_ptr<Room> room)
      : binding(std::move(room), gate,
                {.terminalReported = [this] { return terminal; },
                 .resetP2PWindow = [this] { calls.push_back("window"); },
                 .resetDirectRedial = [this] { calls.push_back("redial"); },
                 .bindStreamerPeer =
                     [this](const std::string& identity, bool forceReset) {
                       // The suffix appears only for a forced reset, which keeps a new session of
                       // the same streamer distinct from a plain bind.
                       calls.push_back("bind " + identity + (forceReset ? " reset" : ""));
                     },
                 .releaseSignalingPeer = [this] { calls.push_back("release"); }}) {}
  void bindStreamer(const std::shared_ptr<Room>& room) override { binding.bindStreamer(room); }
  Calls take() { return std::exchange(calls, {}); }

  // Declared before binding, whose constructor is handed it.
  ColourReceiverRoutingGate gate{true};
  Calls calls;
  // Read afresh at each hook call, so a test can set it after construction.
  bool terminal = false;
  ColourStreamerBinding binding;
};

class ColourStreamerBindingTest : public ::testing::Test {
 protected:
  // The viewer must exist before the Owner that refers to it, and the Owner before the binder. The
  // binder becomes a delegate last, after the viewer's own join has run its course.
  ColourStreamerBindingTest() {
    service->createRoom(kRoom);
    viewer = join("viewer", {{"qel.role", "player"}});
    owner = std::make_shared<Owner>(viewer);
    binder = std::make_shared<StreamerBinder>(owner, loop);
    viewer->addDelegate(binder);
  }
  // Does not touch owner, which one test has already released by the time this runs.
  ~ColourStreamerBindingTest() override {
    viewer->removeDelegate(binder.get());
    for (auto& room : rooms) room->disconnect([](platform::room::RoomResult<void>) {});
    loop.runUntilIdle();
  }

  // With canUpdateMetadata set, a participant could have written its own attributes, so its role
  // is no proof that the service made it a streamer.
  std::shared_ptr<Room> join(const std::string& identity, ParticipantAttributes attributes,
                             bool canUpdateMetadata = false) {
    const std::string token = "token-" + identity;
    service->registerGrant(token, {.room = kRoom,
                                   .identity = identity,
                                   .name = {},
                                   .attributes = std::move(attributes),
                                   .permissions = {.canUpdateMetadata = canUpdateMetadata}});
    auto room = Room::create(link, &loop);
    room->connect(platform::room::LoopbackRoom::kUrl, token, {}, [](platform::room::RoomResult<void>) {});
    loop.runUntilIdle();
    rooms.push_back(room);
    return room;
  }
  std::shared_ptr<Room> joinStreamer(const std::string& identity) { return join(identity, {{"qel.role", "streamer"}}); }
  void leave(const std::shared_ptr<Room>& room) {
    room->disconnect([](platform::room::RoomResult<void>) {});
    loop.runUntilIdle();
  }
  // Not a pure query: asking about a streamer that is not yet bound can bind it and so add to the
  // owner's calls.
  bool admits(const std::string& identity) {
    return owner->binding.shouldAdmitSignaling(*viewer, viewer->remoteParticipant(identity));
  }
  // Looks up the session id of whoever is in the room under this identity, bound or not; empty if
  // nobody is there or no id is known.
  std::string boundSid(const std::string& identity) {
    const auto participant = viewer->remoteParticipant(identity);
    return participant ? participant->sid().value_or("") : "";
  }
  // The route is made direct first, then a frame is noted. The default time point is enough,
  // because the tests check only whether a time is present.
  void onDirectWithVideo() {
    owner->gate.promoteToDirectIfAwaiting();
    owner->gate.noteUsableDirectVideo(ColourReceiverRoutingGate::TimePoint{});
  }

  platform::ManualExecutor loop;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::vector<std::shared_ptr<Room>> rooms;
  std::shared_ptr<Room> viewer;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<StreamerBinder> binder;
};

// Joining order must not matter: "streamer-b" comes first, but "streamer-a" sorts before it and
// takes its place. The first bind has no "window" entry because nobody was bound before; the
// replacement has one.
TEST_F(ColourStreamerBindingTest, TheFirstServiceSetStreamerByIdentityIsBoundAndOnlyItsSignallingAdmitted) {
  joinStreamer("streamer-b");
  join("streamer-a", {{"qel.role", "StReAmEr"}});           // any letter case
  join("aaa-self-made", {{"qel.role", "streamer"}}, true);  // could have written its own role
  join("player", {{"qel.role", "player"}});

  const auto candidates = streamerCandidates(*viewer);
  // "aaa-self-made" would sort first if its role counted, and "player" has another role, so two
  // candidates are left.
  ASSERT_EQ(candidates.size(), 2U);
  EXPECT_EQ(candidates[0], (StreamerCandidate{"streamer-a", boundSid("streamer-a")}));
  EXPECT_EQ(candidates[1].identity, "streamer-b");

  // "streamer-b" was bound when it came; "streamer-a" replaced it.
  EXPECT_EQ(owner->take(), (Calls{"redial", "bind streamer-b", "window", "redial", "bind streamer-a"}));
  EXPECT_EQ(owner->binding.boundStreamer(), candidates[0]);
  owner->bindStreamer(viewer);  // as start() does: the same choice changes nothing
  EXPECT_EQ(owner->take(), Calls{});
  EXPECT_TRUE(admits("streamer-a"));
  // "streamer-b" is a valid candidate and is still refused, since just one streamer is bound at a
  // time.
  for (const auto* refused : {"streamer-b", "aaa-self-made", "player"}) EXPECT_FALSE(admits(refused)) << refused;
  EXPECT_EQ(owner->take(), Calls{});
  // Another room's participant, or none, is never admitted.
  EXPECT_FALSE(owner->binding.shouldAdmitSignaling(*rooms.back(), viewer->remoteParticipant("streamer-a")));
  EXPECT_FALSE(owner->binding.shouldAdmitSignaling(*viewer, nullptr));
}

// With the binder removed, the admission check is the only thing left that can bind. It binds the
// newcomer first and then admits it, so early signalling is not lost.
TEST_F(ColourStreamerBindingTest, SignallingFromAnUnboundStreamerBindsItFirst) {
  viewer->removeDelegate(binder.get());  // its message comes before the binder's task
  joinStreamer("streamer");
  EXPECT_EQ(owner->take(), Calls{});
  EXPECT_TRUE(admits("streamer"));
  EXPECT_EQ(owner->take(), (Calls{"redial", "bind streamer"}));
}

TEST_F(ColourStreamerBindingTest, TheStreamerLeavesAndReturns) {
  auto streamer = joinStreamer("streamer");
  EXPECT_EQ(owner->take(), (Calls{"redial", "bind streamer"}));  // the binder's task
  onDirectWithVideo();

  leave(streamer);
  // No candidate is left, so the peer is released and nobody new is bound.
  EXPECT_EQ(owner->take(), (Calls{"window", "redial", "release"}));
  EXPECT_FALSE(owner->binding.boundStreamer());
  // Vanished from a working direct session: the route is left to the
  // direct path's own failure.
  EXPECT_EQ(owner->gate.route(), ColourReceiverRoute::direct);
  // The time of the last direct frame survives as well, unlike when the same streamer returns in a
  // new session.
  EXPECT_TRUE(owner->gate.snapshot().lastUsableDirectVideo.has_value());

  joinStreamer("streamer");
  EXPECT_EQ(owner->take(), (Calls{"redial", "bind streamer"}));  // nobody was bound: no reset
}

// The identity stays the same and only the session id changes, so the choice is compared by both.
// The old peer belongs to a session that is gone, hence the forced reset, and the gate goes back
// to waiting for P2P with its last video time cleared.
TEST_F(ColourStreamerBindingTest, ANewSessionOfTheBoundStreamerIsBoundWithAReset) {
  joinStreamer("streamer");
  owner->take();
  onDirectWithVideo();
  service->rejoinClient(kRoom, "streamer");
  loop.runUntilIdle();
  EXPECT_EQ(owner->take(), (Calls{"window", "redial", "bind streamer reset"}));
  EXPECT_EQ(owner->binding.boundStreamer()->sid, boundSid("streamer"));
  const auto gate = owner->gate.snapshot();
  EXPECT_EQ(gate.route, ColourReceiverRoute::awaitingP2P);
  EXPECT_FALSE(gate.lastUsableDirectVideo.has_value());
}

TEST_F(ColourStreamerBindingTest, AttributeAndPermissionUpdatesRebindOnlyWhenTheChoiceChanges) {
  joinStreamer("streamer");
  owner->take();
  // The role and the session are unchanged, so the extra attribute does not alter the choice and
  // no hook is called.
  service->setAttributes(kRoom, "streamer", {{"qel.role", "streamer"}, {"qel.note", "hello"}});
  loop.runUntilIdle();
  EXPECT_EQ(owner->take(), Calls{});

  // The service lets it edit its attributes: its role no longer counts.
  service->setPermissions(kRoom, "streamer", {.canUpdateMetadata = true});
  loop.runUntilIdle();
  // Losing its standing as a candidate has the same effect as leaving the room, although the
  // participant is still there.
  EXPECT_EQ(owner->take(), (Calls{"window", "redial", "release"}));
  EXPECT_FALSE(admits("streamer"));
}

TEST_F(ColourStreamerBindingTest, OnTheRelayRouteOrAfterATerminalFailureNothingRebindsOrIsAdmitted) {
  joinStreamer("streamer");
  owner->take();
  // The relay has to be connected before the window expires, for that is what makes the expiry
  // choose the relay route.
  owner->gate.relayDidConnect();
  owner->gate.p2pWindowExpired();
  ASSERT_EQ(owner->gate.route(), ColourReceiverRoute::relay);
  // Either event would cause a rebind while the route was still open: "a-streamer" sorts before
  // "streamer", and the rejoin gives "streamer" a new session.
  joinStreamer("a-streamer");
  service->rejoinClient(kRoom, "streamer");
  loop.runUntilIdle();
  EXPECT_EQ(owner->take(), Calls{});
  EXPECT_EQ(owner->binding.boundStreamer()->identity, "streamer");
  EXPECT_FALSE(admits("streamer"));

  // A second owner with a gate of its own that never left its initial route, so here the terminal
  // flag alone blocks binding and admission.
  auto other = std::make_shared<Owner>(viewer);
  other->terminal = true;
  other->bindStreamer(viewer);
  EXPECT_EQ(other->take(), Calls{});
  EXPECT_FALSE(other->binding.shouldAdmitSignaling(*viewer, viewer->remoteParticipant("a-streamer")));
}

TEST_F(ColourStreamerBindingTest, AReleasedOwnerIsNotCalled) {
  // The fixture holds the only lasting strong reference. If the binder kept one too, the owner
  // would not expire.
  std::weak_ptr<Owner> gone = owner;
  owner.reset();
  joinStreamer("streamer");  // the binder's task finds nobody
  EXPECT_TRUE(gone.expired());
}

}  // namespace colour_streamer_binding_test
}  // namespace qel::transport
