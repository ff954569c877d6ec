/*
 * Runs the save, hold and resume commands of a session review controller against a scripted
 * transport. A test first puts the controller on a held frame, then starts a command as a task,
 * which runs until it waits on its post or is refused. The test reads the posted body, then
 * answers, fails or cancels that call, and checks the task's result and what the controller shows
 * afterwards. The order matters: a call can be looked up as pending only after the command has
 * started and before it is answered. The refreshes, drafts and frames of one test all act on the
 * same controller.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/review/session_review_controller.hpp"
#include "core/captured_session_review_frame.hpp"
#include "platform/runtime/task.hpp"
#include "services/http_transport.hpp"
#include "session_review_command_fixture.hpp"
#include "support/review_frame_samples.hpp"

namespace qel::conference {
namespace {

using Operation = FakeSessionReviewTransport::Operation;

// Compared whole with the message shown. It is the hold text plus a 26-byte sentence about the
// draft, hence 100 bytes against 74.
constexpr const char* kNoteConflict =
    "The shared review changed. Check what the room is showing, then try again. Your draft is still here.";
constexpr const char* kHoldConflict = "The shared review changed. Check what the room is showing, then try again.";

// The renderer's capture errors as the player hands them over: an error
// code whose message is the user text.
enum class CaptureFailure { unavailable = 0, sourceChanged = 1 };

class CaptureFailureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "review-capture-test"; }
  std::string message(int value) const override {
    return value == 0 ? "Frame capture failed. Try again while video is playing."
                      : "The source changed during capture. Try again.";
  }
};

std::error_code captureFailure(CaptureFailure failure) {
  // An error_code keeps a pointer to its category and compares categories by address, so the
  // category has to be a single object that outlives the codes.
  static const CaptureFailureCategory category;
  // The value for unavailable is 0, so this error_code tests as false. The failure is carried by
  // the unexpected around it, and code that tested the error_code itself would miss this one.
  return {static_cast<int>(failure), category};
}

// The player's capture stand-in: a real JPEG of one shade, or an error.
SessionReviewController::FrameCapture captureOf(std::expected<ReviewStill, std::error_code> picture) {
  // A coroutine lambda reads its captures from the closure, not from its own frame, so the
  // FrameCapture has to stay alive until the awaitable is done.
  return [picture]() -> asio::awaitable<std::expected<core::CapturedSessionReviewFrame, std::error_code>> {
    if (!picture) co_return std::unexpected(picture.error());
    // Only the JPEG is taken from the picture. Its frameId is not passed on, so the id in a hold's
    // body cannot come from here.
    co_return core::CapturedSessionReviewFrame::make(qel::test::sampleReviewReference(), picture->jpeg);
  };
}

using SessionReviewCommandsTest = SessionReviewCommandTest;

TEST_F(SessionReviewCommandsTest, ANoteOfAtMostSixteenThousandBytesIsSaved) {
  showHeldFrame(frame1);
  // Both sides of the limit. With two spaces in front and a line break behind, the first draft is
  // 16,003 bytes long and still passes, because 16,000 remain after trimming.
  for (const auto& [bytes, sent] : {std::pair{std::size_t(16'000), true}, std::pair{std::size_t(16'001), false}}) {
    // Surrounding white space is not counted.
    controller->noteDraft.set("  " + std::string(bytes, 'n') + "\n");
    EXPECT_EQ(controller->canSaveNote(), sent) << bytes;
    const auto before = commandCount();
    const auto save = start(controller->saveNote());
    EXPECT_EQ(commandCount(), before + (sent ? 1 : 0)) << bytes;
    if (sent) {
      EXPECT_EQ(lastCommandBody()["content"], std::string(bytes, 'n'));
      // Ends the waiting task, so that the check below sees a finished save. The longer note was
      // refused before any post and ends with false as well.
      fake->cancel(pending(Operation::postCommand));
    }
    EXPECT_FALSE(finished(save));
  }
}

TEST_F(SessionReviewCommandsTest, ABlankNoteIsANoteOfTheFramesDrawingsOnly) {
  showHeldFrame(frame1);
  controller->noteDraft.set("   ");
  EXPECT_FALSE(controller->canSaveNote());
  EXPECT_FALSE(finished(start(controller->saveNote())));
  EXPECT_EQ(commandCount(), 0u);

  // A room is already open, so this asks for a refresh. The new snapshot has revision 3 like the
  // one before, and its stroke must be taken over all the same, or the blank note would stay
  // refused.
  showHeldFrame(frame1, {reviewStrokePayload("s1", "alice")});
  EXPECT_TRUE(controller->canSaveNote());
  const auto save = start(controller->saveNote());
  const auto body = lastCommandBody();
  EXPECT_EQ(body["content"], "");
  EXPECT_EQ(body["frameId"], kReviewFrame1);
  EXPECT_EQ(body["version"], 1);
  EXPECT_EQ(body["sessionId"], kReviewSessionA);
  EXPECT_EQ(body["participantSid"], controller->activeScope()->participantSid);
  EXPECT_EQ(body["expectedRevision"], "3");
  const auto id = body["id"].get<std::string>();
  // Parsing and printing again gives the same text only if the id was sent as a canonical
  // lowercase UUID.
  EXPECT_EQ(platform::Uuid::parse(id)->lowercaseString(), id);
  answerCommand(200, ReviewSnapshotBody().revision(4).heldFrame(frame1.frame()).json());
  EXPECT_TRUE(finished(save));
  // The draft was not touched during the save, so success empties it.
  EXPECT_EQ(controller->noteDraft.value(), "");
  EXPECT_FALSE(controller->noteAttempt());
  EXPECT_FALSE(controller->isCommandPending.value());
}

TEST_F(SessionReviewCommandsTest, ARetryAfterANetworkFailureSendsTheSameNoteEvenOnAnotherFrame) {
  showHeldFrame(frame1);
  controller->noteDraft.set("Grade is warm");
  const auto first = start(controller->saveNote());
  const auto sent = lastCommandBody();
  EXPECT_EQ(fake->calls()[pending(Operation::postCommand)].command, "notes");
  fake->fail(pending(Operation::postCommand), services::HttpTransportError{.curlCode = 7, .reason = "refused"});
  EXPECT_FALSE(finished(first));
  EXPECT_TRUE(controller->errorMessage.value());
  // A network failure leaves open whether the note arrived, so the attempt is kept for the retry.
  ASSERT_TRUE(controller->noteAttempt());

  // The presenter moves on; the pending note still belongs to frame 1.
  showHeldFrame(frame2);
  EXPECT_TRUE(controller->isNoteDraftStale());
  // The draft is stale, yet it can be saved, because the kept attempt names its own frame.
  EXPECT_TRUE(controller->canSaveNote());
  const auto retry = start(controller->saveNote());
  EXPECT_FALSE(controller->errorMessage.value());
  const auto resent = lastCommandBody();
  // Both frames were shown at revision 3, so expectedRevision would match in a newly built note
  // too. The id and the frameId are what tell a retry from a new note.
  for (const char* key : {"id", "frameId", "expectedRevision", "content"}) EXPECT_EQ(resent[key], sent[key]) << key;
  fake->fail(pending(Operation::postCommand), services::HttpTransportError{.curlCode = 7, .reason = "refused"});
  EXPECT_FALSE(finished(retry));

  // An edit drops the attempt; on the new frame the draft must be moved first.
  controller->noteDraft.set("Grade is warmer");
  EXPECT_FALSE(controller->noteAttempt());
  EXPECT_FALSE(controller->canSaveNote());
  // Binds the draft to frame 2. Without this step canSaveNote stays false, since the attempt that
  // named frame 1 is gone.
  controller->moveNoteDraftToCurrentFrame();
  EXPECT_FALSE(controller->isNoteDraftStale());
  const auto edited = start(controller->saveNote());
  const auto body = lastCommandBody();
  EXPECT_NE(body["id"], sent["id"]);
  EXPECT_EQ(body["frameId"], kReviewFrame2);
  EXPECT_EQ(body["content"], "Grade is warmer");
  fake->cancel(pending(Operation::postCommand));
  EXPECT_FALSE(finished(edited));
}

TEST_F(SessionReviewCommandsTest, AConflictRefreshesFirstThenSaysWhy) {
  showHeldFrame(frame1);
  controller->noteDraft.set("Grade is warm");
  const auto save = start(controller->saveNote());
  // Counted while the post is already among the calls, so the one call added later is the refresh.
  const auto refreshesBefore = fake->calls().size();
  answerCommand(409, R"({"error":"revision_conflict"})");
  // One refresh, answered before the text appears.
  ASSERT_TRUE(hasPending(Operation::fetchSnapshot));
  EXPECT_EQ(fake->calls().size(), refreshesBefore + 1);
  EXPECT_FALSE(controller->errorMessage.value());
  // Unlike after a network failure, the attempt is dropped at once, so another save has to build a
  // new one.
  EXPECT_FALSE(controller->noteAttempt());
  answerSnapshot(ReviewSnapshotBody().revision(5).heldFrame(frame1.frame()));
  EXPECT_FALSE(finished(save));
  EXPECT_EQ(controller->errorMessage.value(), kNoteConflict);
  EXPECT_EQ(std::string(kNoteConflict).size(), 100u);
  EXPECT_EQ(controller->noteDraft.value(), "Grade is warm");
  EXPECT_EQ(controller->snapshot.value()->revisionNumber, 5);

  const auto hold = start(controller->holdSharedFrame(captureOf(frame2)));
  // The body says nothing about a conflict here; the status 409 alone leads to the refresh and the
  // message.
  answerCommand(409, "{}");
  answerSnapshot(ReviewSnapshotBody().revision(6).heldFrame(frame1.frame()));
  EXPECT_FALSE(finished(hold));
  EXPECT_EQ(controller->errorMessage.value(), kHoldConflict);
  EXPECT_EQ(std::string(kHoldConflict).size(), 74u);
}

TEST_F(SessionReviewCommandsTest, TheHoldSendsTheCapturedFrameAndShowsTheAnsweredSnapshot) {
  showHeldFrame(frame1);
  // Holding again while held is allowed.
  const auto hold = start(controller->holdSharedFrame(captureOf(frame2)));
  const auto call = fake->calls()[pending(Operation::postCommand)];
  EXPECT_EQ(call.command, "hold");
  EXPECT_EQ(call.token, "tok");
  EXPECT_TRUE(controller->isCommandPending.value());
  const auto body = nlohmann::json::parse(call.body);
  // Built the same way as in captureOf, so the reference and the encoded image can be compared
  // with the body.
  const auto captured = core::CapturedSessionReviewFrame::make(qel::test::sampleReviewReference(), frame2.jpeg);
  EXPECT_EQ(body["reference"], captured.toJson()["reference"]);
  EXPECT_EQ(body["imageBase64"], captured.imageBase64);
  EXPECT_EQ(body["expectedRevision"], "3");
  const auto frameId = body["frameId"].get<std::string>();
  EXPECT_EQ(platform::Uuid::parse(frameId)->lowercaseString(), frameId);

  answerCommand(200, ReviewSnapshotBody().revision(4).heldFrame(frame2.frame()).json());
  // The answer to the post is itself a snapshot, so just the still is left to fetch. Its frame id
  // differs from the one generated for the hold, and the frame shown is the one the answer names.
  answerStill(frame2);
  EXPECT_TRUE(finished(hold));
  EXPECT_EQ(controller->currentFrameImage.value()->frameId, kReviewFrame2);
  EXPECT_FALSE(controller->isCommandPending.value());
  EXPECT_FALSE(controller->mutationID());
}

TEST_F(SessionReviewCommandsTest, ACaptureFailureIsShownWithItsTextAndSendsNothing) {
  showHeldFrame(frame1);
  for (const auto failure : {CaptureFailure::unavailable, CaptureFailure::sourceChanged}) {
    const auto error = captureFailure(failure);
    const auto hold = start(controller->holdSharedFrame(captureOf(std::unexpected(error))));
    EXPECT_FALSE(finished(hold));
    // Also covers the failure whose code is 0.
    EXPECT_EQ(controller->errorMessage.value(), error.message());
    EXPECT_FALSE(controller->isCommandPending.value());
  }
  EXPECT_EQ(commandCount(), 0u);
}

TEST_F(SessionReviewCommandsTest, RefusedCommandsSendNothing) {
  // Kept in the fixture's room, so that the later showHeldFrame calls refresh this scope and do
  // not join again.
  room = openScope();
  answerSnapshot(ReviewSnapshotBody().revision(3));
  // Resume while live.
  EXPECT_FALSE(finished(start(controller->resumeLiveVideo())));
  // A viewer cannot present.
  showHeldFrame(frame1, {}, /*canPresent=*/false);
  // showHeldFrame has just asserted that this viewer may draw, so drawing does not depend on the
  // right to present.
  EXPECT_FALSE(controller->canControlPresentation());
  EXPECT_FALSE(finished(start(controller->holdSharedFrame(captureOf(frame2)))));
  EXPECT_FALSE(finished(start(controller->resumeLiveVideo())));
  EXPECT_EQ(commandCount(), 0u);

  // One command at a time.
  showHeldFrame(frame1);
  const auto resume = start(controller->resumeLiveVideo());
  EXPECT_EQ(lastCommandBody()["expectedRevision"], "3");
  // Refused at once and not queued: the count stays at 1, and the hold is not sent after the
  // resume is answered.
  EXPECT_FALSE(finished(start(controller->holdSharedFrame(captureOf(frame2)))));
  EXPECT_EQ(commandCount(), 1u);
  answerCommand(200, ReviewSnapshotBody().revision(4).json());
  EXPECT_TRUE(finished(resume));
  EXPECT_FALSE(controller->isHoldingSharedFrame());
}

TEST_F(SessionReviewCommandsTest, TheAnswerDecidesWhatIsShownAndSaid) {
  struct Case {
    const char* name;
    std::int64_t status;
    std::string body;
    bool succeeds;
    std::optional<std::string> error;
    std::int64_t shownRevision;
  };
  // A lower revision counts as success but is not shown. Another session's snapshot is refused
  // although its revision 9 is higher. In the error texts a blank message is passed over for the
  // error field, and a body without either falls back to the status.
  const std::vector<Case> cases{
      {"lower revision", 200, ReviewSnapshotBody().revision(2).json(), true, std::nullopt, 3},
      {"another session", 200, ReviewSnapshotBody().session(kReviewSessionB).revision(9).json(), false,
       "Session review response did not match v1 protocol.", 3},
      {"no snapshot", 201, "{}", false, "Session review response did not match v1 protocol.", 3},
      {"error text", 500, R"({"message":"  ","error":"store offline"})", false, "store offline", 3},
      {"nothing said", 500, "<html/>", false, "Session review request failed (500).", 3},
  };
  for (const auto& each : cases) {
    // Brings the controller back to revision 3 on a held frame, without which the next resume
    // would be refused.
    showHeldFrame(frame1);
    const auto resume = start(controller->resumeLiveVideo());
    answerCommand(each.status, each.body);
    EXPECT_EQ(finished(resume), each.succeeds) << each.name;
    EXPECT_EQ(controller->errorMessage.value(), each.error) << each.name;
    EXPECT_EQ(controller->snapshot.value()->revisionNumber, each.shownRevision) << each.name;
    EXPECT_FALSE(controller->isCommandPending.value()) << each.name;
  }
}

TEST_F(SessionReviewCommandsTest, ADetachDuringThePostDropsTheAnswerSilently) {
  showHeldFrame(frame1);
  const auto resume = start(controller->resumeLiveVideo());
  controller->detach();
  executor.runUntilIdle();
  // The reset has already handed the flag back.
  EXPECT_FALSE(controller->isCommandPending.value());
  EXPECT_FALSE(controller->mutationID());
  // The post can still be answered after the detach. The late 500 ends the task with false, and
  // its text must not reach a controller that has left the room.
  answerCommand(500, R"({"message":"late"})");
  EXPECT_FALSE(finished(resume));
  EXPECT_FALSE(controller->errorMessage.value());
}

TEST_F(SessionReviewCommandsTest, TextTypedWhileTheNoteWasSavingStays) {
  showHeldFrame(frame1);
  controller->noteDraft.set("Grade is warm");
  const auto save = start(controller->saveNote());
  const auto first = lastCommandBody();
  controller->noteDraft.set("Grade is warm, and");
  answerCommand(200, ReviewSnapshotBody().revision(4).heldFrame(frame1.frame()).json());
  EXPECT_TRUE(finished(save));
  // The answer belongs to the shorter text, so clearing the draft now would lose what was typed
  // since.
  EXPECT_EQ(controller->noteDraft.value(), "Grade is warm, and");

  controller->noteDraft.set("Grade is warm, and flat");
  const auto next = start(controller->saveNote());
  // The first note is saved, so reusing its id would not describe a new note.
  EXPECT_NE(lastCommandBody()["id"], first["id"]);
  fake->cancel(pending(Operation::postCommand));
  EXPECT_FALSE(finished(next));
}

}  // namespace
}  // namespace qel::conference
