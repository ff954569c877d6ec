// The road of one hold: from the presenter's holdSharedFrame() to a
// viewer's report that it presents the verified still, against the least
// the same road could cost: a bare libcurl POST of the same hold body, a
// bare GET of the same still and the 100 ms notice debounce.
//
//   ratio review-hold-to-still: <median ms from holdSharedFrame() to the
//                                viewer's onReviewPresentationChanged(true,
//                                true) with the still verified ÷ median ms
//                                of bare POST + bare GET + 100 ms> (goal <= 1.3)
//
// Both sides talk to one LocalService on 127.0.0.1 over TLS; its change
// notices reach the viewer's room through the loopback room service. The
// still is a 1280 × 720 JPEG. The two kinds of round alternate, and each
// round starts from live video that both controllers show.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "conference/review/http_session_review_transport.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/session_review_reply.hpp"
#include "conference/review/verified_session_review_image.hpp"
#include "core/captured_session_review_frame.hpp"
#include "platform/data/uuid.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "service/local_service.hpp"
#include "support/review_frame_samples.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One name serves as the loopback room's name, the service room's key and the room in each grant,
// so tokens, participants and notices all meet in the same room. Review URLs and configure() take
// kRoomID instead.
constexpr const char* kRoomName = "review";
constexpr const char* kRoomID = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
// Odd, so median() lands on a true middle value: 15 / 2 gives index 7, with seven samples on
// either side.
constexpr int kRounds = 15;
// Used twice: the controllers wait it as their debounce (100,000,000 ns), and the bare road has it
// added to its time. Changing it here keeps both roads comparable.
constexpr auto kDebounce = 100ms;

// libcurl may deliver one body in several pieces, so each is appended. Returning anything but size
// * count would make it abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct Fixture {
  Fixture() {
    rooms->createRoom(kRoomName);
    service::LocalServiceOptions options;
    service::ServiceRoom room;
    room.key = kRoomName;
    room.id = kRoomID;
    options.rooms.rooms = {room};
    options.recordRequests = false;
    // The lambda holds its own shared_ptr to the loopback room, so the room lives as long as the
    // service can still send notices. The room argument is ignored because the service has just
    // one room.
    options.reviewNotifier = [rooms = rooms](const std::string& /*room*/, const std::string& topic,
                                             const std::string& payload) {
      rooms->injectData(kRoomName, std::nullopt, {payload.begin(), payload.end()}, topic);
    };
    // Must come before join(), which registers tokens with the running service and reads its base
    // URL.
    localService = std::move(service::LocalService::start(std::move(options)).value());
    presenter = join("owner-1", "owner");
    viewer = join("viewer-1", "player");
    onLoop([this] {
      // The image and the presentation change may arrive in either order, so both run this check
      // and whichever completes the conditions fulfils the promise. Clearing waiting keeps
      // set_value() to one call per hold, as a second would throw. During bare rounds waiting is
      // empty and the check does nothing.
      const auto check = [this] {
        const auto& image = viewer.review->currentFrameImage.value();
        if (waiting && presenting && image && image->sha256 == digest && viewer.review->isPresentingStill()) {
          waiting->set_value();
          waiting.reset();
        }
      };
      viewer.review->onReviewPresentationChanged = [this, check](bool still, bool mute) {
        presenting = still && mute;
        check();
      };
      imageWatch = viewer.review->currentFrameImage.subscribe([check](const auto&) { check(); });
    });
    if (!settled(false)) fail("the review did not open");
  }

  // The subscription and the checks use this object's members, so the watch is dropped and the
  // controllers detached on the loop while those members still exist.
  ~Fixture() {
    onLoop([this] {
      imageWatch.reset();
      for (auto* each : {&presenter, &viewer}) each->review->detach();
    });
  }

  struct Participant {
    std::shared_ptr<platform::room::Room> room;
    std::shared_ptr<conference::SessionReviewController> review;
    std::string token;
  };

  // Each participant gets two credentials: "token-" plus identity for the service, "room-" plus
  // identity for the loopback room. For "owner-1" the first is token-owner-1, which the bare
  // requests' header lists also spell out, so renaming the presenter means changing those too.
  Participant join(const std::string& identity, const std::string& role) {
    Participant joined;
    joined.token = "token-" + identity;
    localService->registerRoomToken(joined.token, {.roomName = kRoomName,
                                                   .roomKey = kRoomName,
                                                   .participantID = identity,
                                                   .role = role,
                                                   .displayName = identity});
    platform::room::LoopbackGrant grant;
    grant.room = kRoomName;
    grant.identity = identity;
    grant.name = identity;
    rooms->registerGrant("room-" + identity, grant);
    joined.room = platform::room::Room::create(link);
    // connect() answers through a callback, so this thread blocks until it has run. That wait is
    // also what lets the callback capture locals by reference.
    std::promise<bool> connected;
    joined.room->connect(platform::room::LoopbackRoom::kUrl, "room-" + identity, {.autoSubscribe = false},
                         [&](platform::room::RoomResult<void> result) { connected.set_value(result.has_value()); });
    if (!connected.get_future().get()) fail("a room did not connect");
    onLoop([&] {
      // An hour between reconciles keeps the periodic one out of a run of normal length, so what
      // the viewer shows comes from change notices.
      joined.review = conference::SessionReviewController::create(
          {.loop = loop,
           .transport = std::make_shared<conference::HttpSessionReviewTransport>(),
           .reconcileIntervalSeconds = 3600,
           .debounceNanoseconds = std::uint64_t(std::chrono::nanoseconds(kDebounce).count()),
           .hiddenSenders = nullptr,
           .preservedDrafts = nullptr});
      joined.review->configure(joined.room, localService->baseURL(), kRoomID, joined.token);
    });
    return joined;
  }

  // Prints the ratio line even on failure, so a reader of the output still finds it. std::exit()
  // does not unwind the stack, so the Fixture's destructor does not run.
  [[noreturn]] static void fail(const char* why) {
    std::printf("%s\nratio review-hold-to-still: not measured (goal <= 1.3)\n", why);
    std::exit(1);
  }

  // Runs action on the loop and blocks until it is done, so callers may capture locals by
  // reference. Calling it from the loop itself would wait on its own task forever. The action is
  // copied and invoked as const, so a mutable lambda will not compile.
  template <class F>
  void onLoop(F action) {
    auto task = platform::spawn(loop, [action]() -> asio::awaitable<void> {
      action();
      co_return;
    });
    task.join();
  }

  // Both controllers show the latest revision, held or live as asked.
  bool settled(bool held) {
    // Polls each millisecond for up to 10 s. Equal revisions matter: just after a command the
    // presenter may be one ahead of the viewer. No command may be pending either, so the next
    // round can send its own.
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      bool done = false;
      onLoop([&] {
        const auto& a = presenter.review->snapshot.value();
        const auto& b = viewer.review->snapshot.value();
        done = a && b && a->revision == b->revision && presenter.review->isHoldingSharedFrame() == held &&
               viewer.review->isHoldingSharedFrame() == held && !presenter.review->isCommandPending.value();
      });
      if (done) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // The presenter's command finishing is not enough: the viewer learns of it by notice, so this
  // also waits until both show live video.
  bool resume() {
    auto task = platform::spawn(
        loop, [this]() -> asio::awaitable<bool> { co_return co_await presenter.review->resumeLiveVideo(); });
    task.join();
    return task.result().value_or(false) && settled(false);
  }

  // The controllers' road, in milliseconds.
  double heldByController() {
    std::promise<void> shown;
    // Taken before the promise is moved into waiting, since the moved-from promise can no longer
    // give a future.
    auto seen = shown.get_future();
    // Hands over the prepared JPEG, so neither grabbing nor encoding a picture is part of the
    // measured time.
    const auto capture = [this]() -> asio::awaitable<std::expected<core::CapturedSessionReviewFrame, std::error_code>> {
      co_return core::CapturedSessionReviewFrame::make(qel::test::sampleReviewReference(), still);
    };
    const auto start = Clock::now();
    onLoop([&] {
      // Clears what the previous round left and arms the promise before the hold is spawned, so an
      // old state cannot end this round and a fast one cannot be missed.
      presenting = false;
      waiting = std::move(shown);
      // The task is not joined: the clock stops when the viewer shows the still, not when the
      // presenter's call returns.
      platform::spawn(loop, presenter.review->holdSharedFrame(capture));
    });
    if (seen.wait_for(20s) != std::future_status::ready) fail("the viewer never showed the still");
    const auto elapsed = Clock::now() - start;
    // Runs after elapsed is taken, so settling and returning to live video cost the measurement
    // nothing.
    if (!settled(true) || !resume()) fail("the review did not settle after a hold");
    return std::chrono::duration<double, std::milli>(elapsed).count();
  }

  std::string reviewURL(const std::string& suffix) const {
    return localService->baseURL() + "/api/v1/public/session-review/" + kRoomID + suffix;
  }

  // The bare road with the same body, in milliseconds: POST, GET of the
  // still it names, and the debounce a notice waits.
  double heldByBareRequests() {
    std::string sid;
    std::optional<conference::SessionReviewSnapshot> shown;
    onLoop([&] {
      shown = presenter.review->snapshot.value();
      sid = presenter.review->activeScope()->participantSid;
    });
    // The body is built before the clock starts, with a fresh frame id and the revision both
    // controllers settled on.
    nlohmann::json fields = core::CapturedSessionReviewFrame::make(qel::test::sampleReviewReference(), still).toJson();
    fields["frameId"] = platform::Uuid::generate().lowercaseString();
    fields["expectedRevision"] = shown->revision;
    const auto bytes = conference::sessionReviewCommandBody(std::move(fields), sid, shown->sessionId).value();
    const std::string body(bytes.begin(), bytes.end());

    const auto start = Clock::now();
    std::string reply;
    // A reset clears the options but keeps the handle's open connections, so later requests can
    // skip the TLS handshake.
    curl_easy_reset(easy);
    // libcurl copies this string, so the temporary may go at once. It does not copy
    // CURLOPT_POSTFIELDS or the header list, so body and postHeaders must outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_URL, reviewURL("/hold").c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, postHeaders);
    curl_easy_setopt(easy, CURLOPT_CAINFO, localService->anchorsFile().c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(easy) != CURLE_OK) fail("the bare POST failed");
    // With exceptions off, malformed JSON yields a discarded value that is_object() rejects. The
    // reply has to be inspected because CURLE_OK also covers HTTP error statuses.
    const auto held = nlohmann::json::parse(reply, nullptr, false);
    if (!held.is_object() || !held["frame"].is_object()) fail("the bare POST was refused");
    const auto frameId = held["frame"]["id"].get<std::string>();
    std::string picture;
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, reviewURL("/frames/" + frameId + "?participant_sid=" + sid).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, getHeaders);
    curl_easy_setopt(easy, CURLOPT_CAINFO, localService->anchorsFile().c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &picture);
    // Comparing sizes catches an error reply of another length, which curl would report as
    // success.
    if (curl_easy_perform(easy) != CURLE_OK || picture.size() != still.size()) fail("the bare GET failed");
    // The debounce is added, not slept: 20 ms of requests counts as 120 ms.
    const auto elapsed = Clock::now() - start + kDebounce;

    // The controllers hear of the bare hold too: let them show it, then
    // go back to live video.
    if (!settled(true) || !resume()) fail("the review did not settle after a bare hold");
    return std::chrono::duration<double, std::milli>(elapsed).count();
  }

  // Declaration order matters: link is built from rooms and digest from still. Destruction runs in
  // reverse, so the participants go before the loop, and the loop before the service.
  std::shared_ptr<platform::room::LoopbackRoom> rooms = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{rooms};
  std::unique_ptr<service::LocalService> localService;
  platform::SerialQueue loop{"qel.bench.review-hold"};
  Participant presenter;
  Participant viewer;
  std::vector<std::uint8_t> still = qel::test::sampleReviewStill();
  std::string digest = conference::reviewSHA256Hex(still);
  // The viewer's side, on the loop only.
  std::optional<std::promise<void>> waiting;
  bool presenting = false;
  std::optional<platform::Subscription> imageWatch;

  // The destructor does not release the handle or the two header lists; main() frees them after
  // the last request.
  CURL* easy = curl_easy_init();
  curl_slist* postHeaders = [] {
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer token-owner-1");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    return curl_slist_append(headers, "Accept: application/json");
  }();
  curl_slist* getHeaders = [] {
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer token-owner-1");
    return curl_slist_append(headers, "Accept: image/jpeg");
  }();
};

// Takes a copy, so sorting leaves the caller's order alone. The values must not be empty.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main() {
  // Runs before the Fixture starts the service and the loop, since global initialisation belongs
  // ahead of other threads using libcurl.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<double> ours;
  std::vector<double> bare;
  {
    // The inner block destroys the Fixture, and with it the controllers' transports, before
    // curl_global_cleanup().
    Fixture fixture;
    // One of each first, unmeasured: connections and caches warm up.
    fixture.heldByController();
    fixture.heldByBareRequests();
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(fixture.heldByController());
      bare.push_back(fixture.heldByBareRequests());
    }
    std::printf("still: 1280 x 720 JPEG of %zu bytes, over TLS on 127.0.0.1, %d rounds\n", fixture.still.size(),
                kRounds);
    curl_slist_free_all(fixture.postHeaders);
    curl_slist_free_all(fixture.getHeaders);
    curl_easy_cleanup(fixture.easy);
  }
  const double controller = median(ours);
  const double reference = median(bare);
  std::printf("review-hold-to-still: %.1f ms median (bare POST + GET + %lld ms debounce: %.1f ms)\n", controller,
              static_cast<long long>(kDebounce.count()), reference);
  // Medians of 132 ms and 120 ms, for example, give 1.10, within the goal.
  bench::printRatio("review-hold-to-still", controller / reference, 2, "<= 1.3");
  curl_global_cleanup();
  return 0;
}
