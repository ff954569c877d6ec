/*
 * Drives the review controller through opening a scope, refreshing its snapshot, failing, retrying
 * and being released, with a fake transport in place of the network. Opening a scope sends one
 * snapshot request and starts a loop that asks again 10 s later; the tests answer the recorded
 * calls by index and move time with advance(). Because the indexes run on through a whole test,
 * still fetches and earlier rounds shift the later ones. Two rules recur: a reply counts only for
 * the scope that asked, and within a scope revision and request order decide which snapshot stays
 * shown.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/task.hpp"
#include "session_review_controller_fixture.hpp"

namespace qel::conference {
namespace {

using Availability = SessionReviewAvailability;
using namespace std::chrono_literals;

class SessionReviewRefreshTest : public SessionReviewControllerTest {
 protected:
  // Opens a scope without a room, as the configuration does once the sid is
  // known: one refresh goes out.
  void activate(const std::string& roomID = kReviewRoomID, const std::string& token = "tok") {
    // Running the executor here means the request is already recorded when activate() returns, so
    // callers can use its index at once.
    controller->activateScope(kReviewBaseURL, roomID, "PA_local", token, true);
    executor.runUntilIdle();
  }

  // Returns while the refresh is still waiting for its reply. The caller answers the call, then
  // reads the outcome with resultOf().
  platform::Task<std::optional<SessionReviewSnapshot>> startRefresh() {
    auto task = platform::spawn(executor, controller->refreshSnapshot());
    executor.runUntilIdle();
    return task;
  }

  // An unfinished task fails the expectation and gives nullopt instead of having its result read.
  // Nullopt from a finished task means that the refresh itself had no snapshot to return.
  std::optional<SessionReviewSnapshot> resultOf(const platform::Task<std::optional<SessionReviewSnapshot>>& task) {
    executor.runUntilIdle();
    EXPECT_TRUE(task.isDone());
    return task.isDone() && task.result() ? *task.result() : std::nullopt;
  }

  // This and the two helpers below give nullopt while nothing is shown, so comparing them with a
  // plain value fails the expectation instead of dereferencing an empty snapshot.
  std::optional<std::string> shownSession() const {
    const auto& shown = controller->snapshot.value();
    return shown ? std::optional(shown->sessionId) : std::nullopt;
  }
  std::optional<std::int64_t> shownRevision() const {
    const auto& shown = controller->snapshot.value();
    return shown ? std::optional(shown->revisionNumber) : std::nullopt;
  }
  std::optional<bool> shownCanPresent() const {
    const auto& shown = controller->snapshot.value();
    return shown ? std::optional(shown->canPresent) : std::nullopt;
  }
};

TEST_F(SessionReviewRefreshTest, ActivationWithoutARoomIdOrATokenOpensNothingAndSendsNothing) {
  struct Case {
    const char* name;
    std::string roomID;
    std::string token;
    const char* sid;
    Availability expected;
  };
  // A room id that cannot be used ends in unavailable, while a missing token or sid only leaves
  // the controller idle. The token case is whitespace and still counts as missing.
  const Case cases[] = {
      {"room id no UUID", "room-7", "tok", "PA_local", Availability::unavailable},
      {"room id blank", " ", "tok", "PA_local", Availability::unavailable},
      {"token empty", kReviewRoomID, " \n", "PA_local", Availability::idle},
      {"sid with a space", kReviewRoomID, "tok", "PA local", Availability::idle},
      {"sid empty", kReviewRoomID, "tok", "", Availability::idle},
  };
  for (const auto& test : cases) {
    controller->activateScope(kReviewBaseURL, test.roomID, test.sid, test.token, true);
    executor.runUntilIdle();
    EXPECT_EQ(availability(), test.expected) << test.name;
    EXPECT_FALSE(controller->activeScope()) << test.name;
    EXPECT_FALSE(controller->hasReconcileTask()) << test.name;
  }
  // A blank base URL is treated like a missing token. The minute that follows spans six 10 s
  // cycles, so a loop left behind by this call or by one of the cases above would show up as a
  // call.
  controller->activateScope("  ", kReviewRoomID, "PA_local", "tok", true);
  EXPECT_EQ(availability(), Availability::idle);
  advance(1min);
  EXPECT_EQ(callCount(), 0u);
}

TEST_F(SessionReviewRefreshTest, TheSameScopeTwiceOpensOnceAndRefreshesOnce) {
  activate();
  const auto scope = controller->activeScope();
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->generation, 1u);
  EXPECT_EQ(availability(), Availability::loading);
  ASSERT_EQ(callCount(), 1u);
  const auto call = fake->calls()[0];
  EXPECT_EQ(call.operation, FakeSessionReviewTransport::Operation::fetchSnapshot);
  EXPECT_EQ(call.apiBaseURL, kReviewBaseURL);
  EXPECT_EQ(call.roomID, kReviewRoomID);
  EXPECT_EQ(call.participantSid, "PA_local");
  EXPECT_EQ(call.token, "tok");

  // Confirmed 5 s later: no refresh of its own, and the loop starts over.
  advance(5s);
  // The texts differ from the open scope only by outer spaces, so they must be trimmed before the
  // comparison. The loop starts over at 5 s, which moves the next request from 10 s to 15 s: none
  // at 14.999 s, one at 15 s.
  controller->activateScope(std::string(kReviewBaseURL) + " ", kReviewRoomID, " PA_local", "tok", true);
  executor.runUntilIdle();
  EXPECT_EQ(controller->activeScope(), scope);
  EXPECT_EQ(callCount(), 1u);
  advance(9999ms);
  EXPECT_EQ(callCount(), 1u);
  advance(1ms);
  EXPECT_EQ(callCount(), 2u);
}

TEST_F(SessionReviewRefreshTest, AReplyForAClosedScopeIsDroppedEvenWhenItsTextsReturn) {
  activate();
  controller->activateScope(kReviewBaseURL, kReviewRoomID, "PA_local", "", true);  // closed: no token
  EXPECT_EQ(availability(), Availability::idle);
  activate();
  // Both scopes have identical texts, so the generation, now 2 instead of 1, is what tells them
  // apart.
  EXPECT_EQ(controller->activeScope()->generation, 2u);
  ASSERT_EQ(callCount(), 2u);

  // The first request was cancelled with its scope; even a reply that does
  // arrive changes nothing.
  EXPECT_TRUE(fake->calls()[0].cancelledByCaller);
  // Revision 9 is chosen to be higher than the 4 answered below. Had it been applied, revision 4
  // would count as older and never be shown.
  fake->respond(0, 200, ReviewSnapshotBody().revision(9).json());
  executor.runUntilIdle();
  EXPECT_FALSE(controller->snapshot.value());
  EXPECT_FALSE(controller->errorMessage.value());
  EXPECT_EQ(availability(), Availability::loading);

  answer(1, ReviewSnapshotBody().revision(4));
  EXPECT_EQ(shownRevision(), 4);
  EXPECT_EQ(availability(), Availability::ready);
  EXPECT_EQ(controller->activeTaskCount(), 0u);  // tracked refreshes remove themselves
}

TEST_F(SessionReviewRefreshTest, AReplyArrivingAfterItsScopeChangedShowsNoError) {
  activate();
  // Reopened under the task's feet (the reply still arrives late, as a
  // transfer that ignored its cancellation would).
  const auto stale = startRefresh();
  // Activation was call 0 and the refresh under test is call 1. The other sid opens a new scope,
  // so the error reply to call 1 belongs to a scope that is gone: the refresh yields nothing and
  // its message is not shown.
  controller->activateScope(kReviewBaseURL, kReviewRoomID, "PA_other", "tok", true);
  executor.runUntilIdle();
  fake->respond(1, 500, R"({"message":"boom"})");
  EXPECT_FALSE(resultOf(stale));
  EXPECT_FALSE(controller->errorMessage.value());
}

TEST_F(SessionReviewRefreshTest, NoReviewForTheRoomMakesItUnavailableUntilRetry) {
  // The rounds share one controller and one fake, so indexes are taken relative to first. A round
  // makes three calls (activation, cycle, retry), which puts first at 0, 3 and 6.
  for (const int status : {404, 405, 501}) {
    activate();
    const auto first = callCount() - 1;
    answer(first, ReviewSnapshotBody().revision(2));
    ASSERT_EQ(availability(), Availability::ready);

    advance(10s);  // the reconcile cycle asks again
    ASSERT_EQ(callCount(), first + 2);
    // Set by hand so that the check below proves the reply clears an error, not merely that none
    // was there.
    controller->errorMessage.set("old");
    fake->respond(first + 1, status, "{}");
    executor.runUntilIdle();
    EXPECT_EQ(availability(), Availability::unavailable) << status;
    EXPECT_FALSE(controller->snapshot.value()) << status;
    EXPECT_FALSE(controller->errorMessage.value()) << status;
    EXPECT_FALSE(controller->hasReconcileTask()) << status;
    EXPECT_TRUE(controller->activeScope()) << status;

    // Nothing asks again: neither time, nor a debounced or direct refresh,
    // nor the same scope confirmed.
    controller->restartDebouncedRefresh(controller->activeScope());
    // A direct request is dropped without leaving a tracked task. The activate() below repeats the
    // open scope's texts, and the minute after it covers both the debounce delay and several loop
    // cycles.
    controller->requestRefresh();
    executor.runUntilIdle();
    EXPECT_EQ(controller->activeTaskCount(), 0u) << status;
    activate();
    advance(1min);
    EXPECT_EQ(callCount(), first + 2) << status;
    EXPECT_EQ(availability(), Availability::unavailable);

    // The scope stayed open while unavailable, so a retry can go back to loading and ask without
    // another activation.
    controller->retry();
    executor.runUntilIdle();
    EXPECT_EQ(availability(), Availability::loading) << status;
    EXPECT_EQ(callCount(), first + 3) << status;
    answer(first + 2, ReviewSnapshotBody().revision(3));
    EXPECT_EQ(availability(), Availability::ready);
    controller->activateScope(kReviewBaseURL, kReviewRoomID, "PA_local", "", true);  // close for the next round
  }
}

TEST_F(SessionReviewRefreshTest, RepliesOfTheSameRevisionAreOrderedByRequest) {
  // Both orders of two overlapping requests that see revision 7: the newer
  // request's reply is what stays shown.
  for (const bool newerFirst : {true, false}) {
    activate();
    const auto base = callCount() - 1;
    controller->requestRefresh();
    executor.runUntilIdle();
    ASSERT_EQ(callCount(), base + 2);
    // With equal revisions, canPresent is the one thing that shows which of the two replies was
    // kept.
    const auto older = ReviewSnapshotBody().revision(7).canPresent(false);
    const auto newer = ReviewSnapshotBody().revision(7).canPresent(true);
    if (newerFirst) {
      answer(base + 1, newer);
      answer(base, older);
    } else {
      answer(base, older);
      EXPECT_EQ(shownCanPresent(), false);
      answer(base + 1, newer);
    }
    EXPECT_EQ(shownRevision(), 7);
    EXPECT_EQ(shownCanPresent(), true) << newerFirst;
    // The value is 2 in both rounds, not 4 in the second, because request numbering starts again
    // with a new scope. In the first round the older reply, number 1, arrives last and must not
    // lower it.
    EXPECT_EQ(controller->lastAppliedRefreshSequence(), 2u);
    controller->activateScope(kReviewBaseURL, kReviewRoomID, "PA_local", "", true);
  }
}

TEST_F(SessionReviewRefreshTest, AnOlderRevisionIsIgnoredAndTheShownSnapshotReturned) {
  activate();
  answer(0, ReviewSnapshotBody().revision(8));
  const auto refresh = startRefresh();
  // Revision 6 is below the shown 8, so the reply is not applied, yet the refresh still succeeds:
  // its caller gets the snapshot that is on show, not the stale one and not nullopt.
  answer(1, ReviewSnapshotBody().revision(6));
  const auto result = resultOf(refresh);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->revisionNumber, 8);
  EXPECT_EQ(shownRevision(), 8);

  const auto newer = startRefresh();
  answer(2, ReviewSnapshotBody().revision(9));
  EXPECT_EQ(resultOf(newer)->revisionNumber, 9);
  EXPECT_EQ(shownRevision(), 9);
}

TEST_F(SessionReviewRefreshTest, ANewSessionEndsTheOldOneFirstUnlessItAnswersAnOlderRequest) {
  activate();
  answer(0, ReviewSnapshotBody().session(kReviewSessionA).revision(5).held(kReviewFrame1));
  // Session A's state: a selected note, a still, live drawing, a draft.
  SessionReviewNoteSummary note;
  // The note needs a frame, which exists here because the snapshot just answered holds one.
  note.frame = *controller->snapshot.value()->currentFrame;
  controller->selectedNote.set(note);
  controller->verifiedImagesByFrameId().insert_or_assign(
      kReviewFrame1, VerifiedSessionReviewImage(kReviewFrame1, std::string(64, 'a'), 16, 9, {}, nullptr));
  SessionReviewStroke live;
  live.frameId = kReviewFrame1;
  live.authorParticipantId = "bob";
  controller->transientStrokes.set({live});
  controller->isDrawingEnabled.set(true);
  controller->noteDraft.set("Warm");
  const auto epoch = controller->sessionEpoch();

  // Two requests in flight; the newer one brings session B first.
  // (Call 1 is the held frame's still, left unanswered.)
  controller->requestRefresh();
  controller->requestRefresh();
  executor.runUntilIdle();
  ASSERT_EQ(callCount(), 4u);
  // Calls 2 and 3 are the two refreshes. Session B's revision 1 is lower than session A's 5 and is
  // still accepted, since revisions are comparable only within one session.
  answer(3, ReviewSnapshotBody().session(kReviewSessionB).revision(1));
  EXPECT_EQ(shownSession(), kReviewSessionB);
  EXPECT_EQ(controller->sessionEpoch(), epoch + 1);
  EXPECT_FALSE(controller->hasSelectedNote());
  EXPECT_TRUE(controller->verifiedImagesByFrameId().empty());
  EXPECT_TRUE(controller->transientStrokes.value().empty());
  EXPECT_FALSE(controller->isDrawingEnabled.value());
  EXPECT_EQ(controller->noteDraft.value(), "");
  // Emptying the draft field does not drop the draft: an entry is kept under the room id and
  // session A's id, joined by a bar.
  ASSERT_NE(drafts->find(std::string(kReviewRoomID) + "|" + kReviewSessionA), nullptr);

  // The older request's reply, still of session A, is ignored.
  answer(2, ReviewSnapshotBody().session(kReviewSessionA).revision(6));
  EXPECT_EQ(shownSession(), kReviewSessionB);
  EXPECT_EQ(controller->sessionEpoch(), epoch + 1);
}

TEST_F(SessionReviewRefreshTest, ARoomIdGivenInUpperCaseIsAskedForAndMatchedInLowerCase) {
  activate("0F8E2C4A-1B2C-4D3E-8F90-123456789ABC");
  ASSERT_EQ(callCount(), 1u);
  EXPECT_EQ(fake->calls()[0].roomID, kReviewRoomID);
  // The reply names the room in lower case, so it could not be matched against the id as it was
  // given.
  answer(0, ReviewSnapshotBody().revision(2));
  EXPECT_EQ(shownRevision(), 2);
  EXPECT_EQ(controller->snapshot.value()->roomId, kReviewRoomID);
}

TEST_F(SessionReviewRefreshTest, BurstsOfDebouncedRefreshesGiveOneRefreshAfterTheLast) {
  activate();
  answer(0, ReviewSnapshotBody().revision(1));
  // Restarts fall at 0, 30 and 60 ms, and each one replaces the wait before it. The refresh is
  // therefore due at 160 ms: still one call at 159 ms, two at 160 ms. A wait that was not replaced
  // would have fired at 100 ms.
  for (int burst = 0; burst < 3; ++burst) {
    controller->restartDebouncedRefresh(controller->activeScope());
    if (burst < 2) advance(30ms);
  }
  advance(99ms);
  EXPECT_EQ(callCount(), 1u);
  advance(1ms);
  EXPECT_EQ(callCount(), 2u);
  // Long enough for a leftover debounce to fire, but short of the loop's next cycle at 10 s, so an
  // extra call could not be blamed on the loop.
  advance(1s);
  EXPECT_EQ(callCount(), 2u);
}

TEST_F(SessionReviewRefreshTest, WithoutDebounceEveryRequestRefreshesAtOnce) {
  // The argument is the debounce delay in nanoseconds. The controller must be replaced before
  // activate(), which works on the current one.
  makeController(0);
  activate();
  answer(0, ReviewSnapshotBody().revision(1));
  for (int burst = 0; burst < 3; ++burst) {
    controller->restartDebouncedRefresh(controller->activeScope());
    executor.runUntilIdle();
    // One call from the activation plus one for each request so far: 2, 3, then 4.
    EXPECT_EQ(callCount(), 2u + burst);
    advance(30ms);
  }
}

TEST_F(SessionReviewRefreshTest, AFailureStopsTheWaitingButNeverHidesAShownSnapshot) {
  activate();
  services::HttpTransportError refused;
  // Code 7 is curl's failure to connect, so there is no HTTP status and the shown text comes from
  // the transport error.
  refused.curlCode = 7;
  refused.reason = "Couldn't connect to server";
  fake->fail(0, refused);
  executor.runUntilIdle();
  // Ready means that the waiting is over, not that there is something to show: the snapshot is
  // still empty here.
  EXPECT_EQ(availability(), Availability::ready);
  EXPECT_FALSE(controller->snapshot.value());
  EXPECT_EQ(controller->errorMessage.value(), refused.description());

  // The loop tries again at its next cycle; no back-off.
  advance(10s);
  answer(1, ReviewSnapshotBody().revision(4));
  EXPECT_EQ(shownRevision(), 4);

  advance(10s);
  // The status is a success but the body cannot be parsed, so this counts as a failed refresh.
  // Revision 4 stays shown beside the error.
  fake->respond(2, 200, "not json");
  executor.runUntilIdle();
  EXPECT_EQ(shownRevision(), 4);
  EXPECT_EQ(availability(), Availability::ready);
  EXPECT_EQ(controller->errorMessage.value(), "Session review response did not match v1 protocol.");
  advance(10s);
  // Calls went out at 0, 10, 20 and 30 s. Neither kind of failure changed the interval.
  EXPECT_EQ(callCount(), 4u);
}

TEST_F(SessionReviewRefreshTest, AnErrorReplyShowsTheServersMessageOrTheStatus) {
  // A blank message falls through to the error key, and a usable message wins over it. A body that
  // is not an object, or is empty, leaves the text built from the status.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"message":"  ","error":"Frame store offline"})", "Frame store offline"},
      {R"({"message":"Try later","error":"x"})", "Try later"},
      {R"(["not", "an object"])", "Session review request failed (500)."},
      {"", "Session review request failed (500)."},
  };
  activate();
  std::size_t index = 0;
  for (const auto& [body, text] : cases) {
    // Cleared each time so that a text left by the previous case cannot satisfy the check.
    controller->errorMessage.set(std::nullopt);
    // The activation already sent call 0 for the first case. The later cases need a request of
    // their own, which keeps index equal to the call number.
    if (index > 0) controller->requestRefresh();
    executor.runUntilIdle();
    fake->respond(index++, 500, body);
    executor.runUntilIdle();
    EXPECT_EQ(controller->errorMessage.value(), text) << body;
  }
}

TEST_F(SessionReviewRefreshTest, ARetryClearsTheErrorAndTheFailedStillsAndAsksAgain) {
  activate();
  fake->respond(0, 503, "{}");
  executor.runUntilIdle();
  ASSERT_TRUE(controller->errorMessage.value());
  controller->failedImageFrameIds().insert(kReviewFrame1);

  // Places the retry in the middle of a cycle. A loop that was not restarted would ask 5 s after
  // the retry, within the 9999 ms waited below.
  advance(5s);
  controller->retry();
  executor.runUntilIdle();
  EXPECT_FALSE(controller->errorMessage.value());
  EXPECT_TRUE(controller->failedImageFrameIds().empty());
  ASSERT_EQ(callCount(), 2u);
  // The loop was restarted with it: its next cycle is a full interval away.
  advance(9999ms);
  EXPECT_EQ(callCount(), 2u);
  advance(1ms);
  EXPECT_EQ(callCount(), 3u);
}

TEST_F(SessionReviewRefreshTest, APresentedStillIsReportedOnceAndItsEndOnce) {
  activate();
  EXPECT_TRUE(presentationChanges.empty());
  // Held: the still replaces live video from the start of its fetch.
  answer(0, ReviewSnapshotBody().revision(1).held(kReviewFrame1));
  EXPECT_EQ(presentationChanges, (std::vector<std::pair<bool, bool>>{{true, true}}));
  // Publishing is driven by change, so repeating it in an unchanged state adds no entry.
  controller->publishPresentationIfChanged();
  controller->publishPresentationIfChanged();
  EXPECT_EQ(presentationChanges, (std::vector<std::pair<bool, bool>>{{true, true}}));

  controller->requestRefresh();
  executor.runUntilIdle();
  // Call 1 was the held frame's still, so this refresh is call 2. Session B's snapshot holds no
  // frame, which ends the presentation with a single report.
  answer(2, ReviewSnapshotBody().session(kReviewSessionB).revision(1));
  EXPECT_EQ(presentationChanges, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
}

TEST_F(SessionReviewRefreshTest, AReleasedControllerIsTouchedByNothingItStarted) {
  const auto room = openScope();
  answer(0, ReviewSnapshotBody().revision(1));
  // Leaves three things pending when the controller goes: a debounce wait, a request in flight and
  // the loop.
  controller->restartDebouncedRefresh(controller->activeScope());
  controller->requestRefresh();
  executor.runUntilIdle();
  ASSERT_EQ(callCount(), 2u);

  const std::weak_ptr<SessionReviewController> weak = controller;
  controller.reset();
  // Checked before the executor runs again, so a task holding a strong reference to the controller
  // would be caught here.
  EXPECT_TRUE(weak.expired());  // no task kept it alive

  // A late reply, the pending timers and a room event each get their chance to run after the
  // release. The count staying at 2 shows that none of them sent a request.
  fake->respond(1, 200, ReviewSnapshotBody().revision(2).json());
  executor.runUntilIdle();
  advance(1min);
  service->setRoomMetadata(kRoom, "{}");
  executor.runUntilIdle();
  EXPECT_EQ(callCount(), 2u);
}

}  // namespace
}  // namespace qel::conference
