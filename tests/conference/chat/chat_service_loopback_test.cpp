// Two clients of one loopback room, each room on its own strand and the
// chat on a running main loop: what one publishes reaches the other's chat
// through admission, the gate and the debounced history.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/chat/chat_service.hpp"
#include "support/future_wait.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/storage/sqlite_key_value_store.hpp"
#include "support/temporary_folder.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;
using platform::room::Room;
using test_support::runOnLoop;

constexpr const char* kLoopbackChatRoom = "editorial";

// Counts the room history writes that reach the defaults store.
class CountingSqliteStore final : public EditorialChatCacheStore {
 public:
  explicit CountingSqliteStore(std::shared_ptr<platform::KeyValueStore> store) : inner(std::move(store)) {}
  std::optional<std::vector<std::uint8_t>> data(std::string_view key) const override { return inner.data(key); }
  void set(std::span<const std::uint8_t> bytes, std::string_view key) override {
    // Room records are told apart by their key prefix. Other keys pass through uncounted, so
    // roomWrites can be compared with the number of bursts.
    if (key.starts_with(EditorialChatCache::kRoomKeyPrefix)) ++roomWrites;
    inner.set(bytes, key);
  }
  void removeObject(std::string_view key) override { inner.removeObject(key); }
  std::vector<std::string> allKeys(std::string_view prefix) const override { return inner.allKeys(prefix); }

  KeyValueEditorialChatCacheStore inner;
  int roomWrites = 0;  // main loop only
};

// Runs the main loop on a thread of its own while the test body stays on the test thread. Chat
// state is therefore touched through runOnLoop, and the ends of room calls come back to the test
// through promises.
class ChatServiceLoopbackTest : public ::testing::Test {
 protected:
  ChatServiceLoopbackTest() {
    service->createRoom(kLoopbackChatRoom);
    // The loop starts in the constructor body, when main and the other members already exist,
    // because the new thread uses them through this.
    mainThread = std::thread([this] { main.run(); });
  }
  ~ChatServiceLoopbackTest() override {
    // Stopping lets run() return so that the join can finish. The join has to come before main is
    // destroyed, and a std::thread destroyed while still joinable ends the process.
    main.stop();
    mainThread.join();
  }

  std::shared_ptr<Room> join(const std::string& identity) {
    const std::string token = "token-" + identity;
    platform::room::LoopbackGrant grant;
    grant.room = kLoopbackChatRoom;
    grant.identity = identity;
    grant.name = identity + " name";
    // The grant is registered before the connect that presents its token.
    service->registerGrant(token, grant);
    auto room = Room::create(link);
    std::promise<bool> connected;
    auto done = connected.get_future();
    // The completion refers to a promise on this stack frame, so join waits on the future before
    // it returns.
    room->connect(platform::room::LoopbackRoom::kUrl, token, {.autoSubscribe = false},
                  [&connected](platform::room::RoomResult<void> result) { connected.set_value(result.has_value()); });
    EXPECT_TRUE(test_support::awaitFuture(done));
    return room;
  }

  // Blocks until the publish completes, so two calls in a row go out in order. The body holds just
  // an id and a content; who sent it has to come from the room.
  static void publish(const std::shared_ptr<Room>& from, const std::string& id) {
    const auto text = nlohmann::json{{"id", id}, {"content", "line " + id}}.dump();
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    std::promise<void> sent;
    auto done = sent.get_future();
    from->localParticipant()->publishData(bytes,
                                          {.topic = "editorial/chat", .reliable = true, .destinationIdentities = {}},
                                          [&sent](platform::room::RoomResult<void>) { sent.set_value(); });
    test_support::awaitFuture(done);
  }

  // Waits, with a bound that only a hang reaches, until `done` holds on the
  // main loop.
  template <class F>
  void waitOnMain(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!runOnLoop(main, done)) {
      // ASSERT_LT needs a function returning void, and on failure it leaves this helper but not
      // the calling test.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the chat never got there";
      std::this_thread::sleep_for(10ms);
    }
  }

  std::shared_ptr<ChatService> makeChat(std::shared_ptr<EditorialChatCacheStore> store) {
    return runOnLoop(main, [&] {
      return ChatService::create({.loop = main,
                                  .admission = EditorialInboundAdmission::create(),
                                  .hiddenSenders = std::make_shared<EditorialHiddenSenders>(),
                                  .cache = std::make_shared<EditorialChatCache>(std::move(store)),
                                  .http = nullptr});
    });
  }

  platform::gpu::testing::TemporaryFolder folder;
  platform::MainExecutor main;
  std::thread mainThread;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
};

// Reads the live list, so callers run it inside runOnLoop.
std::vector<std::string> chatIDs(const ChatService& chat) {
  std::vector<std::string> ids;
  for (const auto& message : chat.messages.value()) ids.push_back(message.wireID);
  return ids;
}

TEST_F(ChatServiceLoopbackTest, PublishedChatReachesTheOtherClientGatedInOrderAndWrittenOncePerBurst) {
  const auto file = folder.path() / "defaults.sqlite3";
  std::shared_ptr<platform::KeyValueStore> defaults = platform::SqliteKeyValueStore::open(file).value();
  const auto store = std::make_shared<CountingSqliteStore>(defaults);
  const auto a = join("alice");
  const auto b = join("bob");
  auto chat = makeChat(store);
  runOnLoop(main, [&] { chat->attach(b); });

  // Back to back: the second is faster than the gate and dropped.
  publish(a, "m1");
  publish(a, "m2");
  // Waiting for the owed write as well as for the message closes the first burst. Otherwise m3
  // could join the write still owed for m1, and the count of two writes below would not hold.
  waitOnMain([&] { return !chat->messages.value().empty() && !chat->hasPendingPersistence(); });
  // The loop runs on real time here, so the test has to sleep: 400 ms against the 0.25 s the gate
  // asks between two chat messages of one sender.
  std::this_thread::sleep_for(400ms);  // slower than the gate
  publish(a, "m3");
  publish(a, "m4");
  waitOnMain([&] { return chat->messages.value().size() == 2 && !chat->hasPendingPersistence(); });

  runOnLoop(main, [&] {
    EXPECT_EQ(chatIDs(*chat), (std::vector<std::string>{"m1", "m3"}));
    EXPECT_EQ(chat->unreadCount.value(), 2);
    // The packet carried no name, so this one comes from the grant alice joined with.
    EXPECT_EQ(chat->messages.value().front().senderName, "alice name");
    // One write for the list with m1 and one for the list with m1 and m3.
    EXPECT_EQ(store->roomWrites, 2);
    // The test gives up its reference on the loop, where its other calls into the service run.
    chat.reset();
  });

  // A new service over the same file finds the history.
  std::shared_ptr<platform::KeyValueStore> reopened = platform::SqliteKeyValueStore::open(file).value();
  // The file is opened a second time while the first store is still open, so the lines come from
  // the database and not from the first cache object.
  auto again = makeChat(std::make_shared<KeyValueEditorialChatCacheStore>(reopened));
  runOnLoop(main, [&] {
    // No wait is needed after this: attach has loaded the history by the time it returns.
    again->attach(b);
    EXPECT_EQ(chatIDs(*again), (std::vector<std::string>{"m1", "m3"}));
    again.reset();
  });
}

}  // namespace
}  // namespace qel::conference
