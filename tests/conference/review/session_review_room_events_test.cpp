/*
 * Exercises what the controller does with events from the room: data packets, metadata, departures
 * and changes of the connection. Some events go through the fake room service, others are passed
 * straight to the controller's callbacks. The callbacks leave their work to the executor, so a
 * test must run it, or advance time, before checking the result. A notice counts only when it
 * comes without a sender, which stands for the service, and it leads to a refresh after the
 * debounce delay. Connection events stop or restart the refresh loop, and a disconnect closes the
 * scope.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "session_review_controller_fixture.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;
using platform::room::ConnectionState;

constexpr const char* kNoticeTopic = "editorial/review";
constexpr const char* kDrawingTopic = "editorial/review/drawing";
// Compared with the captured log word for word, so a change to the controller's wording must be
// made here too.
constexpr const char* kPeerWarning = "Ignoring peer packet on authoritative editorial/review topic";

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> notice() {
  return bytesOf(nlohmann::json{{"version", 1}, {"type", "review-updated"}, {"sessionId", kReviewSessionA}}.dump());
}

// The session and frame ids match the ones the other helpers use, and the stroke is made out to
// alice whoever sends the packet.
std::vector<std::uint8_t> drawingProgress() {
  nlohmann::json stroke = reviewStrokePayload("s1", "alice");
  return bytesOf(nlohmann::json{{"version", 1},
                                {"sessionId", kReviewSessionA},
                                {"frameId", kReviewFrame1},
                                {"drawing", {{"version", 1}, {"type", "draw-progress"}, {"stroke", stroke}}}}
                     .dump());
}

class SessionReviewRoomEventsTest : public SessionReviewControllerTest {
 protected:
  // The player in the room with the review shown (live): one refresh done.
  std::shared_ptr<platform::room::Room> showReview() {
    auto room = openScope();
    answer(0, ReviewSnapshotBody());
    return room;
  }

  // Without an argument the packet has no sender, which is how a message from the service itself
  // looks to the controller.
  void sendNotice(std::optional<std::string> sender = std::nullopt) {
    inject(std::move(sender), notice(), kNoticeTopic);
  }

  // The author may be an identity or a sid, since strokes can be keyed by either.
  SessionReviewStroke liveStroke(const std::string& author, const std::string& id) {
    SessionReviewStroke stroke;
    stroke.strokeId = author + ":" + id;
    stroke.frameId = kReviewFrame1;
    stroke.authorParticipantId = author;
    return stroke;
  }

  // Stands in for a stroke's expiry timer. It sleeps for an hour, longer than the test advances,
  // so if it ends early it was cancelled.
  platform::Task<void> pendingExpiry() {
    return platform::spawn(executor, [this]() -> asio::awaitable<void> { co_await platform::sleepFor(executor, 1h); });
  }
};

TEST_F(SessionReviewRoomEventsTest, OnlyTheServiceMayAskForARefreshOnTheReviewTopic) {
  const auto room = showReview();
  const auto presenter = join("presenter-1");
  // Capturing starts after both players have joined, so the exact comparison below sees only what
  // the packets cause.
  test_support::LogCapture log(platform::logger("qel.conference.session-review"));

  // Even the presenter is a peer here.
  sendNotice("presenter-1");
  // Ten debounce delays, yet well short of the loop's 10 s, so a call here could come only from
  // the notice.
  advance(1s);
  EXPECT_EQ(callCount(), 1u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{kPeerWarning});

  // The same bytes from the service: one refresh, a debounce later.
  sendNotice();
  advance(99ms);
  EXPECT_EQ(callCount(), 1u);
  advance(1ms);
  EXPECT_EQ(callCount(), 2u);
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST_F(SessionReviewRoomEventsTest, ABurstOfNoticesIsOneRefreshAfterTheLastUnlessTheDelayIsZero) {
  std::shared_ptr<platform::room::Room> room;
  // The delays are in nanoseconds: 100 ms and none. The second round reuses the joined room with a
  // new controller, after the old one has been detached.
  for (const std::uint64_t debounce : {std::uint64_t(100'000'000), std::uint64_t(0)}) {
    if (room) controller->detach();
    makeController(debounce);
    if (!room) room = join("player");
    controller->configure(room, kReviewBaseURL, kReviewRoomID, "tok");
    executor.runUntilIdle();
    answer(callCount() - 1, ReviewSnapshotBody());
    // Calls add up over both rounds, so the counts below are relative to this one.
    const auto shown = callCount();

    sendNotice();
    advance(50ms);
    sendNotice();
    // Debounced: one refresh, a full delay after the second notice.
    const std::size_t atOnce = debounce > 0 ? 0 : 2;
    EXPECT_EQ(callCount(), shown + atOnce) << debounce;
    advance(99ms);
    EXPECT_EQ(callCount(), shown + atOnce) << debounce;
    advance(1ms);
    EXPECT_EQ(callCount(), shown + (debounce > 0 ? 1 : 2)) << debounce;
  }
}

TEST_F(SessionReviewRoomEventsTest, NoticesWithoutAScopeWhileUnavailableOrRefusedStartNothing) {
  // No scope: the token is missing.
  auto room = join("player");
  controller->configure(room, kReviewBaseURL, kReviewRoomID, "");
  executor.runUntilIdle();
  ASSERT_FALSE(controller->activeScope());
  sendNotice();
  advance(1s);
  EXPECT_EQ(callCount(), 0u);

  // Refused by the parser.
  controller->updateCredentials(std::nullopt, "tok");
  executor.runUntilIdle();
  answer(0, ReviewSnapshotBody());
  // One payload is cut-off JSON, one has a different version and one a different type. All come
  // from the service on the right topic, so the content alone is the reason to ignore them.
  for (const std::string& refused :
       {std::string("{"),
        std::string(R"({"version":2,"type":"review-updated","sessionId":")") + kReviewSessionA + "\"}",
        std::string(R"({"version":1,"type":"review-created","sessionId":")") + kReviewSessionA + "\"}"}) {
    inject(std::nullopt, bytesOf(refused), kNoticeTopic);
  }
  advance(1s);
  EXPECT_EQ(callCount(), 1u);

  // Unavailable.
  controller->requestRefresh();
  executor.runUntilIdle();
  fake->respond(1, 404, "{}");
  executor.runUntilIdle();
  ASSERT_EQ(availability(), SessionReviewAvailability::unavailable);
  sendNotice();
  advance(1s);
  EXPECT_EQ(callCount(), 2u);
}

TEST_F(SessionReviewRoomEventsTest, CallbacksForAnotherRoomOrWithoutTheRightSenderChangeNothing) {
  const auto room = showReview();
  const auto other = join("viewer-2");
  // Gives viewer-2 a stroke to lose, so that a departure wrongly accepted from the other room
  // object would be visible.
  controller->transientStrokes.set({liveStroke("viewer-2", "s1")});
  const auto peer = room->remoteParticipant("viewer-2");
  ASSERT_TRUE(peer);

  // Another room object: nothing of it reaches the controller.
  controller->roomDidReceiveData(*other, nullptr, notice(), kNoticeTopic);
  controller->roomDidUpdateConnectionState(*other, ConnectionState::disconnected, ConnectionState::connected);
  controller->roomDidDisconnect(*other, std::nullopt);
  controller->participantDidDisconnect(*other, peer);
  controller->roomIsReconnecting(*other);
  executor.runUntilIdle();
  advance(1s);
  EXPECT_EQ(callCount(), 1u);
  EXPECT_TRUE(controller->activeScope());
  EXPECT_TRUE(controller->hasReconcileTask());
  EXPECT_EQ(controller->transientStrokes.value().size(), 1u);

  // Live drawing from the service, and a notice on another topic.
  inject(std::nullopt, drawingProgress(), kDrawingTopic);
  inject(std::nullopt, notice(), "editorial/chat");
  inject("viewer-2", drawingProgress(), kDrawingTopic);
  advance(1s);
  EXPECT_EQ(callCount(), 1u);
  EXPECT_EQ(controller->transientStrokes.value().size(), 1u);

  // A callback whose task runs after the controller is gone.
  controller->roomDidReceiveData(*room, nullptr, notice(), kNoticeTopic);
  controller->roomDidDisconnect(*room, std::nullopt);
  controller.reset();
  executor.runUntilIdle();
  advance(1s);
  EXPECT_EQ(callCount(), 1u);
}

TEST_F(SessionReviewRoomEventsTest, MetadataNamesTheReviewRoomOnlyWhenNoneIsConfigured) {
  const std::string otherRoom = "1f8e2c4a-1b2c-4d3e-8f90-123456789abc";
  const auto room = showReview();
  // The id given in the configuration wins: metadata naming another room neither replaces it nor
  // causes a request.
  service->setRoomMetadata(kRoom, nlohmann::json{{"roomId", otherRoom}}.dump());
  executor.runUntilIdle();
  EXPECT_EQ(controller->configuredRoomID(), kReviewRoomID);
  EXPECT_EQ(callCount(), 1u);

  // The metadata is emptied first, so that the configuration without a room id below has nothing
  // to fall back on and ends in unavailable.
  service->setRoomMetadata(kRoom, std::nullopt);
  executor.runUntilIdle();
  controller->detach();
  controller->configure(room, kReviewBaseURL, std::nullopt, "tok");
  executor.runUntilIdle();
  ASSERT_EQ(availability(), SessionReviewAvailability::unavailable);
  const auto calls = callCount();

  // Metadata without a room id is no reason to leave unavailable. The next change does name one,
  // which opens the scope and sends exactly one request.
  service->setRoomMetadata(kRoom, R"({"note":"no id here"})");
  executor.runUntilIdle();
  EXPECT_EQ(availability(), SessionReviewAvailability::unavailable);
  service->setRoomMetadata(kRoom, nlohmann::json{{"roomId", otherRoom}}.dump());
  executor.runUntilIdle();
  EXPECT_EQ(controller->configuredRoomID(), otherRoom);
  ASSERT_TRUE(controller->activeScope());
  EXPECT_EQ(controller->activeScope()->roomID, otherRoom);
  EXPECT_EQ(callCount(), calls + 1);
}

TEST_F(SessionReviewRoomEventsTest, ADepartingParticipantLosesTheStrokesKeyedByItsIdentityAndItsSid) {
  const auto room = showReview();
  const auto bob = join("bob");
  // Read while bob is still connected, because the strokes and timers below need it as a key.
  const auto bobSid = bob->localParticipant()->sid().value();
  controller->transientStrokes.set(
      {liveStroke("bob", "s1"), liveStroke("carol", "s2"), liveStroke(bobSid, "s3"), liveStroke("dave", "s4")});
  // The test keeps its own handles to the tasks, so it can still ask whether they were cancelled
  // once the controller has removed its entries.
  const auto byIdentity = pendingExpiry();
  const auto bySid = pendingExpiry();
  const auto carols = pendingExpiry();
  controller->drawingProgressExpiryTasks().emplace("bob", byIdentity);
  controller->drawingProgressExpiryTasks().emplace(bobSid, bySid);
  controller->drawingProgressExpiryTasks().emplace("carol", carols);

  service->removeClient(kRoom, "bob");
  executor.runUntilIdle();
  std::vector<std::string> left;
  for (const auto& stroke : controller->transientStrokes.value()) left.push_back(stroke.strokeId);
  EXPECT_EQ(left, (std::vector<std::string>{"carol:s2", "dave:s4"}));
  EXPECT_TRUE(byIdentity.isCancelled());
  EXPECT_TRUE(bySid.isCancelled());
  EXPECT_FALSE(carols.isCancelled());
  EXPECT_EQ(controller->drawingProgressExpiryTasks().size(), 1u);
  // Carol's timer is still waiting out its hour, so the drawing state is reset before the test
  // ends.
  controller->resetDrawingProgress();
}

TEST_F(SessionReviewRoomEventsTest, TheReconnectingStateKeepsADueRefreshWhichReconnectingCancels) {
  const auto room = showReview();
  sendNotice();
  // The new state comes first and the previous one second. This callback stops the loop but leaves
  // the debounce running, so the notice still gives call 1 after 100 ms.
  controller->roomDidUpdateConnectionState(*room, ConnectionState::reconnecting, ConnectionState::connected);
  executor.runUntilIdle();
  EXPECT_FALSE(controller->hasReconcileTask());
  EXPECT_TRUE(controller->hasDebounceTask());
  advance(100ms);
  EXPECT_EQ(callCount(), 2u);

  fake->respond(1, 200, ReviewSnapshotBody().json());
  sendNotice();
  // Unlike the state change above, this callback also drops the waiting debounce. With the loop
  // stopped as well, a whole minute passes without a call.
  controller->roomIsReconnecting(*room);
  executor.runUntilIdle();
  EXPECT_FALSE(controller->hasDebounceTask());
  advance(1min);
  EXPECT_EQ(callCount(), 2u);
}

TEST_F(SessionReviewRoomEventsTest, AReconnectRefreshesTheSameScopeAtOnce) {
  const auto room = showReview();
  const auto scope = controller->activeScope();
  service->interruptClient(kRoom, "player");
  executor.runUntilIdle();
  EXPECT_FALSE(controller->hasReconcileTask());
  // An interruption stops the loop but does not close the scope. The same scope after resuming
  // means that the one already open is used again.
  EXPECT_EQ(controller->activeScope(), scope);

  service->resumeClient(kRoom, "player");
  executor.runUntilIdle();
  EXPECT_EQ(controller->activeScope(), scope);
  EXPECT_EQ(callCount(), 2u);  // at once, no waiting for the loop
  EXPECT_TRUE(controller->hasReconcileTask());
  fake->respond(1, 200, ReviewSnapshotBody().revision(2).json());
  executor.runUntilIdle();
  // The loop's interval counts from the reconnect, so the next request comes a full 10 s after it.
  advance(9999ms);
  EXPECT_EQ(callCount(), 2u);
  advance(1ms);
  EXPECT_EQ(callCount(), 3u);
}

TEST_F(SessionReviewRoomEventsTest, AReconnectWithoutAScopeBeforeOnlyEvaluates) {
  // Connected, but the room has not told the player its sid yet.
  service->withholdLocalSid("token-player");
  auto room = join("player");
  controller->configure(room, kReviewBaseURL, kReviewRoomID, "tok");
  executor.runUntilIdle();
  ASSERT_FALSE(controller->activeScope());
  service->assignLocalSid(kRoom, "player");
  executor.runUntilIdle();

  // The test does not say whether the sid or the reconnect opens the scope. What matters is that
  // the two together send one request, not one for opening and another for reconnecting.
  controller->roomDidReconnect(*room);
  executor.runUntilIdle();
  EXPECT_TRUE(controller->activeScope());
  EXPECT_EQ(callCount(), 1u);  // the new scope's own refresh only
}

TEST_F(SessionReviewRoomEventsTest, ADisconnectReturnsToIdleKeepingTheConfiguration) {
  const auto room = showReview();
  service->removeClient(kRoom, "player");
  executor.runUntilIdle();
  EXPECT_EQ(availability(), SessionReviewAvailability::idle);
  EXPECT_FALSE(controller->activeScope());
  EXPECT_FALSE(controller->snapshot.value());
  // The room id and token outlive the disconnect, although the scope and snapshot built from them
  // are gone.
  EXPECT_EQ(controller->configuredRoomID(), kReviewRoomID);
  EXPECT_EQ(controller->configuredToken(), "tok");
}

TEST_F(SessionReviewRoomEventsTest, PeerPacketsOnTheReviewTopicAreLoggedOnceAMinutePerSender) {
  const auto room = showReview();
  const auto presenter = join("presenter-1");
  const auto viewer = join("viewer-2");
  const auto presenterSeen = room->remoteParticipant("presenter-1");
  const auto viewerSeen = room->remoteParticipant("viewer-2");
  test_support::LogCapture log(platform::logger("qel.conference.session-review"));

  const auto payload = notice();
  // The first of the 1000 packets is logged and the other 999 are only counted.
  for (int packet = 0; packet < 1000; ++packet) {
    controller->roomDidReceiveData(*room, presenterSeen, payload, kNoticeTopic);
  }
  // The limit is kept per sender, so viewer-2's first packet is logged although the presenter is
  // being held back.
  controller->roomDidReceiveData(*room, viewerSeen, payload, kNoticeTopic);
  executor.runUntilIdle();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{kPeerWarning, kPeerWarning}));

  // At 59 s the presenter's packet is still held back and brings the count from 999 to 1000. At 60
  // s the next one is logged and reports those 1000.
  advance(59s);
  controller->roomDidReceiveData(*room, presenterSeen, payload, kNoticeTopic);
  executor.runUntilIdle();
  EXPECT_EQ(log.messages().size(), 2u);
  advance(1s);
  controller->roomDidReceiveData(*room, presenterSeen, payload, kNoticeTopic);
  executor.runUntilIdle();
  ASSERT_EQ(log.messages().size(), 3u);
  EXPECT_EQ(log.messages().back(), std::string(kPeerWarning) + " (1000 more from this sender not logged)");
  EXPECT_FALSE(controller->hasDebounceTask());  // none of them asked for a refresh
}

}  // namespace
}  // namespace qel::conference
