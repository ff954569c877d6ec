/*
 * Exercises the link between a chat and the HTTP service that keeps its comments: choosing the
 * room ID, fetching the saved list, saving sent comments and resolutions, and merging the answers.
 * A test queues replies or answers waiting requests by hand through the fake transport, and the
 * manual executor decides when work and timers run. Configuring the store starts a fetch by
 * itself, so tests either queue a reply for it or leave it open on purpose. Requests are counted
 * relative to what came before, because one transport serves the whole test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chat_service_fixture.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;
using services::test::FakeHttpTransport;

class ChatSavedCommentsTest : public ChatServiceFixture {
 protected:
  std::shared_ptr<platform::room::Room> player = join("player", "Pat");
};

TEST_F(ChatSavedCommentsTest, TheRoomIDComesFromTheArgumentOrTheMetadata) {
  struct Case {
    const char* name;
    std::optional<std::string> roomID;
    std::optional<std::string> metadata;
    std::optional<std::string> store;
  };
  // A usable argument wins, with blanks around it removed. "studio" is no UUID, so the metadata is
  // asked and its roomId is taken, not the "x" under room_id. When neither gives an ID there is no
  // store and no request.
  const Case cases[] = {
      {"upper case with blanks", " 0F8E2C4A-1B2C-4D3E-8F90-123456789ABC\n", std::nullopt, kRoomID},
      {"metadata fallback", "studio", R"({"room_id":"x","roomId":"0F8E2C4A-1B2C-4D3E-8F90-123456789ABC"})", kRoomID},
      {"neither", "studio", R"({"room":"studio"})", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    service->setRoomMetadata(kRoom, test.metadata);
    // The metadata change has to reach the player's room before the chat is configured, since that
    // is where the fallback reads it.
    executor.runUntilIdle();
    const auto requestsBefore = http->requests().size();
    http->enqueue(commentsReply({}));
    auto chat = chatOf(player);
    chat->configureCommentStore(kBaseURL, test.roomID, "token");
    runAll();
    EXPECT_EQ(chat->commentStore() ? std::optional(chat->commentStore()->roomID) : std::nullopt, test.store);
    EXPECT_EQ(http->requests().size(), requestsBefore + (test.store ? 1 : 0));
    if (test.store) {
      EXPECT_NE(http->lastRequest().url.find(std::string(kRoomID) + "/comments?participant_sid="), std::string::npos);
    }
    chat->detach();
  }
}

TEST_F(ChatSavedCommentsTest, NoTokenNoStoreAndALaterTokenMakesNone) {
  auto chat = chatOf(player);
  chat->configureCommentStore(kBaseURL, kRoomID, "");
  // A new token changes an existing store and does not create one, so a chat configured with an
  // empty token stays without a store.
  chat->updateCommentStoreToken("late");
  runAll();
  EXPECT_FALSE(chat->commentStore());
  EXPECT_TRUE(http->requests().empty());
  // Resolving without a store publishes and applies, and asks nothing.
  chat->appendMessage(line("W1", "ann"), false);
  chat->setResolved(true, "ann", "W1");
  runAll();
  EXPECT_TRUE(chat->messages.value()[0].resolved);
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(ChatSavedCommentsTest, TheFetchWaitsForALateSidAndGivesUpAfterTenSeconds) {
  // The sid is withheld by token and before the join, so that the participant connects without
  // one.
  service->withholdLocalSid("token-late");
  const auto late = join("late");
  auto chat = chatOf(late);
  EXPECT_EQ(chat->commentParticipantSID(), std::nullopt);
  http->enqueue(commentsReply({savedComment("S1", "ann")}));
  chat->configureCommentStore(kBaseURL, kRoomID, "token");
  // Fifty looks in ten seconds make one every 200 ms. By 600 ms the looks have found nothing; the
  // sid is then assigned, and the next 200 ms bring the look that sends the request.
  executor.advance(600ms);
  EXPECT_TRUE(http->requests().empty());
  service->assignLocalSid(kRoom, "late");
  executor.advance(200ms);
  ASSERT_EQ(http->requests().size(), 1u);
  EXPECT_EQ(chat->messages.value().size(), 1u);

  // A sid that never comes: fifty looks, then the fetch ends unasked.
  service->withholdLocalSid("token-never");
  const auto never = join("never");
  auto waiting = chatOf(never);
  waiting->configureCommentStore(kBaseURL, kRoomID, "token");
  executor.advance(9900ms);
  runAll();
  // The one request is still that of the first chat, so the second chat gave up without asking.
  EXPECT_EQ(http->requests().size(), 1u);
  EXPECT_EQ(executor.manualClocks().monotonicNow() >= platform::MonotonicClock::time_point(10s), true);
}

TEST_F(ChatSavedCommentsTest, TwoQuickFetchesApplyOnlyTheSecond) {
  auto chat = chatOf(player);
  chat->configureCommentStore(kBaseURL, kRoomID, "token");
  executor.runUntilIdle();
  // The fetch started by configuring is still unanswered here. This one cancels it, so the single
  // answer below belongs to the second request.
  chat->fetchSavedComments();
  executor.runUntilIdle();
  EXPECT_EQ(http->cancelledCount(), 1u);
  ASSERT_TRUE(http->answer(commentsReply({savedComment("S2", "bob")})));
  runAll();
  ASSERT_EQ(chat->messages.value().size(), 1u);
  EXPECT_EQ(chat->messages.value()[0].wireID, "S2");
}

TEST_F(ChatSavedCommentsTest, OnlyAChangedListIsAssignedAndWritten) {
  auto chat = chatOf(player);
  chat->appendMessage(line("W1", "ann"), false);
  runAll();
  // The count is taken after the first line has been written, so that write is not mistaken for
  // one caused by the merge.
  const auto writes = store->roomWrites;
  int assignments = 0;
  // The subscription has to stay in scope for as long as assignments are counted.
  const auto watch = chat->messages.subscribeWillChange([&] { ++assignments; });
  // Same key, text and resolution as the line already shown. The merge yields an equal list, which
  // must cause neither a notification nor a write.
  const auto sameLine = savedComment("W1", "ann", "hello");
  chat->applySavedComments({*SavedEditorialComment::fromWireObject(sameLine, platform::SystemTime(1s))});
  runAll();
  EXPECT_EQ(assignments, 0);
  EXPECT_EQ(store->roomWrites, writes);
  chat->applySavedComments(
      {*SavedEditorialComment::fromWireObject(savedComment("S1", "bob"), platform::SystemTime(1s))});
  runAll();
  EXPECT_EQ(assignments, 1);
  EXPECT_EQ(store->roomWrites, writes + 1);
}

TEST_F(ChatSavedCommentsTest, ASentCommentIsSavedWithOneRetry) {
  // The fetch uses up this reply. Nothing is queued after it, so the saves below stay open until
  // the test answers them.
  http->enqueue(commentsReply({}));  // the fetch
  auto chat = chatOf(player);
  chat->configureCommentStore(kBaseURL, kRoomID, "token");
  runAll();

  struct Case {
    const char* name;
    std::vector<services::HttpOutcome> answers;
    bool switchRoom;
    std::optional<std::string> error;
  };
  // Joined before the loop, so that a case can change rooms while a save is under way.
  const auto elsewhere = join("player-2");
  const Case cases[] = {
      {"second attempt taken", {FakeHttpTransport::reply(503), commentsReply({})}, false, std::nullopt},
      {"both refused",
       {FakeHttpTransport::reply(503), FakeHttpTransport::failure()},
       false,
       "Comment sent but not saved with the session."},
      {"both refused after a room change",
       {FakeHttpTransport::reply(503), FakeHttpTransport::reply(500)},
       true,
       std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto requests = http->requests().size();
    ASSERT_TRUE(sendNow(*chat, "keep me", "00:00:01:00"));
    executor.runUntilIdle();
    // The room changes while the first attempt is open. The retry still goes out, but its refusal
    // must not appear as an error in the room now shown.
    if (test.switchRoom) chat->attach(elsewhere);
    for (const auto& answer : test.answers) {
      ASSERT_TRUE(http->answer(answer));
      executor.runUntilIdle();
    }
    // The first attempt and one retry. The body read next belongs to the retry, which shows that
    // it carries the whole comment again.
    ASSERT_EQ(http->requests().size(), requests + 2);
    const auto body = nlohmann::json::parse(http->lastRequest().body);
    EXPECT_EQ(body["content"], "keep me");
    EXPECT_EQ(body["timecode"], "00:00:01:00");
    EXPECT_EQ(chat->lastError.value(), test.error);
    if (!test.switchRoom) EXPECT_EQ(chat->messages.value().back().text, "keep me");
    // Moves past the pacing between two sends, so that the next case's send starts at once.
    executor.advance(1s);
    if (test.switchRoom) chat->attach(player);
  }
}

TEST_F(ChatSavedCommentsTest, AResolutionIsSavedOnceAndItsRefusalShown) {
  http->enqueue(commentsReply({savedComment("S1", "ann")}));
  auto chat = chatOf(player);
  chat->configureCommentStore(kBaseURL, kRoomID, "token");
  runAll();
  http->enqueue(FakeHttpTransport::reply(500));
  chat->setResolved(true, "ann", "S1");
  runAll();
  EXPECT_TRUE(chat->messages.value()[0].resolved);
  EXPECT_EQ(chat->lastError.value(), "Resolved here but not saved with the session.");
  // The fetch and one resolve request: unlike a sent comment, a refused resolution is not tried
  // again. It stays applied in the list.
  ASSERT_EQ(http->requests().size(), 2u);
  EXPECT_NE(http->lastRequest().url.find("/comments/resolve"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(http->lastRequest().body)["authorIdentity"], "ann");
}

// Each answer is the whole list as the service held it: an older one that
// arrives late must not undo what a newer one brought.
TEST_F(ChatSavedCommentsTest, ALateAnswerOfAnOlderRequestIsDropped) {
  http->enqueue(commentsReply({}));
  auto chat = chatOf(player);
  chat->configureCommentStore(kBaseURL, kRoomID, "token");
  runAll();
  ASSERT_TRUE(sendNow(*chat, "slow to save"));
  executor.runUntilIdle();
  ASSERT_EQ(http->waitingCount(), 1u);
  // A copy, because the list changes below while the wire ID and text are still needed.
  const auto sent = chat->messages.value().back();
  // Answers the resolve request at once. For other requests it returns nothing, so the save of the
  // sent line keeps waiting.
  http->responder = [&](const services::HttpRequest& request) -> std::optional<services::HttpOutcome> {
    if (request.url.ends_with("/comments/resolve"))
      return commentsReply({savedComment(sent.wireID, "player", sent.text, true)});
    return std::nullopt;
  };
  chat->setResolved(true, sent.senderId, sent.wireID);
  runAll();
  // The older save is answered last, with the list as it was before the resolution. Applying it
  // would open the line again.
  ASSERT_TRUE(http->answer(commentsReply({savedComment(sent.wireID, "player", sent.text, false)})));
  runAll();
  EXPECT_TRUE(chat->messages.value().back().resolved);
  EXPECT_EQ(chat->lastError.value(), std::nullopt);
}

}  // namespace
}  // namespace qel::conference
