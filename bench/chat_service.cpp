// Attaching the chat to a room with the local history at its byte bound
// (8 rooms of 200 messages whose records together fill the 393,216 bytes
// the cache holds), against the bare reads and JSON parses of the same 8
// records from the same SQLite file. Attach validates every listed record
// (the manifest check), rebuilds the room's messages, masks each text and
// publishes the list; it must stay close to the storage's own cost.
//
// Ends with:
//   chat-attach: <absolute time per attach> on the main loop
//   ratio chat-attach: <attach ns ÷ 8 bare record reads and parses ns> (goal <= 1.5)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "conference/chat/chat_service.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/task.hpp"
#include "platform/storage/sqlite_key_value_store.hpp"

namespace {

using namespace qel;
using conference::ChatMessage;
using conference::EditorialChatCache;

// Times ChatService attaching to one room and compares it with plain record reads over the same
// database. One static Fixture fills the SQLite store through the cache, connects a loopback room
// and creates the service, so both benchmarks see identical records and setup stays outside their
// timed loops. The manual executor does the main loop's work only when driven, which keeps that
// work inside the attach measurement. The main function turns the two recorded times into the
// ratio.
constexpr const char* kRoom = "bench-room";
constexpr int kRooms = 8;

std::string roomKeyOf(int index) { return index == 0 ? std::string(kRoom) : "bench-other-" + std::to_string(index); }

// Texts grow by a whole 22-byte phrase until they reach textBytes, so they can end up to 21 bytes
// beyond it. With 400, the 56-byte opening of message 0 (its é takes two bytes in UTF-8) gains 16
// phrases and ends at 408.
std::vector<ChatMessage> historyOf(std::size_t textBytes) {
  std::vector<ChatMessage> messages;
  const platform::SystemTime start = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (int index = 0; index < 200; ++index) {
    std::string text = "Shot " + std::to_string(index) + ": the grade looks warm, la r\u00E9solution est bonne. ";
    while (text.size() < textBytes) text += "Check the highlights. ";
    messages.emplace_back("wire-" + std::to_string(index), "sender-" + std::to_string(index % 7),
                          "Sender " + std::to_string(index % 7), "participant", text,
                          start + std::chrono::seconds(index), "01:00:00:00", ChatMessage::Reactions{},
                          conference::EditorialReviewFields{}, false, std::nullopt);
  }
  return messages;
}

// The longest histories of which 8 records fit in the cache's bound.
std::vector<ChatMessage> fullHistory() {
  // A failed encode counts as too large and shrinks the text again. With the bound of 393,216
  // bytes, a record may take (393,216 - 1,024) / 8 = 49,024 bytes, about 245 per message including
  // its other fields. The 1,024 bytes held back leave room for differences between this trial
  // record and the saved ones, such as room keys three characters longer.
  for (std::size_t textBytes = 400;; textBytes -= 4) {
    auto history = historyOf(textBytes);
    const auto record = EditorialChatCache::encode({.roomKey = kRoom, .messages = history});
    if (record && record->size() * kRooms <= EditorialChatCache::kMaximumRecordBytes - 1024) return history;
  }
}

struct Fixture {
  Fixture() {
    std::filesystem::remove(file);
    defaults = platform::SqliteKeyValueStore::open(file).value();
    cache =
        std::make_shared<EditorialChatCache>(std::make_shared<conference::KeyValueEditorialChatCacheStore>(defaults));
    const auto history = fullHistory();
    // Counting down writes kRoom, index 0, last, so the room that is attached later is the most
    // recently saved one.
    for (int index = kRooms - 1; index >= 0; --index) {
      cache->save(history, roomKeyOf(index), std::chrono::system_clock::now());
    }
    service->createRoom(kRoom);
    platform::room::LoopbackGrant grant;
    grant.room = kRoom;
    grant.identity = "player";
    service->registerGrant("token", grant);
    room = platform::room::Room::create(link, &main);
    auto connect = platform::spawn(main, [room = room]() -> asio::awaitable<void> {
      auto operation = room->connect(platform::room::LoopbackRoom::kUrl, "token", {.autoSubscribe = false});
      co_await std::move(operation);
    });
    // The coroutine must have finished before the service is created and a benchmark attaches the
    // room. The outcome of the connect is not examined here.
    connect.join();
    chat = conference::ChatService::create({.loop = main,
                                            .admission = conference::EditorialInboundAdmission::create(),
                                            .hiddenSenders = std::make_shared<conference::EditorialHiddenSenders>(),
                                            .cache = cache,
                                            .http = nullptr});
  }
  ~Fixture() { std::filesystem::remove(file); }

  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qel-bench-chat-" + std::to_string(::getpid()) + ".sqlite3");
  std::shared_ptr<platform::SqliteKeyValueStore> defaults;
  std::shared_ptr<EditorialChatCache> cache;
  platform::ManualExecutor main;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::shared_ptr<platform::room::Room> room;
  std::shared_ptr<conference::ChatService> chat;
};

Fixture& fixture() {
  // Built on the first call and kept until exit. The library may call a benchmark function several
  // times while it settles the iteration count, and those calls reuse the same store and room.
  static Fixture shared;
  return shared;
}

void BM_ChatAttach(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    f.chat->attach(f.room);
    // Runs the work that attach queued on the main loop, so the measured time covers it.
    f.main.runUntilIdle();
    benchmark::DoNotOptimize(f.chat->messages.value().data());
  }
  // Checked once after timing, so an attach that loaded little or nothing reports an error instead
  // of a misleadingly short time.
  if (f.chat->messages.value().size() < 190) state.SkipWithError("the history did not load");
}
BENCHMARK(BM_ChatAttach)->UseRealTime()->MinTime(1.0);

void BM_BareRecordReads(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::size_t members = 0;
    for (int index = 0; index < kRooms; ++index) {
      // The key must be built from the cache's own prefix and the same room key as in the Fixture,
      // or the lookup misses.
      const auto value = f.defaults->get(std::string(EditorialChatCache::kRoomKeyPrefix) + roomKeyOf(index));
      const auto* bytes = value ? std::get_if<std::vector<std::uint8_t>>(&*value) : nullptr;
      if (bytes == nullptr) {
        state.SkipWithError("a record is missing");
        return;
      }
      const auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end());
      // Summing the sizes makes the parsed values count towards a result that the compiler must
      // keep.
      members += parsed.size();
    }
    benchmark::DoNotOptimize(members);
  }
}
BENCHMARK(BM_BareRecordReads)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    const auto attach = reporter.seconds("BM_ChatAttach");
    const auto bare = reporter.seconds("BM_BareRecordReads");
    if (attach) std::printf("chat-attach: %.3f ms per attach on the main loop\n", *attach * 1e3);
    // Without both times there is no ratio. An attach of 3 ms against 2 ms for the eight reads
    // gives 1.5, just within the goal.
    qel::bench::printRatio("chat-attach", attach && bare ? std::optional(*attach / *bare) : std::nullopt, 2, "<= 1.5");
  });
}
