/*
 * Feeds review snapshots to the controller and checks what applying each one does to the still on
 * show, the live strokes, the drawing mode, the cached images and the error message. A test opens
 * the scope, answers the snapshot call, then answers, fails or cancels the still transfer which
 * that snapshot caused. Later snapshots come through refreshWith or the ten second cycle; a
 * changed state has a higher revision, and the periodic ones repeat theirs. presentationChanges
 * collects the published changes in order, so an unwanted repeat would show as an extra entry.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "session_review_still_fixture.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;
using Presentation = std::vector<std::pair<bool, bool>>;

class SessionReviewApplyTest : public SessionReviewStillTest {
 protected:
  // Frame 1 held with its still verified and shown.
  void holdFrame1() {
    // Tests that loop over cases call this once per case: the first call opens the scope, later
    // ones configure the same controller again after its detach. Revision 1 must then be accepted
    // anew, although the case before ended at 2.
    if (!room) {
      room = openScope();
    } else {
      controller->configure(room, kReviewBaseURL, kReviewRoomID, "tok");
      executor.runUntilIdle();
    }
    // The order matters, because the still is requested only once a snapshot naming its frame has
    // been applied.
    answerSnapshot(ReviewSnapshotBody().revision(1).heldFrame(still1.frame()));
    answerStill(still1);
    ASSERT_TRUE(currentImage());
  }

  // The live id carries its author, so "alice" and "s1" give "alice:s1", while a committed
  // stroke's payload is built from the two separately.
  SessionReviewStroke liveStroke(const std::string& author, const std::string& id) {
    SessionReviewStroke stroke;
    stroke.tool = "pen";
    stroke.strokeId = author + ":" + id;
    stroke.frameId = kReviewFrame1;
    stroke.authorParticipantId = author;
    return stroke;
  }

  // An hour is far beyond the ten seconds by which tests here advance the clock, so a timer that
  // ends was cancelled by the controller and did not run out.
  platform::Task<void> pendingExpiry() {
    return platform::spawn(executor, [this]() -> asio::awaitable<void> { co_await platform::sleepFor(executor, 1h); });
  }

  std::vector<std::string> liveStrokeIds() const {
    std::vector<std::string> ids;
    for (const auto& stroke : controller->transientStrokes.value()) ids.push_back(stroke.strokeId);
    return ids;
  }

  std::shared_ptr<platform::room::Room> room;
  ReviewStill still1 = reviewStill(kReviewFrame1, 40);
  ReviewStill still2 = reviewStill(kReviewFrame2, 200);
};

TEST_F(SessionReviewApplyTest, ACommittedStrokeOnTheSameFrameEndsItsAuthorsLiveDrawingOnly) {
  holdFrame1();
  // Only alice's s1 will be committed, yet her s2 must go too: a commit ends all live drawing of
  // its author.
  controller->transientStrokes.set({liveStroke("alice", "s1"), liveStroke("bob", "s9"), liveStroke("alice", "s2")});
  // The test keeps its own handle to each timer, so it can still ask about cancellation after the
  // controller has erased the map entry.
  const auto aliceExpiry = pendingExpiry();
  const auto bobExpiry = pendingExpiry();
  controller->drawingProgressExpiryTasks().emplace("alice", aliceExpiry);
  controller->drawingProgressExpiryTasks().emplace("bob", bobExpiry);
  controller->isDrawingEnabled.set(true);

  refreshWith(
      ReviewSnapshotBody().revision(2).heldFrame(still1.frame()).drawings({reviewStrokePayload("s1", "alice")}));
  EXPECT_EQ(liveStrokeIds(), std::vector<std::string>{"bob:s9"});
  EXPECT_TRUE(aliceExpiry.isCancelled());
  EXPECT_FALSE(bobExpiry.isCancelled());
  EXPECT_FALSE(controller->drawingProgressExpiryTasks().contains("alice"));
  EXPECT_TRUE(controller->drawingProgressExpiryTasks().contains("bob"));
  // Drawing mode survives because the held frame is the same; the next test shows the changes that
  // end it.
  EXPECT_TRUE(controller->isDrawingEnabled.value());

  // A stroke id alone is not enough: carol's committed "s9" is not bob's.
  refreshWith(
      ReviewSnapshotBody().revision(3).heldFrame(still1.frame()).drawings({reviewStrokePayload("s9", "carol")}));
  EXPECT_EQ(liveStrokeIds(), std::vector<std::string>{"bob:s9"});
  // Bob's timer is still waiting, so the live drawing is reset before the fixture goes away.
  controller->resetDrawingProgress();
}

TEST_F(SessionReviewApplyTest, AnotherFrameOrLiveVideoEndsAllLiveDrawingAndTheDrawingMode) {
  // A body without a held frame is how a snapshot says that live video has resumed.
  const std::vector<std::pair<const char*, ReviewSnapshotBody>> cases = {
      {"another frame", ReviewSnapshotBody().revision(2).heldFrame(still2.frame())},
      {"resumed", ReviewSnapshotBody().revision(2)},
  };
  for (const auto& [name, next] : cases) {
    holdFrame1();
    controller->transientStrokes.set({liveStroke("alice", "s1"), liveStroke("bob", "s9")});
    const auto expiry = pendingExpiry();
    controller->drawingProgressExpiryTasks().emplace("alice", expiry);
    controller->isDrawingEnabled.set(true);

    refreshWith(next);
    EXPECT_TRUE(controller->transientStrokes.value().empty()) << name;
    EXPECT_TRUE(controller->drawingProgressExpiryTasks().empty()) << name;
    EXPECT_TRUE(expiry.isCancelled()) << name;
    EXPECT_FALSE(controller->isDrawingEnabled.value()) << name;
    // The next case configures the controller afresh, so the old scope is detached and its queued
    // work run out first.
    controller->detach();
    executor.runUntilIdle();
  }
}

TEST_F(SessionReviewApplyTest, TheCachedStillServesOnlyTheImageItWasVerifiedFor) {
  struct Case {
    const char* name;
    nlohmann::json frame;
    bool loadsAgain;
    bool oldEntryDroppedFirst;
  };
  // Upper case changes the spelling of the digest but not the bytes it names, so the cached still
  // must be found without regard to case.
  std::string upperDigest = still1.sha256;
  for (char& c : upperDigest) c = char(std::toupper(static_cast<unsigned char>(c)));
  const auto otherImage = reviewStill(kReviewFrame1, 220);
  // The two misses differ in what happens to the old entry. With another width the digest still
  // matches, so the entry stays while the still is fetched again; with another digest it is
  // dropped before the new still arrives.
  const Case cases[] = {
      {"digest in upper case", still1.frameWithDigest(upperDigest), false, false},
      {"same digest, another width", reviewFramePayload(kReviewFrame1, still1.sha256, 32, 8), true, false},
      {"same frame id, another image", otherImage.frame(), true, true},
  };
  for (const auto& test : cases) {
    holdFrame1();
    const auto calls = callCount();
    refreshWith(ReviewSnapshotBody().revision(2).heldFrame(test.frame));
    const bool loading = hasPending(Operation::fetchFrameImage, kReviewFrame1);
    EXPECT_EQ(loading, test.loadsAgain) << test.name;
    if (!test.loadsAgain) {
      EXPECT_EQ(callCount(), calls + 1) << test.name;  // the refresh only
      ASSERT_TRUE(currentImage()) << test.name;
      EXPECT_EQ(currentImage()->data, still1.jpeg) << test.name;
    } else {
      EXPECT_FALSE(currentImage()) << test.name;
      EXPECT_EQ(controller->verifiedImagesByFrameId().contains(kReviewFrame1), !test.oldEntryDroppedFirst) << test.name;
      EXPECT_TRUE(controller->isPresentingStill()) << test.name;
    }
    if (test.oldEntryDroppedFirst) {
      answerStill(otherImage);
      ASSERT_TRUE(currentImage()) << test.name;
      EXPECT_EQ(currentImage()->data, otherImage.jpeg) << test.name;
    }
    controller->detach();
    executor.runUntilIdle();
  }
}

TEST_F(SessionReviewApplyTest, TheSnapshotShowsWhileItsStillLoadsAndALaterSnapshotWins) {
  openScope();
  answerSnapshot(ReviewSnapshotBody().revision(1).heldFrame(still1.frame()));
  ASSERT_TRUE(controller->snapshot.value());
  EXPECT_EQ(controller->snapshot.value()->currentFrame->frameId, kReviewFrame1);
  EXPECT_EQ(availability(), SessionReviewAvailability::ready);
  EXPECT_FALSE(currentImage());
  // Presenting starts with the snapshot and not with the picture. The change is published once
  // here, and neither the move to frame 2 nor its arriving still publishes another, as the last
  // check shows.
  EXPECT_TRUE(controller->isPresentingStill());
  EXPECT_EQ(presentationChanges, (Presentation{{true, true}}));

  // Frame 2 is held while frame 1's still is on its way.
  refreshWith(ReviewSnapshotBody().revision(2).heldFrame(still2.frame()));
  answerStill(still1);
  // Frame 1's late still is neither shown nor reported as an error, since revision 2 has moved on
  // to frame 2.
  EXPECT_EQ(controller->snapshot.value()->revisionNumber, 2);
  EXPECT_FALSE(currentImage());
  EXPECT_FALSE(error());

  answerStill(still2);
  ASSERT_TRUE(currentImage());
  EXPECT_EQ(currentImage()->frameId, kReviewFrame2);
  EXPECT_EQ(presentationChanges, (Presentation{{true, true}}));
}

TEST_F(SessionReviewApplyTest, AFailedStillShowsItsReasonAndALiveSnapshotClearsItOnlyWithoutASelectedNote) {
  openScope();
  answerSnapshot(ReviewSnapshotBody()
                     .revision(1)
                     .heldFrame(still1.frame())
                     .notes({reviewNoteOnFrame(kReviewNote1, still2.frame(), "carol")}));
  controller->selectedNote.set(controller->snapshot.value()->notes.front());
  // The message is taken from the JSON body of the reply; in the next test a plain 500 yields a
  // text built from the status.
  failStill(kReviewFrame1, 404, R"({"message":"Still gone"})");
  EXPECT_EQ(error(), "Still gone");
  EXPECT_TRUE(controller->failedImageFrameIds().contains(kReviewFrame1));
  EXPECT_FALSE(currentImage());

  // No frame is held now, but the note is still listed, so the selection lasts and the message
  // with it.
  refreshWith(ReviewSnapshotBody().revision(2).notes({reviewNoteOnFrame(kReviewNote1, still2.frame(), "carol")}));
  EXPECT_EQ(error(), "Still gone");  // about the selection, which is still open

  controller->clearSelectedNote();
  refreshWith(ReviewSnapshotBody().revision(3));
  EXPECT_FALSE(error());
}

TEST_F(SessionReviewApplyTest, ThePeriodicRefreshRetriesAFailedStillAndRepublishesACachedOne) {
  openScope();
  answerSnapshot(ReviewSnapshotBody().revision(1).heldFrame(still1.frame()));
  failStill(kReviewFrame1, 500);
  EXPECT_EQ(error(), "Session review request failed (500).");
  EXPECT_FALSE(controller->isPresentingStill());  // live video is back
  EXPECT_EQ(presentationChanges, (Presentation{{true, true}, {false, false}}));

  // The reconcile cycle brings the same revision: the still is tried again.
  advance(10s);
  // An equal revision must not be skipped as already applied, or a still that failed once would
  // stay missing until the review changed.
  answerSnapshot(ReviewSnapshotBody().revision(1).heldFrame(still1.frame()));
  EXPECT_FALSE(controller->failedImageFrameIds().contains(kReviewFrame1));
  EXPECT_TRUE(controller->isPresentingStill());
  answerStill(still1);
  ASSERT_TRUE(currentImage());
  EXPECT_FALSE(error());
  // The second {true, true} comes from the retry's snapshot; the arriving picture adds no entry.
  EXPECT_EQ(presentationChanges, (Presentation{{true, true}, {false, false}, {true, true}}));

  // With the still cached, the next cycle shows the same state again and
  // clears a message left over.
  controller->errorMessage.set("old");
  const auto calls = callCount();
  advance(10s);
  answerSnapshot(ReviewSnapshotBody().revision(1).heldFrame(still1.frame()));
  // The one new call is the snapshot itself; the cached still is not fetched again.
  EXPECT_EQ(callCount(), calls + 1);
  EXPECT_FALSE(error());
  EXPECT_TRUE(currentImage());
}

TEST_F(SessionReviewApplyTest, AStillTransferGivenUpShowsNoErrorAndBringsLiveVideoBack) {
  openScope();
  answerSnapshot(ReviewSnapshotBody().revision(1).heldFrame(still1.frame()));
  fake->cancel(pending(Operation::fetchFrameImage, kReviewFrame1));
  executor.runUntilIdle();
  EXPECT_FALSE(error());
  // A transfer given up is not counted as a failure, unlike the 500 above, yet live video returns
  // because there is no picture to show.
  EXPECT_FALSE(controller->failedImageFrameIds().contains(kReviewFrame1));
  EXPECT_FALSE(controller->isPresentingStill());
  EXPECT_EQ(presentationChanges, (Presentation{{true, true}, {false, false}}));
  // The snapshot itself stays applied; only the presentation of its still is withdrawn.
  EXPECT_EQ(controller->snapshot.value()->revisionNumber, 1);
}

TEST_F(SessionReviewApplyTest, AStillLargerThanTheLimitIsRefusedAndNotCached) {
  openScope();
  answerSnapshot(ReviewSnapshotBody().revision(1).heldFrame(still1.frame()));
  // The transport stops reading one byte past the limit.
  std::vector<std::uint8_t> cut(524'289, 0xFF);
  // The limit is 524,288 bytes, so 524,289 is the smallest size over it. bodyCut tells that
  // reading stopped there.
  fake->complete(
      pending(Operation::fetchFrameImage, kReviewFrame1),
      SessionReviewHTTPResponse{.statusCode = 200, .contentType = "image/jpeg", .data = cut, .bodyCut = true});
  executor.runUntilIdle();
  // The message gives the number of bytes read, as the full size is not known after a cut.
  EXPECT_EQ(error(), SessionReviewImageVerificationError::imageTooLarge(524'289).description());
  EXPECT_FALSE(controller->verifiedImagesByFrameId().contains(kReviewFrame1));
  EXPECT_TRUE(controller->failedImageFrameIds().contains(kReviewFrame1));
  EXPECT_FALSE(controller->isPresentingStill());
}

}  // namespace
}  // namespace qel::conference
