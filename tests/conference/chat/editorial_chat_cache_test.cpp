#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/chat/editorial_chat_cache.hpp"
#include "platform/data/iso8601.hpp"
#include "platform/data/json.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "platform/storage/sqlite_key_value_store.hpp"
#include "support/temporary_folder.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;
using Cache = EditorialChatCache;
using Bytes = std::vector<std::uint8_t>;

const platform::SystemTime kStart = *platform::parseIso8601("2026-03-05T07:08:09Z");

ChatMessage message(int index, std::string text = "hello", std::string sender = "ed") {
  return ChatMessage("w" + std::to_string(index), sender, "Ed", "participant", std::move(text), kStart, std::nullopt,
                     {}, {}, false, std::nullopt);
}

std::vector<ChatMessage> messages(int count, int first = 0) {
  std::vector<ChatMessage> list;
  for (int index = first; index < first + count; ++index) list.push_back(message(index));
  return list;
}

std::vector<std::string> wireIDs(const std::vector<ChatMessage>& list) {
  std::vector<std::string> ids;
  for (const auto& value : list) ids.push_back(value.wireID);
  return ids;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string recordKey(std::string_view room) { return std::string(Cache::kRoomKeyPrefix) + std::string(room); }

class EditorialChatCacheTest : public testing::Test {
 protected:
  std::shared_ptr<platform::MemoryKeyValueStore> defaults = std::make_shared<platform::MemoryKeyValueStore>();
  Cache cache{std::make_shared<KeyValueEditorialChatCacheStore>(defaults)};

  std::optional<Cache::Manifest> manifest() const {
    const auto stored = defaults->getBytes(Cache::kManifestKey);
    return stored ? Cache::decodeManifest(*stored) : std::nullopt;
  }
  std::vector<std::string> manifestRooms() const {
    std::vector<std::string> rooms;
    for (const auto& entry : manifest().value_or(Cache::Manifest{}).entries) rooms.push_back(entry.roomKey);
    return rooms;
  }
  void putRecord(std::string_view room, const Cache::Envelope& envelope) {
    (void)defaults->setBytes(recordKey(room), *Cache::encode(envelope));
  }
};

TEST_F(EditorialChatCacheTest, InvalidRoomKeysTouchNothing) {
  (void)defaults->setBytes("qel.editorial.chat.v1.old", bytes("x"));
  for (const auto& room :
       {std::string(), std::string(1025, 'r'), std::string("a\nb"), std::string("a\u200Bb"), std::string("\xC3\x28")}) {
    cache.save(messages(3), room, kStart);
    EXPECT_TRUE(cache.load(room, kStart).empty());
  }
  EXPECT_EQ(defaults->keys(), std::vector<std::string>{"qel.editorial.chat.v1.old"});
  EXPECT_FALSE(cache.purgedLegacyEntries());

  cache.save(messages(1), std::string(1024, 'r'), kStart);
  EXPECT_EQ(cache.load(std::string(1024, 'r'), kStart).size(), 1u);
}

TEST_F(EditorialChatCacheTest, KeepsTheLastTwoHundredValidMessagesInOrder) {
  cache.save(messages(250), "room", kStart);
  const auto loaded = cache.load("room", kStart);
  EXPECT_EQ(wireIDs(loaded), wireIDs(messages(200, 50)));

  auto list = messages(6);
  list[1].text = " \n";
  list[2].senderName = std::string(161, 'n');
  list[3].senderRole = std::string(33, 'r');
  list[4].wireID = "w0";  // the same sender and wire id as the first
  list[5].timestamp = kStart + 1500ms;
  cache.save(list, "room", kStart);
  const auto kept = cache.load("room", kStart);
  EXPECT_EQ(wireIDs(kept), (std::vector<std::string>{"w0", "w5"}));
  EXPECT_EQ(kept.back().timestamp, kStart + 1s);  // whole seconds
}

TEST_F(EditorialChatCacheTest, InvalidMessagesInAStoredRecordAreDroppedAndTheRecordRewritten) {
  auto list = messages(3);
  list[1].senderId.clear();
  putRecord("room", {2, "room", list});
  cache.save({}, "other", kStart);  // no manifest entry yet: the record is an orphan
  EXPECT_FALSE(defaults->contains(recordKey("room")));

  cache.save(messages(3), "room", kStart);
  putRecord("room", {2, "room", list});
  EXPECT_EQ(wireIDs(cache.load("room", kStart)), (std::vector<std::string>{"w0", "w2"}));
  EXPECT_EQ(Cache::decodeEnvelope(*defaults->getBytes(recordKey("room")))->messages.size(), 2u);
}

TEST_F(EditorialChatCacheTest, SavesTheLongestRunOfNewestMessagesThatFits) {
  // 200 messages of about 2 KB: the newest k fit within the bound, k + 1 do
  // not. Padding the oldest of those k (by less than one message, so it
  // stays within 4000 units) makes their record exactly the bound.
  std::vector<ChatMessage> list;
  for (int index = 0; index < 200; ++index) list.push_back(message(index, std::string(1900, 'x')));
  const auto tailSize = [&](std::size_t count) {
    return Cache::encode(Cache::Envelope{2, "room", {list.end() - static_cast<std::ptrdiff_t>(count), list.end()}})
        ->size();
  };
  std::size_t fitting = 0;
  while (tailSize(fitting + 1) <= Cache::kMaximumRecordBytes) ++fitting;
  auto& oldestKept = list[list.size() - fitting];
  oldestKept.text += std::string(Cache::kMaximumRecordBytes - tailSize(fitting), 'y');
  ASSERT_EQ(tailSize(fitting), Cache::kMaximumRecordBytes);
  ASSERT_TRUE(oldestKept.isWellFormed());

  cache.save(list, "room", kStart);
  EXPECT_EQ(defaults->getBytes(recordKey("room"))->size(), Cache::kMaximumRecordBytes);
  EXPECT_EQ(cache.load("room", kStart).size(), fitting);
  EXPECT_EQ(manifest()->entries.at(0).byteCount, static_cast<std::int64_t>(Cache::kMaximumRecordBytes));

  oldestKept.text += "y";
  cache.save(list, "room", kStart);
  EXPECT_EQ(cache.load("room", kStart).size(), fitting - 1);
}

TEST_F(EditorialChatCacheTest, EvictsTheLeastRecentlyUsedRoomButNeverTheOneBeingSaved) {
  for (int room = 1; room <= 8; ++room) cache.save(messages(1), "r" + std::to_string(room), kStart + room * 1s);
  EXPECT_EQ(cache.load("r1", kStart + 9s).size(), 1u);
  cache.save(messages(1), "r9", kStart + 10s);
  EXPECT_FALSE(defaults->contains(recordKey("r2")));
  EXPECT_EQ(manifestRooms(), (std::vector<std::string>{"r3", "r4", "r5", "r6", "r7", "r8", "r1", "r9"}));

  // Bytes: a room that alone fills most of the bound pushes the others out.
  std::vector<ChatMessage> large;
  for (int index = 0; index < 120; ++index) large.push_back(message(index, std::string(3000, 'x')));
  cache.save(large, "big", kStart + 11s);
  cache.save(large, "bigger", kStart + 12s);
  EXPECT_EQ(manifestRooms(), std::vector<std::string>{"bigger"});
  EXPECT_EQ(cache.load("bigger", kStart + 13s).size(), 120u);
  EXPECT_TRUE(cache.load("big", kStart + 14s).empty());
}

TEST_F(EditorialChatCacheTest, DeletesForeignStaleAndOrphanRecordsAtTheNextUse) {
  cache.save(messages(2), "moved", kStart);
  cache.save(messages(2), "old", kStart + 1s);
  cache.save(messages(2), "good", kStart + 2s);
  putRecord("moved", {2, "elsewhere", messages(2)});
  putRecord("old", {1, "old", messages(2)});
  putRecord("orphan", {2, "orphan", messages(2)});
  (void)defaults->setBytes(recordKey("empty"), Bytes{});
  (void)defaults->setBytes("qel.editorial.chat.rooms", bytes("legacy"));
  (void)defaults->setText("unrelated", "kept");

  Cache fresh(std::make_shared<KeyValueEditorialChatCacheStore>(defaults));
  EXPECT_EQ(fresh.load("good", kStart + 3s).size(), 2u);
  EXPECT_TRUE(fresh.purgedLegacyEntries());
  EXPECT_EQ(defaults->keys(),
            (std::vector<std::string>{std::string(Cache::kManifestKey), recordKey("good"), "unrelated"}));
  EXPECT_TRUE(fresh.load("moved", kStart).empty());
  EXPECT_EQ(manifestRooms(), std::vector<std::string>{"good"});
}

TEST_F(EditorialChatCacheTest, OversizedOrUnreadableDataCountsAsNothing) {
  cache.save(messages(2), "room", kStart);
  (void)defaults->setBytes(recordKey("room"), Bytes(Cache::kMaximumRecordBytes + 1, ' '));
  EXPECT_TRUE(cache.load("room", kStart).empty());
  EXPECT_FALSE(defaults->contains(recordKey("room")));

  for (const auto& record : {std::string("{"), std::string(R"({"version":2,"roomKey":"room","messages":[{"id":1}]})"),
                             std::string(R"({"version":"2","roomKey":"room","messages":[]})")}) {
    (void)defaults->setBytes(recordKey("room"), bytes(record));
    EXPECT_TRUE(cache.load("room", kStart).empty()) << record;
    EXPECT_FALSE(defaults->contains(recordKey("room"))) << record;
  }

  // A manifest too large to read counts as empty: every record is an orphan.
  cache.save(messages(2), "room", kStart);
  (void)defaults->setBytes(Cache::kManifestKey, Bytes(Cache::kMaximumManifestBytes + 1, ' '));
  EXPECT_TRUE(cache.load("room", kStart).empty());
}

TEST_F(EditorialChatCacheTest, AManifestListingARoomTwiceLosesItsRecord) {
  cache.save(messages(2), "room", kStart);
  const Cache::Manifest twice{2, {{"room", 5, 1}, {"room", 7, 1}}};
  (void)defaults->setBytes(Cache::kManifestKey, *Cache::encode(twice));
  cache.save(messages(1), "other", kStart + 1s);
  EXPECT_FALSE(defaults->contains(recordKey("room")));
  EXPECT_EQ(manifest()->entries.front().roomKey, "room");
  EXPECT_EQ(manifest()->entries.front().lastAccessMilliseconds, 5);
  EXPECT_TRUE(cache.load("room", kStart + 2s).empty());
  EXPECT_EQ(manifestRooms(), std::vector<std::string>{"other"});
}

TEST_F(EditorialChatCacheTest, AnEmptyListIsStoredNotDeleted) {
  cache.save(messages(2), "room", kStart);
  cache.save({}, "room", kStart + 5s);
  const auto record = Cache::decodeEnvelope(*defaults->getBytes(recordKey("room")));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->messages.empty());
  ASSERT_EQ(manifest()->entries.size(), 1u);
  EXPECT_EQ(manifest()->entries[0].lastAccessMilliseconds,
            std::chrono::duration_cast<std::chrono::milliseconds>((kStart + 5s).time_since_epoch()).count());
  EXPECT_EQ(manifest()->entries[0].byteCount, static_cast<std::int64_t>(defaults->getBytes(recordKey("room"))->size()));
}

TEST_F(EditorialChatCacheTest, RemoveAllLeavesNoKeyOfTheCache) {
  cache.save(messages(2), "a", kStart);
  cache.save(messages(2), "b", kStart);
  (void)defaults->setBytes("qel.editorial.chat.v1", bytes("x"));
  (void)defaults->setText("other", "kept");
  cache.removeAll();
  EXPECT_EQ(defaults->keys(), std::vector<std::string>{"other"});
}

TEST(EditorialChatCache, InMemoryStoreHoldsAHistory) {
  const auto store = std::make_shared<InMemoryEditorialChatCacheStore>();
  Cache cache(store);
  cache.save(messages(3), "room", kStart);
  EXPECT_EQ(cache.load("room", kStart).size(), 3u);
  EXPECT_EQ(store->allKeys(Cache::kKeyPrefix).size(), 2u);
}

TEST(EditorialChatCache, ANewCacheOverTheSameFileLoadsTheSameMessages) {
  platform::gpu::testing::TemporaryFolder folder;
  const auto file = folder.path() / "defaults.sqlite3";
  auto list = messages(3);
  list[1] = ChatMessage("w1", "ed", "Ed", "admin", "note", kStart, "01:00:00:00", {{"\U0001F525", {"a", "b"}}},
                        EditorialReviewFields(true, EditorialMarkerColor::green, "2:edw0"), true, "Ann");
  {
    auto store = platform::SqliteKeyValueStore::open(file);
    ASSERT_TRUE(store);
    Cache cache(
        std::make_shared<KeyValueEditorialChatCacheStore>(std::shared_ptr<platform::KeyValueStore>(std::move(*store))));
    cache.save(list, "room", kStart);
  }
  auto store = platform::SqliteKeyValueStore::open(file);
  ASSERT_TRUE(store);
  Cache cache(
      std::make_shared<KeyValueEditorialChatCacheStore>(std::shared_ptr<platform::KeyValueStore>(std::move(*store))));
  EXPECT_EQ(cache.load("room", kStart + 1s), list);
}

}  // namespace
}  // namespace qel::conference
