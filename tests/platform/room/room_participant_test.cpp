// Participants' names, attributes, rights, speaking and quality, and the
// room's delegates.
#include <gtest/gtest.h>

#include "room_test_fixture.hpp"

namespace qel::platform::room {
namespace {

using Lines = std::vector<std::string>;

TEST_P(RoomTest, OwnNameAndAttributesNeedTheRightToUpdateMetadata) {
  auto watcher = join("watcher");
  auto plain = join("plain");
  // Starts with two attributes, so that one can be changed and the other removed in a single call.
  auto trusted = join("trusted", withMetadataRight(), {{"colour", "red"}, {"qel.role", "player"}});

  // Without the right, nothing changes anywhere.
  for (const bool attributes : {false, true}) {
    // The first pass tries the name and the second the attributes, as both need the same right.
    const auto refused = await<void>([&](auto done) {
      if (attributes) {
        plain.room->localParticipant()->setAttributes({{"qel.role", "streamer"}}, std::move(done));
      } else {
        plain.room->localParticipant()->setName("new name", std::move(done));
      }
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), RoomErrorCode::notPermitted);
  }
  settle();
  EXPECT_TRUE(watcher.events->take().empty());
  // The refused role is absent, not present with an empty value.
  EXPECT_EQ(watcher.room->remoteParticipant("plain")->attribute("qel.role"), std::nullopt);

  // With it, attributes merge and an empty value removes a key.
  ASSERT_TRUE(await<void>([&](auto done) {
    // The empty "colour" is a request to remove that key; keys that the call leaves out would stay
    // as they are.
    trusted.room->localParticipant()->setAttributes({{"qel.role", "streamer"}, {"colour", ""}}, std::move(done));
  }));
  ASSERT_TRUE(await<void>([&](auto done) { trusted.room->localParticipant()->setName("Trusted", std::move(done)); }));
  // The event names just the changed keys, with a removed one shown as "colour=", and lists them
  // in key order, not in the order of the call.
  EXPECT_EQ(watcher.events->take(), (Lines{"attributes trusted colour= qel.role=streamer", "name trusted Trusted"}));
  // The owner hears of its own change as well, recorded as "me".
  EXPECT_EQ(trusted.events->take(), (Lines{"attributes me colour= qel.role=streamer", "name me Trusted"}));
  const auto seen = watcher.room->remoteParticipant("trusted");
  EXPECT_EQ(seen->attributes(), (ParticipantAttributes{{"qel.role", "streamer"}}));
  // What makes the role untrustworthy travels with it.
  EXPECT_TRUE(seen->permissions().canUpdateMetadata);
  EXPECT_FALSE(watcher.room->remoteParticipant("plain")->permissions().canUpdateMetadata);

  // The bytes C0 AF are an overlong encoding, which UTF-8 forbids. This client has the right to
  // update, so the text itself is what gets refused.
  const auto badText = await<void>([&](auto done) {
    trusted.room->localParticipant()->setAttributes({{"qel.role", "\xC0\xAF"}}, std::move(done));
  });
  ASSERT_FALSE(badText);
  EXPECT_EQ(badText.error().code(), RoomErrorCode::invalidText);
}

TEST_P(RoomTest, TheServiceSetsRolesAndRightsEveryoneSees) {
  auto watcher = join("watcher");
  auto host = join("host");
  // The host joined without the right to update its metadata; changes made by the service don't
  // depend on that right.
  service->setAttributes(kRoom, "host", {{"qel.role", "streamer"}});
  ParticipantPermissions reduced;
  reduced.canPublishData = false;
  service->setPermissions(kRoom, "host", reduced);
  service->setName(kRoom, "host", "The Host");
  settle();
  // Three separate calls give three events, in the order of the calls.
  EXPECT_EQ(watcher.events->take(),
            (Lines{"attributes host qel.role=streamer", "permissions host", "name host The Host"}));
  EXPECT_EQ(host.events->take(), (Lines{"attributes me qel.role=streamer", "permissions me", "name me The Host"}));
  EXPECT_FALSE(host.room->localParticipant()->permissions().canPublishData);
  // The reduced rights take effect on the live connection, without a new join or a new token.
  const auto refused = publish(host, "x", topic("chat"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), RoomErrorCode::notPermitted);
  // Wrong use of the service's own interface throws: here an identity that isn't in the room,
  // below a text that is not UTF-8 and an empty identity.
  EXPECT_THROW(service->setAttributes(kRoom, "nobody", {}), std::invalid_argument);
  EXPECT_THROW(service->registerGrant("t", {kRoom, "x", "\xFF", {}, {}}), std::invalid_argument);
  EXPECT_THROW(service->registerGrant("t", {kRoom, "", {}, {}, {}}), std::invalid_argument);
}

TEST_P(RoomTest, SpeakersAndConnectionQualityReachEveryone) {
  auto a = join("a");
  auto b = join("b");
  auto c = join("c");
  // Speakers are reported in the order given here, c at 0.8 before a at 0.3. Client a therefore
  // records "c me" and client b "c a".
  service->setActiveSpeakers(kRoom, {{"c", 0.8f}, {"a", 0.3f}});
  service->setConnectionQuality(kRoom, "b", ConnectionQuality::poor);
  settle();
  EXPECT_EQ(a.events->take(), (Lines{"speakers c me", "quality b 2"}));
  EXPECT_EQ(b.events->take(), (Lines{"speakers c a", "quality me 2"}));
  EXPECT_TRUE(a.room->localParticipant()->isSpeaking());
  EXPECT_FLOAT_EQ(a.room->remoteParticipant("c")->audioLevel(), 0.8f);
  EXPECT_FALSE(a.room->remoteParticipant("b")->isSpeaking());
  // The list replaces the previous one, so an empty list means that nobody is speaking any more.
  service->setActiveSpeakers(kRoom, {});
  settle();
  EXPECT_FALSE(a.room->localParticipant()->isSpeaking());
  // Clearing the speakers leaves the connection quality as it was.
  EXPECT_EQ(b.room->localParticipant()->connectionQuality(), ConnectionQuality::poor);
}

// Removes another delegate (or itself) from inside an event.
class RemovingDelegate : public test_support::RoomEventRecorder {
 public:
  // Not owned. The test sets it to null for its last part, where removeDelegate() is still called
  // with it and must have no effect.
  RoomDelegate* victim = nullptr;
  void participantDidConnect(Room& room, const std::shared_ptr<RemoteParticipant>& p) override {
    // Records the event before the removal, so the recorder has it even when the victim is this
    // delegate itself.
    RoomEventRecorder::participantDidConnect(room, p);
    room.removeDelegate(victim);
  }
};

TEST_F(LoopbackRoomTest, DelegatesAreASetHeldWeaklyAndMayLeaveDuringADispatch) {
  auto watcher = join("watcher");
  auto remover = std::make_shared<RemovingDelegate>();
  auto removed = std::make_shared<test_support::RoomEventRecorder>();
  auto twice = std::make_shared<test_support::RoomEventRecorder>();
  auto dropped = std::make_shared<test_support::RoomEventRecorder>();
  remover->victim = removed.get();
  // The order matters: remover stands before removed, so it takes it out while the same event is
  // still being passed along. Adding twice two times must count as one registration. The temporary
  // vector holds a strong pointer to each delegate, but it is gone when the loop ends.
  for (const auto& delegate : std::vector<std::shared_ptr<RoomDelegate>>{remover, removed, twice, twice, dropped}) {
    watcher.room->addDelegate(delegate);
  }
  const std::weak_ptr<RoomDelegate> weakDropped = dropped;
  // Gives up the last strong pointer while the delegate is still registered; the next event then
  // has to skip the dead entry.
  dropped.reset();
  EXPECT_TRUE(weakDropped.expired()) << "the room does not keep delegates alive";

  const auto first = join("first");
  EXPECT_EQ(remover->take(), (Lines{"joined first"}));
  EXPECT_TRUE(removed->take().empty()) << "removed before its turn in the same dispatch";
  // A second registration would have recorded the event two times.
  EXPECT_EQ(twice->take(), (Lines{"joined first"}));

  // A new delegate at a dead one's address is a new registration.
  remover->victim = nullptr;
  auto reborn = std::make_shared<test_support::RoomEventRecorder>();
  // Added after first had joined, so its list starts with second.
  watcher.room->addDelegate(reborn);
  const auto second = join("second");
  EXPECT_EQ(reborn->take(), (Lines{"joined second"}));
}

TEST_F(LoopbackRoomTest, StateIsReadableFromAnyThreadWhileTheRoomChanges) {
  auto watcher = join("watcher");
  std::atomic<bool> stop{false};
  // Reads without any lock of its own while the main thread makes participants come and go. The
  // values are thrown away; what counts is that the room guards its state, which a ThreadSanitizer
  // build can check.
  std::thread reader([&] {
    while (!stop) {
      // The loop walks a list of shared pointers, so a participant that leaves in the meantime
      // stays valid until the reader is done with it.
      for (const auto& participant : watcher.room->remoteParticipants()) {
        (void)participant->attributes();
        (void)participant->trackPublications();
      }
      (void)watcher.room->connectionState();
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto client = join("client-" + std::to_string(i));
    service->setAttributes(kRoom, client.identity, {{"n", std::to_string(i)}});
    ASSERT_TRUE(setSource(client, TrackSource::microphone, true));
    // Leaves by dropping the room, with no disconnect, so the reader also meets participants that
    // are being removed.
    client.room.reset();
    settle();
  }
  stop = true;
  // The reader uses watcher and stop by reference, so it has to end before they go out of scope.
  reader.join();
  EXPECT_TRUE(watcher.room->remoteParticipants().empty());
}

}  // namespace
}  // namespace qel::platform::room
