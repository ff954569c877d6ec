// One review end to end, in real time: a presenter and two viewers, each
// room on its own strand and every controller on one main loop (as in the
// program), talking over TLS to the local service, whose change notices
// reach the rooms through the loopback room service.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conference/review/http_session_review_transport.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/verified_session_review_image.hpp"
#include "core/captured_session_review_frame.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/task.hpp"
#include "service/local_service.hpp"
#include "services/curl_http_transport.hpp"
#include "support/review_frame_samples.hpp"

namespace qel::conference {
namespace session_review_end_to_end_test {

using namespace std::chrono_literals;
using platform::room::Room;

// The name is what rooms and tokens are looked up by, while the id is what the controllers are
// configured with. The service's room entry ties the two together.
constexpr const char* kRoomName = "review";
constexpr const char* kReviewRoom = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";

// Two threads matter here: the test's own, which may block, and the runner, which drives the main
// loop. Controller state is touched only on the main loop, so the test goes through onMain for
// each read and each call.
class SessionReviewEndToEndTest : public ::testing::Test {
 protected:
  // Held through unique_ptr, so its address stays the same as the list grows. The references join
  // returns and the pointer its callback captures depend on that.
  struct Participant {
    std::string identity;
    std::shared_ptr<Room> room;
    std::shared_ptr<SessionReviewController> review;
    // Each pair is (presenting, mute) in order of arrival, and the test compares the last one.
    std::vector<std::pair<bool, bool>> presentations;  // main loop only
  };

  // A service that fails to start leaves localService null, and the test must check that before it
  // calls join. The loop thread starts last, when all it works on exists.
  SessionReviewEndToEndTest() {
    rooms->createRoom(kRoomName);
    service::LocalServiceOptions options;
    service::ServiceRoom room;
    room.key = kRoomName;
    room.id = kReviewRoom;
    options.rooms.rooms = {room};
    // The service's notices reach the room as the service's own packets.
    options.reviewNotifier = [rooms = rooms](const std::string& /*room*/, const std::string& topic,
                                             const std::string& payload) {
      // There is no sender identity, as the notice comes from no participant. The lambda holds its
      // own shared_ptr to the room service, apart from the fixture's.
      rooms->injectData(kRoomName, std::nullopt, {payload.begin(), payload.end()}, topic);
    };
    auto started = service::LocalService::start(std::move(options));
    EXPECT_TRUE(started) << started.error();
    if (started) localService = std::move(*started);
    runner = std::thread([this] { main.run(); });
  }

  // The order matters: onMain needs a running loop, so controllers are detached and released there
  // before the stop. The runner must then be joined, because destroying a joinable std::thread
  // ends the process.
  ~SessionReviewEndToEndTest() override {
    onMain([this] {
      for (auto& each : participants) {
        if (each->review) each->review->detach();
      }
      participants.clear();
    });
    main.stop();
    runner.join();
  }

  // Blocks until the work has run, which is why the lambda may capture locals by reference.
  // Calling it from the main loop would deadlock, since the loop would wait for itself.
  void onMain(const std::function<void()>& work) {
    std::promise<void> done;
    main.post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Polls with a short sleep between turns, so the loop is free for the controllers' own work. The
  // condition runs on the main loop and may read controller state directly; false means the limit
  // passed without it holding.
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      bool met = false;
      onMain([&] { met = condition(); });
      if (met) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Runs a command to its end on the main loop; its result.
  bool command(const std::function<asio::awaitable<bool>()>& start) {
    // The wait for the result is outside onMain on purpose: blocking the loop there would stop the
    // very coroutine that has to set it. Waiting here also keeps the promise alive until then.
    std::promise<bool> result;
    onMain([&] {
      platform::spawn(main, [&result, start]() -> asio::awaitable<void> { result.set_value(co_await start()); });
    });
    return result.get_future().get();
  }
  // Goes through the bool overload so both share one way of waiting. The overloads can be told
  // apart because std::function accepts only a callable whose result converts to its own.
  void command(const std::function<asio::awaitable<void>()>& start) {
    command([start]() -> asio::awaitable<bool> {
      co_await start();
      co_return true;
    });
  }

  // Each participant needs two credentials: for "viewer-1", the service knows "token-viewer-1" and
  // the room service "room-viewer-1". Call it from the test thread, as it blocks on both the
  // connection and the main loop.
  Participant& join(const std::string& identity, const std::string& role) {
    localService->registerRoomToken("token-" + identity, service::RoomGrant{.roomName = kRoomName,
                                                                            .roomKey = kRoomName,
                                                                            .participantID = identity,
                                                                            .role = role,
                                                                            .displayName = identity});
    platform::room::LoopbackGrant grant;
    grant.room = kRoomName;
    grant.identity = identity;
    grant.name = identity;
    rooms->registerGrant("room-" + identity, grant);
    auto participant = std::make_unique<Participant>();
    participant->identity = identity;
    participant->room = Room::create(link);
    std::promise<bool> connected;
    participant->room->connect(
        platform::room::LoopbackRoom::kUrl, "room-" + identity, {.autoSubscribe = false},
        [&](platform::room::RoomResult<void> result) { connected.set_value(result.has_value()); });
    // The controller is configured only once the room is connected, and the promise must outlive
    // the callback that sets it.
    EXPECT_TRUE(connected.get_future().get());
    auto* joined = participant.get();
    onMain([&] {
      // Created and configured on the loop it will run on. The debounce is 100,000,000 ns, a tenth
      // of a second, and reconciling comes every second, which keeps the waits of a real-time test
      // short.
      joined->review = SessionReviewController::create(
          {.loop = main,
           .transport = std::make_shared<HttpSessionReviewTransport>(std::make_shared<services::CurlHttpTransport>()),
           .reconcileIntervalSeconds = 1,
           .debounceNanoseconds = 100'000'000});
      // Set before configure, so the first change of presentation is recorded too.
      joined->review->onReviewPresentationChanged = [joined](bool presenting, bool mute) {
        joined->presentations.emplace_back(presenting, mute);
      };
      joined->review->configure(joined->room, localService->baseURL(), kReviewRoom, "token-" + identity);
    });
    // The list changes here while no onMain work reads it; the readers on the main loop run while
    // this thread waits for them.
    participants.push_back(std::move(participant));
    return *joined;
  }

  // Everyone shows the same revision.
  bool converged() const {
    // Empty until the first participant has been read, who sets the revision the others must
    // equal. One missing snapshot makes the answer false.
    std::optional<std::string> revision;
    for (const auto& each : participants) {
      const auto& shown = each->review->snapshot.value();
      if (!shown) return false;
      if (revision && *revision != shown->revision) return false;
      revision = shown->revision;
    }
    return true;
  }
  // All participants are checked in one turn of the main loop, so success means the condition held
  // for them at the same moment, not one after another.
  bool everyone(const std::function<bool(Participant&)>& condition) {
    return eventually([&] {
      for (auto& each : participants) {
        if (!condition(*each)) return false;
      }
      return true;
    });
  }

  // Points are fractions of the picture, between 0 and 1. The author is left unset, yet the test
  // expects the snapshot to list the stroke under its sender's identity.
  SessionReviewStroke stroke(const std::string& id, const std::string& tool, const std::string& frameId) const {
    SessionReviewStroke drawn;
    drawn.tool = tool;
    drawn.strokeId = id;
    drawn.frameId = frameId;
    drawn.color = "#FF8800";
    drawn.lineWidth = 3;
    drawn.points = {{0.1, 0.1, std::nullopt}, {0.4, 0.5, std::nullopt}, {0.8, 0.3, std::nullopt}};
    return drawn;
  }

  // Gives entries such as "viewer-1/pen-1" in snapshot order. The snapshot is read unchecked, so
  // call it on the main loop and only once every participant has one.
  static std::vector<std::string> drawingsOf(const Participant& each) {
    std::vector<std::string> ids;
    for (const auto& drawn : each.review->snapshot.value()->drawings) {
      ids.push_back(drawn.authorParticipantId + "/" + drawn.strokeId);
    }
    return ids;
  }

  // Declaration order counts: the link is built from rooms, and the runner uses main, so each
  // stands after what it needs.
  std::shared_ptr<platform::room::LoopbackRoom> rooms = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{rooms};
  std::unique_ptr<service::LocalService> localService;
  platform::MainExecutor main;
  std::thread runner;
  std::vector<std::unique_ptr<Participant>> participants;
};

// The steps share one session and build on what the step before left behind, so the waits are
// assertions that end the test.
TEST_F(SessionReviewEndToEndTest, AHeldFrameIsSharedDrawnOnNotedAndReleased) {
  ASSERT_TRUE(localService);
  auto& presenter = join("owner-1", "owner");
  auto& viewer1 = join("viewer-1", "player");
  auto& viewer2 = join("viewer-2", "player");
  ASSERT_TRUE(everyone(
      [](Participant& each) { return each.review->availability.value() == SessionReviewAvailability::ready; }));

  // The presenter holds the frame on screen; the viewers hear of it and
  // show the same verified still.
  const auto still = qel::test::sampleReviewStill();
  const auto digest = reviewSHA256Hex(still);
  // A stand-alone source of the still, used for both holds, so the digest computed above is the
  // right one each time.
  const auto capture = [still]() -> asio::awaitable<std::expected<core::CapturedSessionReviewFrame, std::error_code>> {
    co_return core::CapturedSessionReviewFrame::make(qel::test::sampleReviewReference(), still);
  };
  ASSERT_TRUE(command([&] { return presenter.review->holdSharedFrame(capture); }));
  // The digest must match at the presenter too, and the last pair says the still is presented and
  // live sound is muted.
  ASSERT_TRUE(everyone([&](Participant& each) {
    const auto& image = each.review->currentFrameImage.value();
    return image && image->sha256 == digest && !each.presentations.empty() &&
           each.presentations.back() == std::pair{true, true};
  }));
  std::string frameId;
  onMain([&] { frameId = presenter.review->snapshot.value()->currentFrame->frameId; });

  // Viewer 1's laser shows live at viewer 2 and fades 1.25 s after its
  // last message.
  const auto heldBy = [](Participant& each, const std::string& key) {
    // Live strokes carry the sender in their id, as in "viewer-1:laser-1".
    for (const auto& live : each.review->transientStrokes.value()) {
      if (live.strokeId == key) return true;
    }
    return false;
  };
  // Read before sending, so the measured time can only be longer than the stroke's life at viewer
  // 2. The lower bound of 1250 ms therefore cannot fail through slow delivery.
  const auto laserSent = std::chrono::steady_clock::now();
  onMain([&] { viewer1.review->publishDrawingProgress(stroke("laser-1", "laser", frameId)); });
  ASSERT_TRUE(eventually([&] { return heldBy(viewer2, "viewer-1:laser-1"); }, 5s));
  ASSERT_TRUE(eventually([&] { return viewer2.review->transientStrokes.value().empty(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - laserSent, 1250ms);

  // A pen stroke in the making, then committed: it is in every snapshot,
  // and viewer 2's live copy goes.
  onMain([&] { viewer1.review->publishDrawingProgress(stroke("pen-1", "pen", frameId)); });
  ASSERT_TRUE(eventually([&] { return heldBy(viewer2, "viewer-1:pen-1"); }, 5s));
  ASSERT_TRUE(command([&] { return viewer1.review->commitDrawing(stroke("pen-1", "pen", frameId)); }));
  ASSERT_TRUE(command([&] { return presenter.review->commitDrawing(stroke("pen-2", "pen", frameId)); }));
  // The first commit has finished before the second starts, so this order is fixed.
  const std::vector<std::string> both{"viewer-1/pen-1", "owner-1/pen-2"};
  ASSERT_TRUE(everyone([&](Participant& each) { return drawingsOf(each) == both; }));
  // Checked once, without polling: viewer 2 already shows the committed stroke, and the live copy
  // must not remain beside it.
  onMain([&] { EXPECT_TRUE(viewer2.review->transientStrokes.value().empty()); });

  // Undo takes back only viewer 1's own stroke.
  command([&] { return viewer1.review->undoLastDrawing(); });
  ASSERT_TRUE(
      everyone([&](Participant& each) { return drawingsOf(each) == std::vector<std::string>{"owner-1/pen-2"}; }));

  // A viewer's clear is not sent; the presenter's clears the frame.
  std::string revisionBefore;
  onMain([&] { revisionBefore = viewer2.review->snapshot.value()->revision; });
  command([&] { return viewer2.review->clearDrawings(); });
  onMain([&] { EXPECT_EQ(viewer2.review->snapshot.value()->revision, revisionBefore); });
  command([&] { return presenter.review->clearDrawings(); });
  ASSERT_TRUE(everyone([&](Participant& each) { return drawingsOf(each).empty(); }));

  // Viewer 2's note is listed for everyone, on the held frame's still.
  onMain([&] { viewer2.review->noteDraft.set("Skin tones run warm"); });
  ASSERT_TRUE(command([&] { return viewer2.review->saveNote(); }));
  ASSERT_TRUE(everyone([&](Participant& each) {
    const auto& notes = each.review->snapshot.value()->notes;
    // The note carries the frame's id and digest itself, which ties it to that exact still.
    return notes.size() == 1 && notes.front().frame.frameId == frameId && notes.front().frame.imageSha256 == digest;
  }));
  onMain([&] { EXPECT_EQ(viewer2.review->noteDraft.value(), ""); });

  // Resume: live video everywhere.
  ASSERT_TRUE(command([&] { return presenter.review->resumeLiveVideo(); }));
  ASSERT_TRUE(everyone([](Participant& each) {
    return !each.review->isHoldingSharedFrame() && each.presentations.back() == std::pair{false, false};
  }));

  // A still the service spoils on the way fails its digest: the error is
  // shown and live video comes back.
  localService->setFault(service::ServiceEndpoint::sessionReviewFrame, service::ServiceFault::withTamperedStill());
  // The hold itself succeeds, as the fault touches only the fetching of the still. The session is
  // thus held while nobody presents it.
  ASSERT_TRUE(command([&] { return presenter.review->holdSharedFrame(capture); }));
  ASSERT_TRUE(everyone([](Participant& each) {
    const auto& error = each.review->errorMessage.value();
    // The last pair was already {false, false} after the resume, so by itself it would prove
    // nothing; the held state and the error message show that the second hold was handled.
    return each.review->isHoldingSharedFrame() && error && error->starts_with("Review still") &&
           !each.review->isPresentingStill() && each.presentations.back() == std::pair{false, false};
  }));
  localService->clearFaults();
  onMain([&] { EXPECT_TRUE(converged()); });

  // After detach nothing of the controllers runs on.
  onMain([&] {
    for (auto& each : participants) each->review->detach();
  });
  // A separate turn of the loop, so work that detach left queued can run before the counts are
  // read. The destructor detaches once more, so a second detach must do no harm.
  onMain([&] {
    for (auto& each : participants) {
      EXPECT_EQ(each->review->activeTaskCount(), 0u) << each->identity;
      EXPECT_FALSE(each->review->hasReconcileTask()) << each->identity;
      EXPECT_FALSE(each->review->hasDebounceTask()) << each->identity;
      EXPECT_FALSE(each->review->hasSidMonitor()) << each->identity;
      EXPECT_TRUE(each->review->drawingProgressExpiryTasks().empty()) << each->identity;
      EXPECT_FALSE(each->review->room()) << each->identity;
    }
  });
}

}  // namespace session_review_end_to_end_test
}  // namespace qel::conference
