// One refresh of the session review controller against the local service
// over TLS, against a bare libcurl GET of the same snapshot and a plain
// nlohmann parse of its body.
//
//   ratio review-refresh: <ms per refreshSnapshot() of the largest live
//                          snapshot, fetched, parsed, judged and applied ÷
//                          ms per bare libcurl GET plus nlohmann parse of
//                          the same body> (goal <= 1.3)
//
// The largest live snapshot: 200 saved notes of 16,000 bytes each, their
// frame released. Both sides talk to one LocalService on 127.0.0.1 and keep
// their connection between iterations; every refresh answers the same
// revision from a newer request, so each one is applied.
#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "conference/review/http_session_review_transport.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/session_review_parser.hpp"
#include "conference/review/session_review_reply.hpp"
#include "platform/data/base64.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "service/local_service.hpp"

namespace {

using namespace qel;

constexpr const char* kRoomID = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
constexpr const char* kToken = "token-bench";
constexpr const char* kSid = "PA_1";
constexpr int kNotes = 200;
constexpr std::size_t kNoteBytes = 16000;

// The smallest still the service takes: a 64 x 64 frame header.
std::vector<std::uint8_t> tinyStill() {
  return {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x40, 0x00, 0x40, 0x03, 0x01,
          0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};
}

// Plain prose, as notes are: words the content mask reads and lets pass.
std::string noteText(int index) {
  std::string text = "Note " + std::to_string(index) + ": ";
  while (text.size() + 32 <= kNoteBytes) text += "the highlights clip on the left ";
  text.resize(kNoteBytes, '.');
  return text;
}

struct Fixture {
  Fixture() {
    service::LocalServiceOptions options;
    service::ServiceRoom room;
    room.key = "review";
    room.id = kRoomID;
    options.rooms.rooms = {room};
    options.recordRequests = false;
    localService = std::move(service::LocalService::start(std::move(options)).value());
    localService->registerRoomToken(kToken, {.roomName = "review", .roomKey = "review", .participantID = "owner-1",
                                             .role = "owner", .displayName = ""});
    url = localService->baseURL() + "/api/v1/public/session-review/" + kRoomID + "?participant_sid=" + kSid;
    fillReview();
    body = run(transport.fetchSnapshot(localService->baseURL(), kRoomID, kSid, kToken))->data;

    review = conference::SessionReviewController::create(
        {.loop = loop,
         .transport = std::make_shared<conference::HttpSessionReviewTransport>(),
         .reconcileIntervalSeconds = 3600,
         .debounceNanoseconds = 100'000'000,
         .hiddenSenders = nullptr,
         .preservedDrafts = nullptr});
    onLoop([this] { review->activateScope(localService->baseURL(), kRoomID, kSid, kToken, false); });
    if (!refresh()) {
      std::fprintf(stderr, "the first refresh failed\n");
      std::exit(1);
    }
  }

  ~Fixture() {
    onLoop([this] { review.reset(); });
  }

  // Hold a frame, save the notes on it, release it: a live snapshot.
  void fillReview() {
    std::string frameId = platform::Uuid::generate().uuidString();
    command("hold", {{"frameId", frameId},
                     {"imageBase64", platform::base64Encode(tinyStill())},
                     {"reference",
                      {{"streamId", "s"}, {"streamStartTime", "t"}, {"sourceName", ""}, {"mediaTimeUs", "0"},
                       {"rateNumerator", 25}, {"rateDenominator", 1}, {"sourceWidth", 64}, {"sourceHeight", 64}}}});
    frameId = snapshot()["frame"]["id"].get<std::string>();
    for (int index = 0; index < kNotes; ++index) {
      command("notes", {{"id", platform::Uuid::generate().uuidString()},
                        {"frameId", frameId},
                        {"content", noteText(index)}});
    }
    command("resume", nlohmann::json::object());
  }

  nlohmann::json snapshot() {
    const auto reply = run(transport.fetchSnapshot(localService->baseURL(), kRoomID, kSid, kToken));
    return nlohmann::json::parse(reply->data);
  }

  void command(const char* name, nlohmann::json fields) {
    const auto current = snapshot();
    fields["expectedRevision"] = current["revision"];
    const auto body =
        conference::sessionReviewCommandBody(std::move(fields), kSid, current["sessionId"].get<std::string>());
    const auto reply = run(transport.postCommand(localService->baseURL(), kRoomID, name, kToken, *body));
    if (!reply || reply->statusCode != 200) {
      std::fprintf(stderr, "the %s command was refused\n", name);
      std::exit(1);
    }
  }

  conference::SessionReviewTransportResult run(asio::awaitable<conference::SessionReviewTransportResult> work) {
    auto task = platform::spawn(loop, std::move(work));
    task.join();
    return task.result().value();
  }

  template <class F>
  void onLoop(F action) {
    auto task = platform::spawn(loop, [action]() -> asio::awaitable<void> {
      action();
      co_return;
    });
    task.join();
  }

  // One refresh on the controller's loop; whether it brought a snapshot.
  bool refresh() {
    auto task = platform::spawn(loop, [this]() -> asio::awaitable<bool> {
      const auto shown = co_await review->refreshSnapshot();
      co_return shown.has_value() && shown->notes.size() == kNotes && review->snapshot.value().has_value();
    });
    task.join();
    return task.result().value_or(false);
  }

  std::unique_ptr<service::LocalService> localService;
  platform::SerialQueue loop{"qel.bench.review-refresh"};
  conference::HttpSessionReviewTransport transport;
  std::shared_ptr<conference::SessionReviewController> review;
  std::string url;
  std::vector<std::uint8_t> body;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_RefreshSnapshot(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.refresh()) state.SkipWithError("the refresh brought no snapshot");
  }
}
BENCHMARK(BM_RefreshSnapshot)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Where the time goes: the strict reader alone on the same body, in memory.
void BM_ReadSnapshotBody(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto snapshot = conference::SessionReviewParser::snapshot(f.body, kRoomID);
    if (!snapshot || snapshot->notes.size() != kNotes) state.SkipWithError("the body did not read");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_ReadSnapshotBody)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The bare parse alone on the same body, in memory.
void BM_BareParse(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto parsed = nlohmann::json::parse(f.body, nullptr, false);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_BareParse)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareCurlGetAndParse(benchmark::State& state) {
  auto& f = fixture();
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kToken).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Cache-Control: no-store");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, f.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_CAINFO, f.localService->anchorsFile().c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("the bare GET failed");
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object() || parsed["notes"].size() != kNotes) state.SkipWithError("the body was not the snapshot");
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_BareCurlGetAndParse)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const char* const names[] = {"BM_RefreshSnapshot", "BM_BareCurlGetAndParse"};
  return bench::runBenchmarks(argc, argv, names, "ratio review-refresh: not measured (goal <= 1.3)",
                              [](const auto& seconds) {
                                std::printf("snapshot: %d notes of %zu bytes, live, over TLS on 127.0.0.1\n", kNotes,
                                            kNoteBytes);
                                bench::printRatio("review-refresh", seconds[0] / seconds[1], 2, "<= 1.3");
                              });
}
