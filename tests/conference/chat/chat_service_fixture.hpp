// The chat service on the conference room fixture, with a scripted HTTP
// client behind its comment store and a recorder of what reaches another
// participant's room.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../services/fake_http_transport.hpp"
#include "conference/chat/chat_service.hpp"
#include "conference/conference_room_fixture.hpp"

namespace qel::conference {

// The packets of the chat topics a room receives, in order.
class ChatPacketRecorder final : public platform::room::RoomDelegate {
 public:
  struct Packet {
    std::string topic;
    nlohmann::json body;
  };
  void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>&,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    // With exceptions turned off, a malformed payload parses to a discarded value, which is
    // recorded like the rest instead of throwing out of the callback. No topic is left out here,
    // so a test has to look at `topic` itself.
    packets.push_back({topic, nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false)});
  }
  std::vector<Packet> packets;  // the fixture's one executor only
};

// Counts the history writes of rooms (the manifest's are left out).
class CountingHistoryStore final : public EditorialChatCacheStore {
 public:
  std::optional<std::vector<std::uint8_t>> data(std::string_view key) const override { return inner.data(key); }
  void set(std::span<const std::uint8_t> bytes, std::string_view key) override {
    // Counts each write as it passes, even one that stores the same bytes again. Removals and
    // reads go through uncounted.
    if (key.starts_with(EditorialChatCache::kRoomKeyPrefix)) ++roomWrites;
    inner.set(bytes, key);
  }
  void removeObject(std::string_view key) override { inner.removeObject(key); }
  std::vector<std::string> allKeys(std::string_view prefix) const override { return inner.allKeys(prefix); }

  InMemoryEditorialChatCacheStore inner;
  int roomWrites = 0;
};

class ChatServiceFixture : public ConferenceRoomTest {
 protected:
  static constexpr const char* kRoomID = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
  static constexpr const char* kBaseURL = "https://127.0.0.1:8443";

  std::shared_ptr<ChatService> makeChat() {
    // Each chat built here shares the fixture's admission, hidden senders, cache and HTTP client,
    // so a second one works on the cache the first wrote to. It has no room until `attach` is
    // called.
    return ChatService::create(
        {.loop = executor, .admission = admission, .hiddenSenders = hidden, .cache = cache, .http = http});
  }

  // A chat attached to `identity`'s own room.
  std::shared_ptr<ChatService> chatOf(const std::shared_ptr<platform::room::Room>& room) {
    auto chat = makeChat();
    chat->attach(room);
    return chat;
  }

  std::shared_ptr<ChatPacketRecorder> recordOn(const std::shared_ptr<platform::room::Room>& room) {
    auto recorder = std::make_shared<ChatPacketRecorder>();
    room->addDelegate(recorder);
    // The fixture holds a share of its own, so the recorder lives on when a test drops the
    // returned pointer.
    recorders.push_back(recorder);
    return recorder;
  }

  bool sendNow(ChatService& chat, std::string text, std::optional<std::string> timecode = std::nullopt,
               EditorialReviewFields review = {}) {
    // `send` is a coroutine working on a chat passed by reference; it is driven to its end before
    // this method returns, so the reference stays valid throughout.
    auto task = platform::spawn(executor, chat.send(std::move(text), std::move(timecode), std::move(review)));
    return runToEnd(task).value();
  }

  void sendDraftNow(ChatService& chat, std::optional<std::string> timecode = std::nullopt) {
    runToEnd(platform::spawn(executor, chat.sendDraft(std::move(timecode))));
  }

  // A packet as `from` publishes it, delivered to everyone.
  void publishFrom(const std::shared_ptr<platform::room::Room>& from, const std::string& topic,
                   const nlohmann::json& body) {
    const auto text = body.dump();
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end());
    // The lambda is a temporary and holds the captures the coroutine reads. Spawning and running
    // to the end stay in one statement, so it lives until the coroutine has finished.
    runToEnd(platform::spawn(executor, [from, bytes, topic]() -> asio::awaitable<void> {
      auto operation = from->localParticipant()->publishData(
          *bytes, {.topic = topic, .reliable = true, .destinationIdentities = {}});
      co_await std::move(operation);
    }));
    // The publication may end before the rooms have handled their copies; this runs what is still
    // queued, so the effects can be checked right after the call.
    executor.runUntilIdle();
  }

 public:
  static ChatMessage line(std::string wireID, std::string author, std::string text = "hello") {
    // Each line gets the same time, one second after the epoch; being a whole second, it survives
    // the stored form unchanged.
    return ChatMessage(std::move(wireID), author, author + " name", "participant", std::move(text),
                       platform::SystemTime(std::chrono::seconds(1)), std::nullopt, {}, {}, false, std::nullopt);
  }

 protected:
  static services::HttpOutcome commentsReply(const std::vector<nlohmann::json>& comments) {
    return services::test::FakeHttpTransport::reply(200, nlohmann::json{{"version", 1}, {"comments", comments}}.dump(),
                                                    {{"Content-Type", "application/json"}});
  }

  static nlohmann::json savedComment(const std::string& wireID, const std::string& author,
                                     const std::string& content = "saved", bool resolved = false) {
    // The comment's own `id` differs from its `wireId`, `w1` giving `c-w1`, so mixing up the two
    // shows. Comments built here share one `createdAt`, which therefore cannot settle their order.
    return {{"id", "c-" + wireID},      {"wireId", wireID},
            {"authorIdentity", author}, {"authorName", author + " name"},
            {"content", content},       {"createdAt", "2026-03-05T07:08:09Z"},
            {"resolved", resolved}};
  }

  std::shared_ptr<EditorialInboundAdmission> admission = EditorialInboundAdmission::create();
  std::shared_ptr<EditorialHiddenSenders> hidden = std::make_shared<EditorialHiddenSenders>();
  // Must be declared before `cache`: members are initialised in the order of declaration, and the
  // cache is built on this store. Keeping the pointer lets a test read `roomWrites`.
  std::shared_ptr<CountingHistoryStore> store = std::make_shared<CountingHistoryStore>();
  std::shared_ptr<EditorialChatCache> cache = std::make_shared<EditorialChatCache>(store);
  std::shared_ptr<services::test::FakeHttpTransport> http = std::make_shared<services::test::FakeHttpTransport>();
  std::vector<std::shared_ptr<ChatPacketRecorder>> recorders;
};

}  // namespace qel::conference
