/*
 * Exercises a set of hidden senders kept per room, with optional storage as one JSON object.
 * Hiding a new sender updates the set, raises the revision, notifies subscribers and rewrites the
 * stored value, if there is a store. The tests watch those effects through a small observer and by
 * reading the store back. Loading happens on construction, so tests of stored data write it before
 * creating the instance.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "conference/editorial/editorial_hidden_senders.hpp"
#include "platform/data/json.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "platform/storage/sqlite_key_value_store.hpp"
#include "support/temporary_folder.hpp"

namespace qel::conference {
namespace {

using platform::MemoryKeyValueStore;

// Counts the revisions and notices an instance gives.
struct Observed {
  // Both callbacks capture this, so the observer must stay where it was built for as long as the
  // subscriptions live.
  explicit Observed(EditorialHiddenSenders& senders)
      : revisions(senders.revision().subscribe([this](const std::int64_t&) { ++revisionCount; })),
        notices(senders.didChange().subscribe([this] { ++noticeCount; })) {}
  // Members initialise in declaration order, so the counters must stay above the subscriptions.
  // The revision callback already runs during subscribe and lifts this from -1 to 0; declared
  // later, the counter would be set only after that call.
  int revisionCount = -1;  // the first call reports the current value
  int noticeCount = 0;
  platform::Subscription revisions;
  platform::Subscription notices;
};

// Gives nothing when the key is absent, which lets a test tell "never written" from "written as
// empty". Any text present must parse, as the result is dereferenced.
std::optional<platform::Json> storedValue(const platform::KeyValueStore& store) {
  const auto text = store.getText(EditorialHiddenSenders::kStorageKey);
  if (!text) return std::nullopt;
  return *platform::parseJson(*text);
}

TEST(EditorialHiddenSenders, HidesOncePerRoomAndIdentity) {
  const auto store = std::make_shared<MemoryKeyValueStore>();
  EditorialHiddenSenders senders(store);
  Observed observed(senders);

  senders.hide("b", "room");
  senders.hide("a", "room");
  EXPECT_EQ(observed.noticeCount, 2);
  EXPECT_EQ(observed.revisionCount, 2);
  EXPECT_EQ(senders.revision().value(), 2);
  // The identities are stored in ascending order, although "b" was hidden first.
  EXPECT_EQ(storedValue(*store), platform::Json::parse(R"({"room":["a","b"]})"));

  // Repeats and empty or missing keys change nothing and tell nobody.
  store->remove(EditorialHiddenSenders::kStorageKey);
  // The stored value was just removed, so a needless rewrite by any of these calls would bring it
  // back and fail the last check.
  senders.hide("a", "room");
  senders.hide("c", std::nullopt);
  senders.hide("c", "");
  senders.hide("", "room");
  EXPECT_EQ(observed.noticeCount, 2);
  EXPECT_EQ(senders.revision().value(), 2);
  EXPECT_FALSE(storedValue(*store));
}

TEST(EditorialHiddenSenders, LooksUpExactlyAsGiven) {
  EditorialHiddenSenders senders;
  senders.hide("ann", "Room");
  senders.hide(" bob", "Room");
  EXPECT_TRUE(senders.isHidden("ann", "Room"));
  EXPECT_FALSE(senders.isHidden("ann", "room"));
  EXPECT_FALSE(senders.isHidden("ann", "other"));
  EXPECT_FALSE(senders.isHidden("bob", "Room"));
  EXPECT_TRUE(senders.isHidden(" bob", "Room"));
  EXPECT_FALSE(senders.isHidden(std::nullopt, "Room"));
  EXPECT_FALSE(senders.isHidden("ann", std::nullopt));
  // The lookups for "room" and "other" must not create entries, so "Room" remains the only one.
  EXPECT_EQ(senders.rooms().size(), 1u);
}

TEST(EditorialHiddenSenders, LoadsAStoredObjectOfStringArraysOrNothing) {
  struct Case {
    const char* stored;
    EditorialHiddenSenders::Rooms rooms;
  };
  // Loading is all or nothing: one value that is not an array of strings discards the valid rooms
  // beside it. Repeated identities collapse, while the empty room key and the empty array are
  // kept.
  const Case cases[] = {
      {R"({"r":["a","a","b"],"":["x"],"e":[]})", {{"r", {"a", "b"}}, {"", {"x"}}, {"e", {}}}},
      {R"({"r":["a"],"s":3})", {}},
      {R"({"r":["a",1]})", {}},
      {R"(["a"])", {}},
      {R"(not json)", {}},
  };
  for (const auto& test : cases) {
    const auto store = std::make_shared<MemoryKeyValueStore>();
    store->setText(EditorialHiddenSenders::kStorageKey, test.stored);
    EditorialHiddenSenders senders(store);
    EXPECT_EQ(senders.rooms(), test.rooms) << test.stored;
    // Loading does not count as a change, so the revision starts at 0 even when rooms were found.
    EXPECT_EQ(senders.revision().value(), 0);
  }
  // A value of another type reads as nothing; the empty room key is only
  // ever found through a stored value.
  const auto store = std::make_shared<MemoryKeyValueStore>();
  store->setInteger(EditorialHiddenSenders::kStorageKey, 1);
  EXPECT_TRUE(EditorialHiddenSenders(store).rooms().empty());
  store->setText(EditorialHiddenSenders::kStorageKey, R"({"":["x"]})");
  // A missing room is looked up as the empty key, which hide refuses to create but stored data may
  // contain.
  EXPECT_TRUE(EditorialHiddenSenders(store).isHidden("x", std::nullopt));
}

TEST(EditorialHiddenSenders, AMalformedStoredRoomIsLostAtTheNextHide) {
  const auto store = std::make_shared<MemoryKeyValueStore>();
  store->setText(EditorialHiddenSenders::kStorageKey, R"({"r":["a","a"],"s":3})");
  EditorialHiddenSenders senders(store);
  senders.hide("n", "new");
  // The bad "s" made the whole value load as nothing, and hide writes the complete set rather than
  // one room, so "r" disappears too.
  EXPECT_EQ(storedValue(*store), platform::Json::parse(R"({"new":["n"]})"));

  store->setText(EditorialHiddenSenders::kStorageKey, R"({"r":["b","a","a"]})");
  EditorialHiddenSenders repeated(store);
  repeated.hide("c", "r");
  EXPECT_EQ(storedValue(*store), platform::Json::parse(R"({"r":["a","b","c"]})"));
}

TEST(EditorialHiddenSenders, WithoutAStoreBehavesAlikeButWritesNothing) {
  EditorialHiddenSenders senders;
  Observed observed(senders);
  senders.hide("a", "room");
  EXPECT_TRUE(senders.isHidden("a", "room"));
  EXPECT_EQ(observed.noticeCount, 1);
  EXPECT_EQ(senders.revision().value(), 1);
}

TEST(EditorialHiddenSenders, AReleasedSubscriberHearsNothing) {
  EditorialHiddenSenders senders;
  int heard = 0;
  auto subscription = senders.didChange().subscribe([&] { ++heard; });
  subscription.cancel();
  senders.hide("a", "room");
  EXPECT_EQ(heard, 0);
}

TEST(EditorialHiddenSenders, SurvivesAReloadFromTheSameFile) {
  // Declared first, so the folder is destroyed last, after the stores that use its file.
  platform::gpu::testing::TemporaryFolder folder;
  const auto file = folder.path() / "defaults.sqlite3";
  {
    auto store = platform::SqliteKeyValueStore::open(file);
    ASSERT_TRUE(store);
    // The instance takes over the store, and both end with this block, so the file is closed
    // before it is opened again.
    EditorialHiddenSenders senders(std::shared_ptr<platform::KeyValueStore>(std::move(*store)));
    senders.hide("zed", "room");
    senders.hide("e\u0301mile", "room");
    senders.hide("fay", "room");
  }
  auto store = platform::SqliteKeyValueStore::open(file);
  ASSERT_TRUE(store);
  const std::shared_ptr<platform::KeyValueStore> reopened(std::move(*store));
  EditorialHiddenSenders senders(reopened);
  EXPECT_TRUE(senders.isHidden("zed", "room"));
  EXPECT_TRUE(senders.isHidden("e\u0301mile", "room"));
  // Ascending string order compares the NFC forms: a decomposed "é" sorts
  // after "z" as the precomposed one does, although its first byte is "e".
  EXPECT_EQ(storedValue(*reopened), platform::Json::parse(R"({"room":["fay","zed","e\u0301mile"]})"));
}

}  // namespace
}  // namespace qel::conference
