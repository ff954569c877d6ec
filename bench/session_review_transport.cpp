// Session review's still download over TLS from the local service, against
// a bare libcurl GET of the same URL with the same token.
//
//   ratio review-fetch: <ms per fetchFrameImage of a 512 KiB still ÷ ms per
//                        bare libcurl easy GET of it> (goal <= 1.2)
//
// Both sides talk to one LocalService on 127.0.0.1 and reuse their
// connection between iterations (the transport's multi handle keeps its
// connections; the bare side keeps one easy handle), so what is measured is
// the transport's own cost per request: the coroutine hop, the worker
// thread, the header and body copies.
#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "conference/review/http_session_review_transport.hpp"
#include "conference/review/session_review_reply.hpp"
#include "platform/data/base64.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "service/local_service.hpp"

namespace {

using namespace qel;

// Two benchmarks download the same still from one in-process service, and the run ends with the
// ratio of their times. The first benchmark to ask for the shared fixture builds it: the service
// starts, a room token is registered, and a hold command uploads the padded still under a fixed
// frame ID. Each benchmark then loops over its own client, and both check that every body has the
// still's exact size. The main function passes their names in the order in which the ratio divides
// the times.
constexpr const char* kRoomID = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
constexpr const char* kFrameID = "11111111-2222-4333-8444-555555555555";
constexpr const char* kToken = "token-bench";
constexpr std::size_t kStillBytes = 512 * 1024;

// A still of exactly 512 KiB: a 1920 x 1080 frame header after comment
// segments that fill it out (the service reads only the header).
std::vector<std::uint8_t> paddedStill() {
  std::vector<std::uint8_t> jpeg{0xFF, 0xD8};
  const std::vector<std::uint8_t> frameHeader{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x04, 0x38, 0x07, 0x80, 0x03, 0x01,
                                              0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
  jpeg.insert(jpeg.end(), frameHeader.begin(), frameHeader.end());
  // Each pass adds one comment segment and keeps two bytes free for the end marker. From 21 bytes,
  // seven segments of 65537 bytes leave 65506, which an eighth with length 65504 fills exactly.
  while (jpeg.size() + 2 < kStillBytes) {
    const std::size_t room = kStillBytes - 2 - jpeg.size();
    // A comment segment takes at least four bytes, two of marker and two of length, so a smaller
    // gap is filled with zeros.
    if (room < 4) {
      jpeg.insert(jpeg.end(), room, 0x00);
      break;
    }
    // The length field has 16 bits and counts itself but not the marker, hence the 65535 cap here
    // and the payload of length - 2 below.
    const std::size_t length = std::min<std::size_t>(room - 2, 65535);
    jpeg.insert(jpeg.end(), {0xFF, 0xFE, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    jpeg.insert(jpeg.end(), length - 2, 'x');
  }
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  return jpeg;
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
    url = localService->baseURL() + "/api/v1/public/session-review/" + kRoomID + "/frames/" + kFrameID +
          "?participant_sid=PA_1";

    const auto snapshot = run(transport.fetchSnapshot(localService->baseURL(), kRoomID, "PA_1", kToken));
    const auto parsed = nlohmann::json::parse(snapshot->data);
    const auto still = paddedStill();
    // The revision and session ID come from the snapshot just fetched, so the hold names the
    // service's current state.
    auto body = conference::sessionReviewCommandBody(
        {{"expectedRevision", parsed["revision"]},
         {"frameId", kFrameID},
         {"imageBase64", platform::base64Encode(still)},
         {"reference", {{"streamId", "s"}, {"streamStartTime", "t"}, {"sourceName", ""}, {"mediaTimeUs", "0"},
                        {"rateNumerator", 25}, {"rateDenominator", 1}, {"sourceWidth", 1920}, {"sourceHeight", 1080}}}},
        "PA_1", parsed["sessionId"].get<std::string>());
    const auto held = run(transport.postCommand(localService->baseURL(), kRoomID, "hold", kToken, *body));
    if (!held || held->statusCode != 200) {
      std::fprintf(stderr, "the hold was refused\n");
      std::exit(1);
    }
  }

  // Blocks the calling thread until the coroutine finishes on the loop, so requests run one at a
  // time. The returned result can still hold a failure, which callers check.
  conference::SessionReviewTransportResult run(asio::awaitable<conference::SessionReviewTransportResult> work) {
    auto task = platform::spawn(loop, std::move(work));
    task.join();
    return task.result().value();
  }

  // Members are destroyed in reverse order, so the transport and the loop go before the service
  // they talk to.
  std::unique_ptr<service::LocalService> localService;
  platform::SerialQueue loop{"qel.bench.review-fetch"};
  conference::HttpSessionReviewTransport transport;
  std::string url;
};

// Built on the first call, which both benchmarks make before their timed loop, so setup stays out
// of the measurements.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_FetchFrameImage(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto still = f.run(f.transport.fetchFrameImage(f.localService->baseURL(), kRoomID, kFrameID, "PA_1", kToken));
    if (!still || still->data.size() != kStillBytes) state.SkipWithError("the still did not arrive whole");
    benchmark::DoNotOptimize(still->data.data());
  }
}
// Wall time is used because the work happens on other threads, which the calling thread's
// processor time would miss.
BENCHMARK(BM_FetchFrameImage)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// libcurl may deliver one body in many pieces, so each is appended. Returning any count other than
// the one given would abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareCurlGet(benchmark::State& state) {
  auto& f = fixture();
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kToken).c_str());
  headers = curl_slist_append(headers, "Accept: image/jpeg");
  headers = curl_slist_append(headers, "Cache-Control: no-store");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, f.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Lets libcurl verify the local service's certificate, which the system's own anchors need not
  // cover.
  curl_easy_setopt(easy, CURLOPT_CAINFO, f.localService->anchorsFile().c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // Without this the second body would follow the first and fail the size check.
    body.clear();
    // libcurl reports success for HTTP error statuses too, so the size check is what catches a
    // refused request.
    if (curl_easy_perform(easy) != CURLE_OK || body.size() != kStillBytes) {
      state.SkipWithError("the bare GET failed");
    }
    benchmark::DoNotOptimize(body.data());
  }
  // libcurl keeps a pointer to this list rather than a copy, so it must outlive the last transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_BareCurlGet)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // The order matters: seconds[0] is the transport and seconds[1] the bare GET, so 6 ms against 5
  // ms gives 1.2.
  const char* const names[] = {"BM_FetchFrameImage", "BM_BareCurlGet"};
  return bench::runBenchmarks(argc, argv, names, "ratio review-fetch: not measured (goal <= 1.2)",
                              [](const auto& seconds) {
                                std::printf("still: %zu bytes over TLS on 127.0.0.1\n", kStillBytes);
                                bench::printRatio("review-fetch", seconds[0] / seconds[1], 2, "<= 1.2");
                              });
}
