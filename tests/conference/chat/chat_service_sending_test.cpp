/*
 * Checks the sending side of a chat: how a draft becomes a packet, which texts are refused, and
 * what happens to draft and list when a publish is slow or fails. The chat belongs to "player",
 * and a recorder at "other" holds the packets that really arrive. A sent line appears in the list
 * before its publish has ended and is taken out again if the publish fails, so several tests stop
 * in the middle of a send. Tests that send repeatedly advance the clock, because the service
 * spaces its own messages.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chat_service_fixture.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;

class ChatSendingTest : public ChatServiceFixture {
 protected:
  std::shared_ptr<platform::room::Room> player = join("player", "Pat");
  std::shared_ptr<platform::room::Room> other = join("other");
  std::shared_ptr<ChatPacketRecorder> received = recordOn(other);
  std::shared_ptr<ChatService> chat = chatOf(player);
};

TEST_F(ChatSendingTest, TheDraftDecidesTheKindAndTheWireKeys) {
  const auto parent = ChatMessage("W1", "other", "other name", "participant", "look", platform::SystemTime(1s),
                                  std::nullopt, {}, {}, false, std::nullopt);
  struct Case {
    const char* name;
    std::string text;
    std::optional<EditorialMarkerColor> marker;
    bool reply;
    std::optional<std::string> timecode;
    nlohmann::json expected;  // the members beside the seven every message has
    std::string content;
  };
  // Text is trimmed, and a marker with blank text is sent as "Marker". A reply turns the colour
  // down and carries the parent's key instead. A timecode is trimmed and needs two hour digits;
  // "1:00:00:00" is left off, while the comment itself still goes out.
  const Case cases[] = {
      {"plain line", "  hello \n", std::nullopt, false, std::nullopt, nlohmann::json::object(), "hello"},
      {"marker without text",
       " ",
       EditorialMarkerColor::red,
       false,
       std::nullopt,
       {{"kind", "marker"}, {"markerColor", "Red"}},
       "Marker"},
      {"reply with a marker colour",
       "yes",
       EditorialMarkerColor::blue,
       true,
       std::nullopt,
       {{"parentKey", parent.replyKey()}},
       "yes"},
      {"timecoded comment", "cut", std::nullopt, false, " 01:00:00:00 ", {{"timecode", "01:00:00:00"}}, "cut"},
      {"one hour digit", "cut", std::nullopt, false, "1:00:00:00", nlohmann::json::object(), "cut"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    received->packets.clear();
    chat->draftText.set(test.text);
    chat->draftMarker.set(test.marker);
    // All three draft fields are set for every case, so what the case before left behind, such as
    // the blue marker, does not leak into the next.
    chat->draftReplyTarget.set(test.reply ? std::optional(parent) : std::nullopt);
    sendDraftNow(*chat, test.timecode);
    ASSERT_EQ(received->packets.size(), 1u);
    // A copy, since the common keys are erased from it and the recorded packet is read again
    // further down.
    auto body = received->packets[0].body;
    EXPECT_EQ(received->packets[0].topic, "editorial/chat");
    EXPECT_EQ(body["version"], 1);
    EXPECT_EQ(body["type"], "chat");
    EXPECT_EQ(body["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(body["senderIdentity"], "player");
    EXPECT_EQ(body["sender"], "Pat");
    EXPECT_EQ(body["content"], test.content);
    EXPECT_TRUE(body["timestamp"].is_number_integer());
    // Once the seven common members are gone, the rest must equal the expected object exactly. A
    // key too many fails as well as a missing one.
    for (const auto* key : {"version", "type", "id", "senderIdentity", "sender", "content", "timestamp"}) {
      body.erase(key);
    }
    EXPECT_EQ(body, test.expected);
    const auto& sent = chat->messages.value().back();
    EXPECT_EQ(sent.wireID, received->packets[0].body["id"].get<std::string>());
    EXPECT_EQ(sent.text, test.content);
    EXPECT_EQ(sent.timecode,
              test.expected.contains("timecode") ? std::optional<std::string>("01:00:00:00") : std::nullopt);
    // A reply is never a marker, so the colour chosen beside it stays.
    EXPECT_EQ(chat->hasDraftContent(), test.reply && test.marker);
    EXPECT_FALSE(chat->isSendingDraft.value());
    executor.advance(1s);  // past the pacing of the next send
  }
}

TEST_F(ChatSendingTest, ABlankDraftSendsNothing) {
  // Blank text is not enough to send, and no marker colour is chosen that would make this a
  // marker.
  chat->draftText.set(" \n\t");
  sendDraftNow(*chat);
  executor.runUntilIdle();
  EXPECT_TRUE(received->packets.empty());
  EXPECT_TRUE(chat->messages.value().empty());
  EXPECT_FALSE(chat->isSendingDraft.value());
}

TEST_F(ChatSendingTest, TheTextLimitCountsTheGuestSignature) {
  struct Case {
    std::optional<std::string> signature;
    std::size_t units;
    bool sent;
  };
  // The limit is 4000 units including the signature. "Guest" takes 5 and the separator 3, so 3992
  // units of text fit and 3993 do not. The separator is four bytes in UTF-8, so the limit does not
  // count bytes.
  const Case cases[] = {
      {std::nullopt, 4000, true},
      {std::nullopt, 4001, false},
      {"Guest", 4000 - 5 - 3, true},  // " · " is three units
      {"Guest", 4000 - 5 - 2, false},
  };
  for (const auto& [signature, units, sent] : cases) {
    SCOPED_TRACE(units);
    chat->guestSignature = signature;
    const auto before = chat->messages.value().size();
    // The blank and newline at the end are trimmed before counting; otherwise 4000 letters plus
    // two would be refused.
    EXPECT_EQ(sendNow(*chat, std::string(units, 'a') + " \n"), sent);
    EXPECT_EQ(chat->messages.value().size(), before + (sent ? 1 : 0));
    // The third case follows a refusal and expects no error, so a send that succeeds also clears
    // the message left by the one before.
    EXPECT_EQ(chat->lastError.value(),
              sent ? std::nullopt : std::optional<std::string>("This message could not be sent."));
    executor.advance(1s);
  }
}

TEST_F(ChatSendingTest, WithoutARoomNothingIsSent) {
  chat->detach();
  chat->draftText.set("hello");
  sendDraftNow(*chat);
  EXPECT_EQ(chat->lastError.value(), "Chat is not connected. Your message was not sent.");
  // The draft is emptied when its message has gone out, so here it stays for another try.
  EXPECT_EQ(chat->draftText.value(), "hello");
  EXPECT_TRUE(chat->messages.value().empty());
}

TEST_F(ChatSendingTest, WhatTheUserChangesDuringTheSendSurvivesIt) {
  const auto target = ChatMessage("W1", "other", "other name", "participant", "look", platform::SystemTime(1s),
                                  std::nullopt, {}, {}, false, std::nullopt);
  const auto newer = ChatMessage("W2", "other", "other name", "participant", "and", platform::SystemTime(2s),
                                 std::nullopt, {}, {}, false, std::nullopt);
  // The delay keeps the send suspended in its publish, which leaves the test time to edit the
  // draft.
  service->delayNextPublishes(kRoom, "player", 1, 100ms);
  chat->draftText.set("first");
  chat->draftReplyTarget.set(target);
  const auto task = platform::spawn(executor, chat->sendDraft(std::nullopt));
  // Runs the send up to its delayed publish without finishing it.
  executor.runUntilIdle();
  EXPECT_TRUE(chat->isSendingDraft.value());
  chat->draftText.set("first and more");
  chat->draftReplyTarget.set(newer);
  runToEnd(task);
  // The send clears what it took, not what the fields hold when it ends. "first" went out, but the
  // field now reads "first and more", so it is kept, and so is the newer reply target.
  EXPECT_EQ(chat->draftText.value(), "first and more");
  EXPECT_EQ(chat->draftReplyTarget.value(), newer);
  EXPECT_EQ(chat->messages.value().back().text, "first");
}

TEST_F(ChatSendingTest, AFailedPublishTakesTheLineOutAndKeepsTheDraft) {
  std::vector<ChatMessage> full;
  // Fills the list to its limit of 200, so that the line being sent pushes out the oldest one.
  for (int index = 0; index < 200; ++index) {
    full.emplace_back("OLD" + std::to_string(index), "other", "other name", "participant", "old",
                      platform::SystemTime(1s), std::nullopt, ChatMessage::Reactions{}, EditorialReviewFields{}, false,
                      std::nullopt);
  }
  chat->messages.set(full);
  service->failNextPublishes(kRoom, "player", 1);
  chat->draftText.set("lost");
  sendDraftNow(*chat);
  EXPECT_EQ(chat->lastError.value(), "Message not sent: the service did not take the data message");
  EXPECT_EQ(chat->draftText.value(), "lost");
  // The new line made 201 and OLD0 was dropped. Taking the failed line out again leaves OLD1 to
  // OLD199.
  ASSERT_EQ(chat->messages.value().size(), 199u);  // the line it pushed out stays out
  EXPECT_EQ(chat->messages.value().front().wireID, "OLD1");
  EXPECT_TRUE(received->packets.empty());
}

TEST_F(ChatSendingTest, ADetachDuringTheFailingPublishLeavesTheNewRoomAlone) {
  // Failure and delay apply to the same publish, so the error arrives after the chat has changed
  // rooms.
  service->failNextPublishes(kRoom, "player", 1);
  service->delayNextPublishes(kRoom, "player", 1, 100ms);
  const auto task = platform::spawn(executor, chat->send("late", std::nullopt, {}));
  executor.runUntilIdle();
  const auto next = join("player-2");
  chat->attach(next);
  chat->appendMessage(ChatMessage("N1", "other", "other name", "participant", "new room", platform::SystemTime(1s),
                                  std::nullopt, {}, {}, false, std::nullopt),
                      false);
  // The caller still learns that the send failed. The room attached meanwhile gets no error, and
  // its own line N1 is untouched.
  EXPECT_FALSE(runToEnd(task).value());
  EXPECT_EQ(chat->lastError.value(), std::nullopt);
  EXPECT_EQ(chat->messages.value().size(), 1u);
}

// Receivers keep one chat message per sender every 0.25 s and one reaction
// every 0.1 s: the sender spaces its own.
TEST_F(ChatSendingTest, QuickMarkersAndReactionsAllReachAReceiver) {
  // A second service at the other participant, so the count shows what a receiving gate lets
  // through and not just what was published.
  auto receiver = chatOf(other);
  const auto first = chat->sendMarker("00:00:01:00");
  // Far less than the 0.25 s a receiver asks for. Sent as they come, the second marker would be
  // dropped at the gate; the sender holds it back instead.
  executor.advance(10ms);
  const auto second = chat->sendMarker("00:00:02:00");
  runToEnd(first);
  runToEnd(second);
  ASSERT_EQ(receiver->messages.value().size(), 2u);
  EXPECT_EQ(receiver->messages.value()[0].timecode, "00:00:01:00");
  EXPECT_EQ(receiver->messages.value()[1].timecode, "00:00:02:00");
  // Given just a timecode, sendMarker makes a yellow marker without a parent.
  EXPECT_EQ(receiver->messages.value()[1].review,
            EditorialReviewFields(true, EditorialMarkerColor::yellow, std::nullopt));

  const auto target = chat->messages.value()[0].id();
  // Three reactions start at the same instant. With 0.1 s between them, the last cannot leave
  // before 0.2 s have passed, which is why runAll has to run the timers.
  for (const auto emoji : {"\U0001F44D", "\U0001F525", "\U0001F4AF"})
    chat->react(emoji, target.senderIdentity, target.wireID);
  runAll();
  EXPECT_EQ(receiver->messages.value()[0].reactions.size(), 3u);
  // Both ends must list the same identities under the same emoji.
  EXPECT_EQ(chat->messages.value()[0].reactions, receiver->messages.value()[0].reactions);
}

}  // namespace
}  // namespace qel::conference
