/*
 * Tests the core of the chat service against loopback rooms on a manually driven executor, with an
 * in-memory view of what is written to the history. Packets go through admission and a gate for
 * each sender and kind into a list keyed by author and wire ID, which feeds the unread set and a
 * delayed history write. Attaching and detaching decide which room key owns the list, the draft
 * and an owed write, so the order of those calls matters in nearly all of the tests. Admission,
 * hidden senders and cache are shared with the fixture, which lets a test look at them from
 * outside. The merge of saved comments and the room key are static functions and are tested
 * without a room.
 */
#include "conference/chat/chat_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/editorial/objectionable_content_filter.hpp"
#include "chat_service_fixture.hpp"
#include "conference/conference_room_fixture.hpp"
#include "platform/data/iso8601.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using platform::room::Room;

// Lines are stamped with this instant and the cache is called with it, so the helpers do not
// depend on the wall clock.
const platform::SystemTime kChatServiceStart = *platform::parseIso8601("2026-03-05T07:08:09Z");

ChatMessage chatLine(std::string wireID, std::string sender = "ann", std::string text = "hello",
                     platform::SystemTime timestamp = kChatServiceStart) {
  // The sender is copied and not moved because it is used twice in this call, and the order in
  // which arguments are evaluated is not fixed.
  return ChatMessage(std::move(wireID), sender, sender + " name", "participant", std::move(text), timestamp,
                     std::nullopt, {}, {}, false, std::nullopt);
}

// Keeps the list's order, which is part of what the tests compare.
std::vector<std::string> lineIDs(const std::vector<ChatMessage>& list) {
  std::vector<std::string> ids;
  for (const auto& value : list) ids.push_back(value.wireID);
  return ids;
}


class ChatServiceTest : public ConferenceRoomTest {
 protected:
  std::shared_ptr<ChatService> makeChat() {
    // There is no HTTP transport, so these tests stay clear of the comment requests. The other
    // parts belong to the fixture and outlive a service that a test resets.
    return ChatService::create(
        {.loop = executor, .admission = admission, .hiddenSenders = hidden, .cache = cache, .http = nullptr});
  }

  // Awaits the publish and then drains the executor, so the receiving chat has already handled the
  // packet when this returns. Tests can check the list right after it without waiting.
  void publish(const std::shared_ptr<Room>& from, std::string topic, const Json& body) {
    const auto text = body.dump();
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end());
    runToEnd(platform::spawn(executor, [from, bytes, topic]() -> asio::awaitable<void> {
      auto operation = from->localParticipant()->publishData(
          *bytes, {.topic = topic, .reliable = true, .destinationIdentities = {}});
      co_await std::move(operation);
    }));
    executor.runUntilIdle();
  }

  void chatFrom(const std::shared_ptr<Room>& from, const std::string& id, const std::string& content = "hello") {
    publish(from, "editorial/chat", Json{{"id", id}, {"content", content}});
  }

  // Reads through the cache and not from a service, so it shows what was really saved under a key.
  std::vector<ChatMessage> stored(const std::string& roomKey) { return cache->load(roomKey, kChatServiceStart); }

  std::shared_ptr<EditorialInboundAdmission> admission = EditorialInboundAdmission::create();
  std::shared_ptr<EditorialHiddenSenders> hidden = std::make_shared<EditorialHiddenSenders>();
  std::shared_ptr<CountingHistoryStore> store = std::make_shared<CountingHistoryStore>();
  // Built from store, so it has to be declared after it.
  std::shared_ptr<EditorialChatCache> cache = std::make_shared<EditorialChatCache>(store);
};

TEST(ChatServiceRoomKey, NameThenSidThenTheObjectsAddress) {
  int object = 0;
  const auto address = std::to_string(reinterpret_cast<std::uintptr_t>(&object));
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> sid;
    std::string key;
  };
  // The name wins whenever there is one, even if it is empty, and the sid comes next. With
  // neither, the object's address in decimal keeps two unidentified rooms that exist at the same
  // time apart.
  const Case cases[] = {
      {"Studio A", "RM_x", "Studio A"},
      {"", "RM_x", ""},  // an empty name is a name
      {std::nullopt, "RM_x", "RM_x"},
      {std::nullopt, std::nullopt, "unidentified." + address},
  };
  for (const auto& [name, sid, key] : cases) EXPECT_EQ(ChatService::roomKey(name, sid, &object), key);
}

TEST_F(ChatServiceTest, AttachKeepsTheDraftUnderItsKeyAndDetachEmptiesTheRoomsState) {
  const auto player = join("player");
  auto chat = makeChat();
  chat->attach(player);
  EXPECT_EQ(chat->persistenceRoomKey(), kRoom);
  EXPECT_EQ(chat->localParticipantIdentity.value(), "player");
  EXPECT_EQ(chat->unreadCount.value(), 0);

  chat->draftText.set("note");
  chat->draftMarker.set(EditorialMarkerColor::red);
  chat->pinDraftTimecode("01:00:00:00");
  chat->draftReplyTarget.set(chatLine("w1"));
  chat->guestSignature = "Guest";
  // The second argument says whether the line counts as unread.
  chat->appendMessage(chatLine("w1"), true);
  chat->lastError.set("failed");

  chat->detach();
  // What belongs to the room is emptied: list, unread count, guest signature, error and both
  // identities. The draft belongs to the user and is kept together with the key it was written
  // under.
  EXPECT_TRUE(chat->messages.value().empty());
  EXPECT_EQ(chat->unreadCount.value(), 0);
  EXPECT_FALSE(chat->guestSignature);
  EXPECT_FALSE(chat->lastError.value());
  EXPECT_FALSE(chat->persistenceRoomKey());
  EXPECT_FALSE(chat->localParticipantIdentity.value());
  EXPECT_EQ(chat->draftText.value(), "note");
  EXPECT_EQ(chat->draftRoomKey(), kRoom);

  // The same key: the draft stays, and the flushed history comes back.
  chat->attach(player);
  // The draft key still equals the room key, so nothing is cleared. The line w1 returns from the
  // cache, where the detach had written it, and counts as read.
  EXPECT_EQ(chat->draftText.value(), "note");
  EXPECT_EQ(chat->draftMarker.value(), EditorialMarkerColor::red);
  EXPECT_EQ(chat->draftTimecode.value(), "01:00:00:00");
  EXPECT_TRUE(chat->draftReplyTarget.value());
  EXPECT_TRUE(chat->hasDraftContent());
  EXPECT_EQ(lineIDs(chat->messages.value()), std::vector<std::string>{"w1"});
  EXPECT_EQ(chat->unreadCount.value(), 0);

  // Another key: the draft is cleared and belongs to the new key.
  chat->attach(player, "other");
  EXPECT_EQ(chat->draftText.value(), "");
  EXPECT_FALSE(chat->draftReplyTarget.value() || chat->draftMarker.value() || chat->draftTimecode.value());
  EXPECT_FALSE(chat->hasPinnedDraftTime);
  EXPECT_FALSE(chat->hasDraftContent());
  EXPECT_EQ(chat->draftRoomKey(), "other");
}

TEST_F(ChatServiceTest, AnOwedWriteGoesToThePreviousRoomAndTheNewRoomShowsItsOwnHistory) {
  const auto player = join("player");
  // Gives the second room a history of its own, so that a mix-up between the two keys would show.
  cache->save(std::vector{chatLine("b1", "bob")}, "other", kChatServiceStart);
  auto chat = makeChat();
  chat->attach(player);
  chat->appendMessage(chatLine("a1"), true);
  ASSERT_TRUE(chat->hasPendingPersistence());

  // The owed write has to run before the list and the key change. If it ran later, a1 could end up
  // under "other" or be lost.
  chat->attach(player, "other");
  EXPECT_EQ(lineIDs(stored(kRoom)), std::vector<std::string>{"a1"});
  EXPECT_EQ(lineIDs(chat->messages.value()), std::vector<std::string>{"b1"});
  // Showing a loaded history is not a change and owes no write.
  EXPECT_FALSE(chat->hasPendingPersistence());
}

TEST_F(ChatServiceTest, TheNewest200OfACachedHistoryLoadMaskedAgain) {
  const auto player = join("player");
  // Taken from the filter's own list, so the test holds whatever word comes first there.
  const std::string word(ObjectionableContentFilter::blockedWords().front());
  EditorialChatCache::Envelope envelope{.roomKey = kRoom, .messages = {}};
  for (int index = 0; index < 250; ++index) envelope.messages.push_back(chatLine("w" + std::to_string(index)));
  envelope.messages.back().text = "so " + word;
  // Listed in the manifest first, then replaced by a record the cache never
  // writes itself (over 200 messages, an unmasked text).
  cache->save(std::vector{chatLine("w0")}, kRoom, kChatServiceStart);
  // Goes straight to the store under the room's key, past the limits that the cache applies when
  // it saves.
  store->set(*EditorialChatCache::encode(envelope), std::string(EditorialChatCache::kRoomKeyPrefix) + kRoom);

  auto chat = makeChat();
  chat->attach(player);
  ASSERT_EQ(chat->messages.value().size(), 200u);
  // Of w0 to w249 the last 200 stay, so w50 is the first one shown.
  EXPECT_EQ(chat->messages.value().front().wireID, "w50");
  // Masking puts one asterisk for each character of the word and leaves the rest of the text
  // alone.
  EXPECT_EQ(chat->messages.value().back().text, "so " + std::string(word.size(), '*'));
}

TEST_F(ChatServiceTest, HidingASenderRecountsClearsTheReplyTargetAndFiltersTheList) {
  const auto player = join("player");
  auto chat = makeChat();
  chat->attach(player);
  chat->appendMessage(chatLine("a1", "ann"), true);
  chat->appendMessage(chatLine("a2", "ann"), true);
  chat->appendMessage(chatLine("b1", "bob"), true);
  // The target is a line by ann, the sender about to be hidden.
  chat->draftReplyTarget.set(chat->messages.value().front());
  ASSERT_EQ(chat->unreadCount.value(), 3);

  int announced = 0;
  // The subscription has to stay in scope for the notices to be counted.
  const auto subscription = chat->objectWillChange().subscribe([&] { ++announced; });
  chat->hideSender(chat->messages.value().front());
  EXPECT_GT(announced, 0);
  // Two of the three unread lines were by ann, which leaves the one by bob.
  EXPECT_EQ(chat->unreadCount.value(), 1);
  EXPECT_FALSE(chat->draftReplyTarget.value());
  EXPECT_EQ(lineIDs(chat->visibleMessages()), std::vector<std::string>{"b1"});
  // Hiding filters the visible list. The full list keeps all three lines.
  EXPECT_EQ(chat->messages.value().size(), 3u);
  EXPECT_TRUE(chat->isSenderHidden(chat->messages.value().front()));

  // Without a room key nothing is hidden; a notice after the service is gone
  // reaches nobody.
  chat->detach();
  chat->hideSender(chatLine("c1", "carol"));
  EXPECT_FALSE(hidden->rooms().contains(""));
  std::weak_ptr<ChatService> weak = chat;
  chat.reset();
  // Nothing else holds the service, so its own subscription to the hidden senders does not keep it
  // alive.
  EXPECT_TRUE(weak.expired());
  // The list of hidden senders outlives the service, and this change must not call into the one
  // that has ended.
  hidden->hide("dave", std::string(kRoom));
}

TEST_F(ChatServiceTest, ChatPacketsPassTheGatePerSenderAndKind) {
  const auto player = join("player");
  const auto ann = join("ann");
  auto chat = makeChat();
  chat->attach(player);

  chatFrom(ann, "m1");
  executor.advance(200ms);
  chatFrom(ann, "m2");  // 0.2 s after m1: dropped
  executor.advance(100ms);
  // It comes just 0.1 s after m2, yet passes: a dropped message does not restart the gate, which
  // measures from the last one let through.
  chatFrom(ann, "m3");  // 0.3 s after m1: passes
  executor.advance(50ms);
  // A resolve 0.05 s later passes its own gate, and so does a chat after it.
  publish(ann, "editorial/chat",
          Json{{"type", "resolve"}, {"targetAuthorId", "ann"}, {"targetMessageId", "m1"}, {"resolved", true}});
  // Now 0.6 s after m1 and 0.3 s after m3, so m4 passes the chat gate. The resolve in between did
  // not count against it.
  executor.advance(250ms);
  chatFrom(ann, "m4");
  // Another topic, so its content must not appear in the chat although it looks like a line.
  publish(ann, "editorial/drawing", Json{{"id", "d1"}, {"content", "not chat"}});

  EXPECT_EQ(lineIDs(chat->messages.value()), (std::vector<std::string>{"m1", "m3", "m4"}));
  EXPECT_EQ(chat->messages.value().front().senderName, "ann name");
  EXPECT_EQ(chat->unreadCount.value(), 3);
  EXPECT_EQ(admission->inFlight(), 0);
  chat->markAllRead();
  EXPECT_EQ(chat->unreadCount.value(), 0);
}

TEST_F(ChatServiceTest, AnOverlongIdentityIsDroppedBeforeAdmission) {
  const auto player = join("player");
  const auto longSender = join(std::string(161, 'a'));
  auto chat = makeChat();
  chat->attach(player);
  chatFrom(longSender, "m1");
  EXPECT_TRUE(chat->messages.value().empty());
  // No one else has sent anything, so a count of zero shows that the packet was dropped before
  // admission kept a record of its sender.
  EXPECT_EQ(admission->participantTopicBucketCount(), 0u);
}

TEST_F(ChatServiceTest, EveryAdmittedPacketsLeaseEndsOnEveryPath) {
  const auto player = join("player");
  const auto ann = join("ann");
  auto chat = makeChat();
  chat->attach(player);
  const auto sender = player->remoteParticipant("ann");
  ASSERT_TRUE(sender);
  // Calls the room callback directly, past the loopback room, so packets can be admitted while the
  // executor stands still.
  const auto deliver = [&](const std::string& topic, const std::string& text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    chat->roomDidReceiveData(*player, sender, bytes, topic);
  };

  deliver("editorial/chat", R"({"id":"m1","content":"used"})");
  // Arrives at the same moment as m1 and is therefore refused by the gate.
  deliver("editorial/chat", R"({"id":"m2","content":"refused by the gate"})");
  deliver("editorial/reaction", R"({"emoji":"no reaction"})");
  // JSON that breaks off after the key, so parsing fails.
  deliver("editorial/chat", R"({"content":)");
  // Admission happens in the callback and the handling later on the executor, so all four leases
  // are open here. Each has to end, whether its packet is used, gated, incomplete or unreadable.
  EXPECT_EQ(admission->inFlight(), 4);
  executor.runUntilIdle();
  EXPECT_EQ(admission->inFlight(), 0);

  // Stale: the service left the room before the work ran.
  executor.advance(1s);
  deliver("editorial/chat", R"({"id":"m3","content":"stale"})");
  chat->detach();
  executor.runUntilIdle();
  EXPECT_EQ(admission->inFlight(), 0);
  EXPECT_TRUE(chat->messages.value().empty());

  // Gone: the service ended before the work ran.
  chat->attach(player);
  deliver("editorial/chat", R"({"id":"m4","content":"orphan"})");
  // The work is already queued when the service ends, and its lease has to end without it.
  chat.reset();
  executor.runUntilIdle();
  EXPECT_EQ(admission->inFlight(), 0);
}

TEST_F(ChatServiceTest, TheListKeepsArrivalOrderTheFirstCopyAndTheNewest200) {
  const auto player = join("player");
  auto chat = makeChat();
  chat->attach(player);
  // The later timestamp arrives first and stays first, because live lines are not sorted.
  chat->appendMessage(chatLine("late", "ann", "hello", kChatServiceStart + 10s), true);
  chat->appendMessage(chatLine("early", "ann", "hello", kChatServiceStart), true);
  // Same author and wire ID as the first line, so it is ignored: the text stays "hello" and the
  // unread count does not rise. The same wire ID from bob is a different key and is added.
  chat->appendMessage(chatLine("late", "ann", "an edit"), true);
  chat->appendMessage(chatLine("late", "bob", "another sender"), true);
  EXPECT_EQ(lineIDs(chat->messages.value()), (std::vector<std::string>{"late", "early", "late"}));
  EXPECT_EQ(chat->messages.value().front().text, "hello");
  EXPECT_EQ(chat->unreadCount.value(), 3);

  // The 201st message pushes out the oldest; its key still counts as unread
  // until the set grows past 200 keys and is pruned.
  for (int index = 0; index < 197; ++index) chat->appendMessage(chatLine("n" + std::to_string(index)), false);
  ASSERT_EQ(chat->messages.value().size(), 200u);
  chat->appendMessage(chatLine("n197"), true);
  ASSERT_EQ(chat->messages.value().size(), 200u);
  EXPECT_EQ(chat->messages.value().front().wireID, "early");
  EXPECT_TRUE(chat->unreadIDs().contains(ChatEntityKey{"ann", "late"}));
  EXPECT_EQ(chat->unreadCount.value(), 4);
  // Adds 197 unread keys to the four already there. The 201st key sets off the pruning, and ann's
  // "late", long gone from the list, leaves the set.
  for (int index = 198; index < 395; ++index) chat->appendMessage(chatLine("n" + std::to_string(index)), true);
  EXPECT_LE(chat->unreadIDs().size(), 200u);
  EXPECT_FALSE(chat->unreadIDs().contains(ChatEntityKey{"ann", "late"}));
}

TEST_F(ChatServiceTest, ABurstIsWrittenOnceAndADetachWritesAtOnce) {
  const auto player = join("player");
  auto chat = makeChat();
  chat->attach(player);
  const int before = store->roomWrites;
  // Five lines in 200 ms, less than the delay needs to run out after the last of them.
  for (int index = 0; index < 5; ++index) {
    chat->appendMessage(chatLine("m" + std::to_string(index)), true);
    executor.advance(40ms);
  }
  EXPECT_EQ(store->roomWrites, before);
  // The delay ends within this step and writes all five lines together.
  executor.advance(100ms);
  EXPECT_EQ(store->roomWrites, before + 1);
  EXPECT_FALSE(chat->hasPendingPersistence());

  chat->appendMessage(chatLine("m5"), true);
  chat->detach();
  // No time has passed since m5 was appended, so this write came from the detach itself.
  EXPECT_EQ(store->roomWrites, before + 2);
  runAll();  // the cancelled debounce writes nothing
  EXPECT_EQ(store->roomWrites, before + 2);
  // The record holds the whole list, m0 to m5, and not just the line of the last write.
  EXPECT_EQ(stored(kRoom).size(), 6u);

  // Without a room key a change owes nothing.
  chat->clearMessages();
  EXPECT_FALSE(chat->hasPendingPersistence());
}

TEST_F(ChatServiceTest, ResettingDropsTheOwedWriteAndEveryRoomsHistory) {
  const auto player = join("player");
  // A history of a room this chat is not attached to, which the reset has to remove as well.
  cache->save(std::vector{chatLine("b1", "bob")}, "other", kChatServiceStart);
  auto chat = makeChat();
  chat->attach(player);
  chat->appendMessage(chatLine("a1"), true);
  chat->draftText.set("keep");
  // True keeps the draft; the call with false further down clears it.
  chat->resetHistory(true);
  EXPECT_EQ(chat->draftText.value(), "keep");
  EXPECT_TRUE(chat->messages.value().empty());
  // Runs past the delay of the write owed for a1. Had the reset not cancelled it, the room's
  // record would come back after the deletion.
  runAll();
  EXPECT_TRUE(store->allKeys(EditorialChatCache::kKeyPrefix).empty());
  chat->resetHistory(false);
  EXPECT_EQ(chat->draftText.value(), "");
}

TEST_F(ChatServiceTest, TheCommentStoreTokenAndAReconnectOfAnotherRoom) {
  const auto player = join("player");
  auto chat = makeChat();
  // With no store configured yet, the token is dropped and not kept for later.
  chat->updateCommentStoreToken("early");
  EXPECT_FALSE(chat->commentStore());
  chat->attach(player);
  chat->configureCommentStore("https://127.0.0.1:1", "0f8e2c4a-1b2c-4d3e-8f90-123456789abc", "first");
  ASSERT_TRUE(chat->commentStore());
  // An empty token is ignored, so a failed refresh cannot wipe out one that still works.
  chat->updateCommentStoreToken("");
  EXPECT_EQ(chat->commentStore()->token, "first");
  chat->updateCommentStoreToken("second");
  EXPECT_EQ(chat->commentStore()->token, "second");
  // Another attach drops the store.
  chat->attach(player, "other");
  EXPECT_FALSE(chat->commentStore());
}

struct ChatMergeCase {
  const char* name;
  std::vector<SavedEditorialComment> comments;
  std::vector<std::string> lineIDs;
};

SavedEditorialComment savedLine(std::string wireID, std::string author = "ann", std::string content = "savedLine",
                                platform::SystemTime createdAt = kChatServiceStart) {
  SavedEditorialComment comment;
  // The id is built before wireID is moved away, and the name below is read from the member
  // because author has been moved by then.
  comment.id = "s-" + wireID;
  comment.wireID = std::move(wireID);
  comment.authorIdentity = std::move(author);
  comment.authorName = comment.authorIdentity + " name";
  comment.content = std::move(content);
  comment.createdAt = createdAt;
  return comment;
}

TEST(ChatServiceMerge, SavedCommentsJoinTheListByKey) {
  // The line a1 is five seconds newer than a2 but stands first, so sorting by time has to swap
  // them.
  const std::vector<ChatMessage> current{chatLine("a1", "ann", "live", kChatServiceStart + 5s),
                                         chatLine("a2", "ann", "x", kChatServiceStart)};

  // A known key takes the resolution only.
  auto resolved = savedLine("a1", "ann", "other text");
  resolved.resolved = true;
  resolved.resolvedBy = "Bob";
  // The saved copy has a different text and an earlier time. The live line keeps its own for both
  // and takes over just who resolved it.
  auto merged = ChatService::mergeSavedComments({resolved}, current);
  EXPECT_EQ(lineIDs(merged), (std::vector<std::string>{"a2", "a1"}));  // sorted by timestamp
  EXPECT_EQ(merged[1].text, "live");
  EXPECT_TRUE(merged[1].resolved);
  EXPECT_EQ(merged[1].resolvedBy, "Bob");

  // Comments that would not be well-formed messages stay out; a one-digit
  // hour is no timecode.
  auto longName = savedLine("n1");
  longName.authorName = std::string(161, 'n');
  auto timecoded = savedLine("t1");
  timecoded.timecode = "1:00:00:00";
  // e1 has no content and n1 has a name of 161 characters, so both are left out. t1 stays and
  // loses nothing but its timecode.
  merged = ChatService::mergeSavedComments({savedLine("e1", "ann", ""), longName, timecoded}, {});
  EXPECT_EQ(lineIDs(merged), std::vector<std::string>{"t1"});
  EXPECT_FALSE(merged.front().timecode);
  EXPECT_EQ(merged.front().senderRole, "participant");

  // 250 in all: the 200 newest by timestamp.
  std::vector<SavedEditorialComment> many;
  for (int index = 0; index < 250; ++index) {
    // Time runs against the index: c0 is the newest at 250 s and c249 the oldest at 1 s. The 200
    // newest are c0 to c199, and sorted upwards they start with c199 at 51 s.
    many.push_back(savedLine("c" + std::to_string(index), "ann", "savedLine",
                             kChatServiceStart + std::chrono::seconds(250 - index)));
  }
  merged = ChatService::mergeSavedComments(many, {});
  ASSERT_EQ(merged.size(), 200u);
  EXPECT_EQ(merged.front().wireID, "c199");
  EXPECT_EQ(merged.back().wireID, "c0");
}

}  // namespace
}  // namespace qel::conference
