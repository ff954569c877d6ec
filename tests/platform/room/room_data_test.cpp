// Data messages: delivery, limits, rights and the service's faults.
#include <gtest/gtest.h>

#include "room_test_fixture.hpp"

namespace qel::platform::room {
namespace {

using Lines = std::vector<std::string>;

// The twenty publishes are started without waiting for one another, so their order depends on the
// room and the service and not on the test pacing them.
TEST_P(RoomTest, ReliableDataReachesEveryOtherParticipantOnceAndInOrder) {
  auto sender = join("sender");
  auto a = join("a");
  auto b = join("b");
  Lines expected;
  for (int i = 0; i < 20; ++i) {
    // An EXPECT in the completion checks each publish by itself; the comparisons below check what
    // was delivered.
    sender.room->localParticipant()->publishData(bytes(std::to_string(i)), topic("chat"),
                                                 [](RoomResult<void> r) { EXPECT_TRUE(r.has_value()); });
    expected.push_back("sender chat " + std::to_string(i));
  }
  settle();
  EXPECT_EQ(a.events->takeData(), expected);
  EXPECT_EQ(b.events->takeData(), expected);
  EXPECT_TRUE(sender.events->takeData().empty()) << "a sender does not hear itself";
}

TEST_P(RoomTest, DestinationsNarrowTheReceiversAndAnAbsentOneIsNoError) {
  auto sender = join("sender");
  auto a = join("a");
  auto b = join("b");
  // One destination is present and one is not: the message reaches a, and the absent "gone"
  // doesn't make the publish fail.
  ASSERT_TRUE(publish(sender, "to a", topic("p2p-signaling", {"a", "gone"})));
  // Succeeds although nobody receives it, so a successful publish is no proof of delivery.
  ASSERT_TRUE(publish(sender, "to nobody", topic("p2p-signaling", {"gone"})));
  EXPECT_EQ(a.events->takeData(), (Lines{"sender p2p-signaling to a"}));
  EXPECT_TRUE(b.events->takeData().empty());
}

TEST_P(RoomTest, PayloadsAreCopiedWhenPublished) {
  auto sender = join("sender");
  auto receiver = join("receiver");
  std::vector<std::uint8_t> buffer = bytes("original");
  sender.room->localParticipant()->publishData(buffer, topic("chat"), [](RoomResult<void>) {});
  // Overwrites the caller's buffer before the room's work is settled. If publishing kept a view of
  // the buffer, the receiver would see x's.
  std::ranges::fill(buffer, 'x');
  settle();
  EXPECT_EQ(receiver.events->takeData(), (Lines{"sender chat original"}));
}

TEST_P(RoomTest, BadMessagesFailWithTheirOwnErrorAndDeliverNothing) {
  auto sender = join("sender");
  ParticipantPermissions mute;
  // Just this right is taken away; the client can still join and receive.
  mute.canPublishData = false;
  auto silent = join("silent", mute);
  auto receiver = join("receiver");
  // Never connected, so that publishing from it gives notConnected.
  auto outsider = makeClient("outsider");
  // Exactly as long as the limit. Adding one byte in the table below makes the smallest payload
  // that is too large.
  const std::string atLimit(kDefaultMaximumDataPayloadBytes, 'a');
  ASSERT_TRUE(publish(sender, atLimit, topic("chat")));
  EXPECT_EQ(receiver.events->takeData().size(), 1u) << "the limit itself is allowed";

  struct Case {
    const char* what;
    const Client* client;
    std::string payload;
    DataPublishOptions options;
    RoomErrorCode code;
  };
  // The byte C3 starts a two-byte UTF-8 sequence, and the "a" after it can't continue one. The
  // literal is split in two because a hex escape takes in every hex digit that follows, and "a" is
  // one. FF occurs nowhere in UTF-8.
  const Case cases[] = {
      {"over the limit", &sender, atLimit + "b", topic("chat"), RoomErrorCode::payloadTooLarge},
      {"topic not UTF-8", &sender, "x",
       topic("ch\xC3"
             "at"),
       RoomErrorCode::invalidText},
      {"identity not UTF-8", &sender, "x", topic("chat", {"\xFF"}), RoomErrorCode::invalidText},
      {"no right to publish data", &silent, "x", topic("chat"), RoomErrorCode::notPermitted},
      {"not connected", &outsider, "x", topic("chat"), RoomErrorCode::notConnected},
  };
  for (const auto& c : cases) {
    const auto result = publish(*c.client, c.payload, c.options);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code(), c.code) << c.what;
  }
  // The fault is used up by one publish: "refused" fails, and "fine again" goes through on the
  // same connection.
  service->failNextPublishes(kRoom, "sender", 1);
  const auto failed = publish(sender, "refused", topic("chat"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), RoomErrorCode::publishFailed);
  // Covers all the failed publishes at once, since the receiver's data was last taken after the
  // message at the limit.
  EXPECT_TRUE(receiver.events->takeData().empty());
  ASSERT_TRUE(publish(sender, "fine again", topic("chat")));
  EXPECT_EQ(receiver.events->takeData(), (Lines{"sender chat fine again"}));
}

TEST_F(LoopbackRoomTest, HeldBackPublishesKeepTheirOrderOnVirtualTime) {
  auto sender = join("sender");
  auto receiver = join("receiver");
  // The delay is set for one publish. The second has none of its own but must wait behind the
  // first, or the order would be lost.
  service->delayNextPublishes(kRoom, "sender", 1, std::chrono::milliseconds(100));
  Lines completed;
  for (const char* text : {"first", "second"}) {
    // The text is captured by value because the completion runs after the loop has ended; the
    // pointer stays valid, as it refers to a string literal.
    sender.room->localParticipant()->publishData(bytes(text), topic("chat"), [&completed, text](RoomResult<void> r) {
      EXPECT_TRUE(r.has_value());
      completed.push_back(text);
    });
  }
  settle();
  EXPECT_TRUE(completed.empty());
  EXPECT_TRUE(receiver.events->takeData().empty());
  // One millisecond short of the delay nothing may have completed; the next step reaches 100 ms
  // and releases both messages together.
  executor.advance(std::chrono::milliseconds(99));
  EXPECT_TRUE(completed.empty());
  executor.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(completed, (Lines{"first", "second"}));
  EXPECT_EQ(receiver.events->takeData(), (Lines{"sender chat first", "sender chat second"}));
}

TEST_P(RoomTest, LossyDataMayBeDroppedAndAPacketMayArriveTwice) {
  auto sender = join("sender");
  auto receiver = join("receiver");
  service->dropLossyData(true);
  // The publish succeeds although the service drops the message, so a sender of lossy data isn't
  // told of the loss.
  ASSERT_TRUE(publish(sender, "lossy", topic("remote/input", {}, /*reliable=*/false)));
  ASSERT_TRUE(publish(sender, "reliable", topic("remote/control")));
  EXPECT_EQ(receiver.events->takeData(), (Lines{"sender remote/control reliable"}));
  service->dropLossyData(false);
  // Duplicates a single packet: "twice" arrives two times and "once" a single time. The room
  // passes the copy on, so receivers have to cope with repeats.
  service->duplicateNextData(1);
  ASSERT_TRUE(publish(sender, "twice", topic("chat")));
  ASSERT_TRUE(publish(sender, "once", topic("chat")));
  EXPECT_EQ(receiver.events->takeData(), (Lines{"sender chat twice", "sender chat twice", "sender chat once"}));
}

TEST_P(RoomTest, OnlyTheServiceSendsWithoutASenderAndAnUnknownSenderIsDropped) {
  auto receiver = join("receiver");
  auto other = join("other");
  service->sendData(kRoom, bytes("from the service"), "editorial/review");
  // Without a sender identity the message counts as the service's own, just like one from
  // sendData().
  service->injectData(kRoom, std::nullopt, bytes("also the service"), "editorial/review");
  service->injectData(kRoom, "other", bytes("claims other"), "editorial/review");
  // Four messages go out and three arrive: one that names a sender who is not in the room is
  // dropped rather than reported as coming from the service.
  service->injectData(kRoom, "ghost", bytes("claims a ghost"), "editorial/review");
  settle();
  EXPECT_EQ(receiver.events->takeData(),
            (Lines{"service editorial/review from the service", "service editorial/review also the service",
                   "other editorial/review claims other"}));
  // The service's own messages obey the same limit, but a breach throws straight away instead of
  // completing with an error.
  EXPECT_THROW(service->sendData(kRoom, std::vector<std::uint8_t>(kDefaultMaximumDataPayloadBytes + 1), "x"),
               std::invalid_argument);
}

TEST_F(LoopbackRoomTest, TheLimitIsTheServicesToSet) {
  // Replaces the fixture's service before any client is made. The link has to be rebuilt on the
  // new service and the room created on it, or join() would still lead to the old one.
  service = std::make_shared<LoopbackRoom>(LoopbackRoomOptions{64, std::chrono::milliseconds(66)});
  link_ = std::make_unique<LoopbackRoomLink>(service);
  service->createRoom(kRoom);
  auto sender = join("sender");
  ASSERT_TRUE(publish(sender, std::string(64, 'a'), topic("chat")));
  // With the limit set to 64, a payload of 64 bytes passes and one of 65 fails, although both are
  // far below the default limit used in the other tests.
  const auto over = publish(sender, std::string(65, 'a'), topic("chat"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), RoomErrorCode::payloadTooLarge);
}

}  // namespace
}  // namespace qel::platform::room
