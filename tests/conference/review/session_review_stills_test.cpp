/*
 * Exercises the review controller's still cache and its note selection. The cache tests put stills
 * straight into the controller's map and look at recency, eviction and pruning. The selection
 * tests run the controller on a manually driven executor against a fake transport, so each test
 * decides in which order the note detail and the frame's still are answered. Their usual path is
 * to list the notes, select one, answer the pending requests, then compare the published values. A
 * selection waits for both answers, so the tests check the state between the two as well as after
 * them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "conference/review/session_review_parser.hpp"
#include "platform/runtime/task.hpp"
#include "session_review_still_fixture.hpp"

namespace qel::conference {
namespace {

constexpr const char* kNoteA = "5a6b7c8d-9e0f-4a1b-b2c3-d4e5f6a7b8c9";
constexpr const char* kNoteB = "6a6b7c8d-9e0f-4a1b-b2c3-d4e5f6a7b8c9";

// Makes a distinct UUID-shaped id for a small index: 7 gives
// "00000000-0000-4000-8000-000000000007". The text is 36 characters long, so the buffer needs 37
// bytes with the terminator; a smaller one would make snprintf cut the last digits, which are the
// ones that tell the ids apart.
std::string cacheFrameID(int index) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", index);
  return text;
}

// Holds no bytes and no decoded picture. That is enough here, because the cache tests compare only
// ids, their order and the number of entries.
VerifiedSessionReviewImage cachedStill(const std::string& frameId) {
  return VerifiedSessionReviewImage(frameId, std::string(64, 'a'), 16, 8, {}, nullptr);
}

SessionReviewFrame frameWithID(const std::string& frameId) {
  SessionReviewFrame frame;
  frame.frameId = frameId;
  return frame;
}

class SessionReviewCacheTest : public SessionReviewControllerTest {
 protected:
  // Fills the map by hand and then touches the id. The touch must come second: it makes the id the
  // most recent one and is the step after which the oldest surplus still is expected to be gone.
  void store(int index) {
    const auto id = cacheFrameID(index);
    controller->verifiedImagesByFrameId().insert_or_assign(id, cachedStill(id));
    controller->touchImageCache(id);
  }

  std::vector<std::string> order(std::initializer_list<int> indexes) {
    std::vector<std::string> ids;
    for (const int index : indexes) ids.push_back(cacheFrameID(index));
    return ids;
  }
};

TEST_F(SessionReviewCacheTest, TheSeventhStillEvictsTheLeastRecentlyUsedUnprotectedOne) {
  // Six stills fit. The touch turns the order 1 2 3 4 5 6 into 2 3 4 5 6 1, so storing 7 pushes
  // out 2, not 1, which was stored first.
  for (int index = 1; index <= 6; ++index) store(index);
  controller->touchImageCache(cacheFrameID(1));  // 1 is now the most recent
  store(7);
  EXPECT_EQ(controller->imageCacheOrder(), order({3, 4, 5, 6, 1, 7}));
  EXPECT_FALSE(controller->verifiedImagesByFrameId().contains(cacheFrameID(2)));

  // The held frame's still and the selected note's, though oldest, stay.
  SessionReviewSnapshot held;
  held.mode = SessionReviewMode::held;
  held.currentFrame = frameWithID(cacheFrameID(3));
  controller->snapshot.set(held);
  SessionReviewNoteSummary note;
  note.frame = frameWithID(cacheFrameID(4));
  controller->selectedNote.set(note);
  // The order is now 3 4 5 6 1 7, with 3 and 4 protected. Storing 8 passes over them and drops 5,
  // storing 9 drops 6, which leaves 3 4 1 7 8 9.
  store(8);
  store(9);
  EXPECT_EQ(controller->imageCacheOrder(), order({3, 4, 1, 7, 8, 9}));
  EXPECT_EQ(controller->verifiedImagesByFrameId().size(), 6u);
}

// Each of the stills 1 to 3 has a different reason to stay: 1 is the held frame, 2 belongs to a
// listed note and 3 to the selected note. Pruning must also leave the order of the survivors as it
// was.
TEST_F(SessionReviewCacheTest, PruningKeepsTheStillsTheSnapshotAndTheSelectionName) {
  for (int index = 1; index <= 4; ++index) store(index);
  SessionReviewSnapshot next;
  next.mode = SessionReviewMode::held;
  next.currentFrame = frameWithID(cacheFrameID(1));
  SessionReviewNoteSummary listed;
  listed.frame = frameWithID(cacheFrameID(2));
  next.notes = {listed};
  // Note 3 is no longer listed but is open; note 4 is gone.
  SessionReviewNoteSummary open;
  open.frame = frameWithID(cacheFrameID(3));
  controller->selectedNote.set(open);

  // The new snapshot is handed in as an argument and never set on the controller, so the held
  // frame and the notes must be read from the argument, while the selection comes from the
  // controller.
  controller->pruneImageCache(next);
  EXPECT_EQ(controller->imageCacheOrder(), order({1, 2, 3}));
  EXPECT_FALSE(controller->verifiedImagesByFrameId().contains(cacheFrameID(4)));
}

class SessionReviewNoteTest : public SessionReviewStillTest {
 protected:
  // Notes A (on frame 1) and B (on frame 2) listed, live video.
  void listNotes() {
    room = openScope();
    answerSnapshot(ReviewSnapshotBody().notes(
        {reviewNoteOnFrame(kNoteA, stillA.frame(), "carol"), reviewNoteOnFrame(kNoteB, stillB.frame(), "dave")}));
  }

  // Starts a selection and runs the executor until nothing more can proceed. On return the
  // selection has sent its requests and is waiting for them, so a test can look at the loading
  // state before it answers.
  platform::Task<void> select(const std::string& noteID) {
    auto task = platform::spawn(executor, controller->selectNote(noteID));
    executor.runUntilIdle();
    return task;
  }

  // The request for this note must already be pending, so call select first. Running the executor
  // afterwards lets the controller take in the answer before the test checks anything.
  void answerNote(const std::string& noteID, const std::string& body, std::int64_t status = 200) {
    fake->respond(pending(Operation::fetchNoteDetail, noteID), status, body);
    executor.runUntilIdle();
  }

  std::optional<std::string> selectedID() const {
    const auto& note = controller->selectedNote.value();
    return note ? std::optional(note->noteId) : std::nullopt;
  }

  std::shared_ptr<platform::room::Room> room;
  ReviewStill stillA = reviewStill(kReviewFrame1, 30);
  ReviewStill stillB = reviewStill(kReviewFrame2, 130);
};

TEST_F(SessionReviewNoteTest, ASelectionShowsAtOnceAndPublishesDetailAndStillTogether) {
  listNotes();
  // Switched on first so that the check below shows the selection turning it off.
  controller->isDrawingEnabled.set(true);
  select(kNoteA);
  EXPECT_EQ(selectedID(), kNoteA);
  EXPECT_TRUE(controller->isLoadingSelectedNote.value());
  EXPECT_FALSE(controller->isDrawingEnabled.value());
  EXPECT_TRUE(controller->isPresentingStill());  // the note's still is on its way
  ASSERT_TRUE(hasPending(Operation::fetchNoteDetail, kNoteA));
  ASSERT_TRUE(hasPending(Operation::fetchFrameImage, kReviewFrame1));

  answerNote(kNoteA, noteDetailBody(kNoteA, stillA.frame(), {reviewStrokePayload("s1", "carol")}));
  EXPECT_TRUE(controller->selectedNoteDrawings.value().empty());  // not before the still
  answerStill(stillA);
  EXPECT_FALSE(controller->isLoadingSelectedNote.value());
  ASSERT_EQ(controller->selectedNoteDrawings.value().size(), 1u);
  ASSERT_TRUE(controller->selectedNoteImage.value());
  EXPECT_EQ(controller->selectedNoteImage.value()->data, stillA.jpeg);
  // One entry for the whole flow: neither the detail nor the still adds a second presentation
  // change after the selection's own.
  EXPECT_EQ(presentationChanges, (std::vector<std::pair<bool, bool>>{{true, true}}));
}

// Both answers for A arrive after B was selected. They must neither fill in the drawings nor end
// the loading state, which by then belongs to B.
TEST_F(SessionReviewNoteTest, OnlyTheLatestSelectionPublishes) {
  listNotes();
  select(kNoteA);
  select(kNoteB);
  answerNote(kNoteA, noteDetailBody(kNoteA, stillA.frame(), {reviewStrokePayload("s1", "carol")}));
  answerStill(stillA);
  EXPECT_EQ(selectedID(), kNoteB);
  EXPECT_TRUE(controller->isLoadingSelectedNote.value());
  EXPECT_TRUE(controller->selectedNoteDrawings.value().empty());

  answerNote(kNoteB, noteDetailBody(kNoteB, stillB.frame(), {reviewStrokePayload("s2", "dave")}));
  answerStill(stillB);
  EXPECT_FALSE(controller->isLoadingSelectedNote.value());
  ASSERT_EQ(controller->selectedNoteDrawings.value().size(), 1u);
  EXPECT_EQ(controller->selectedNoteDrawings.value().front().strokeId, "s2");
}

TEST_F(SessionReviewNoteTest, ASelectionClearedBeforeItsAnswerPublishesNothing) {
  listNotes();
  select(kNoteA);
  controller->clearSelectedNote();
  // Copied after the clear, so any change the clear itself reports is already included and only
  // late answers could add to it.
  const auto published = presentationChanges;
  answerNote(kNoteA, noteDetailBody(kNoteA, stillA.frame()));
  answerStill(stillA);
  EXPECT_FALSE(controller->hasSelectedNote());
  EXPECT_FALSE(controller->isLoadingSelectedNote.value());
  EXPECT_FALSE(controller->selectedNoteImage.value());
  EXPECT_EQ(presentationChanges, published);
}

TEST_F(SessionReviewNoteTest, ASelectionThatCannotStartChangesNothing) {
  listNotes();
  const auto calls = callCount();
  // A well-formed id that is not in the list, a malformed one and an empty one are all ignored
  // without a request.
  for (const char* id : {"7a6b7c8d-9e0f-4a1b-b2c3-d4e5f6a7b8c9", "not a note id", ""}) {
    select(id);
    EXPECT_FALSE(controller->hasSelectedNote()) << id;
  }
  // After detaching, even a note that was listed can no longer be selected.
  controller->detach();
  executor.runUntilIdle();
  select(kNoteA);
  EXPECT_FALSE(controller->hasSelectedNote());
  EXPECT_EQ(callCount(), calls);
  // The sequence is still 0, so none of the attempts got as far as starting a note request.
  EXPECT_EQ(controller->noteRequestSequence(), 0u);
}

TEST_F(SessionReviewNoteTest, ADetailForAnotherNoteRoomOrSessionIsAMismatch) {
  SessionReviewNoteDetail detail;
  detail.note.noteId = kNoteA;
  detail.note.roomId = kReviewRoomID;
  detail.note.sessionId = kReviewSessionA;
  const auto mismatch = [&](std::string_view note, std::string_view room, std::string_view session) {
    const auto error = SessionReviewController::noteDetailMismatch(detail, note, room, session);
    return error ? std::optional(error->kind()) : std::nullopt;
  };
  using Kind = SessionReviewServiceError::Kind;
  EXPECT_EQ(mismatch(kNoteA, kReviewRoomID, kReviewSessionA), std::nullopt);
  // The room id differs from the expected one only in letter case, which does not count as a
  // mismatch.
  EXPECT_EQ(mismatch(kNoteA, "0F8E2C4A-1B2C-4D3E-8F90-123456789ABC", kReviewSessionA), std::nullopt);
  EXPECT_EQ(mismatch(kNoteB, kReviewRoomID, kReviewSessionA), Kind::noteMismatch);
  // Another room is reported as a note mismatch, while another session has a kind of its own.
  EXPECT_EQ(mismatch(kNoteA, "1f8e2c4a-1b2c-4d3e-8f90-123456789abc", kReviewSessionA), Kind::noteMismatch);
  EXPECT_EQ(mismatch(kNoteA, kReviewRoomID, kReviewSessionB), Kind::sessionMismatch);

  // Through the controller: the service answers with another note.
  listNotes();
  select(kNoteA);
  // The request was for A, but the body describes B. The selection stays on A with the error text,
  // and the frame is marked as failed although its still arrives intact.
  answerNote(kNoteA, noteDetailBody(kNoteB, stillA.frame()));
  answerStill(stillA);
  EXPECT_EQ(error(), SessionReviewServiceError(Kind::noteMismatch).description());
  EXPECT_EQ(selectedID(), kNoteA);
  EXPECT_TRUE(controller->failedImageFrameIds().contains(kReviewFrame1));
}

TEST_F(SessionReviewNoteTest, ADetailNamingAnotherImageLoadsThatStillBeforePublishing) {
  listNotes();
  select(kNoteA);
  // The same frame id with another picture, so the digest in the detail differs from the one in
  // the listed note.
  const auto redrawn = reviewStill(kReviewFrame1, 230);
  answerNote(kNoteA, noteDetailBody(kNoteA, redrawn.frame()));
  // This answers the request made from the listed note. Its still has the old digest, so a second
  // request for the same frame id follows and loading goes on until that one is answered.
  answerStill(stillA);
  EXPECT_TRUE(controller->isLoadingSelectedNote.value());
  ASSERT_TRUE(hasPending(Operation::fetchFrameImage, kReviewFrame1));
  answerStill(redrawn);
  EXPECT_FALSE(controller->isLoadingSelectedNote.value());
  ASSERT_TRUE(controller->selectedNoteImage.value());
  EXPECT_EQ(controller->selectedNoteImage.value()->data, redrawn.jpeg);
  EXPECT_EQ(controller->selectedNote.value()->frame.imageSha256, redrawn.sha256);
}

TEST_F(SessionReviewNoteTest, AMissingNoteKeepsTheSelectionWithItsMessageAndBringsLiveVideoBack) {
  listNotes();
  select(kNoteA);
  answerNote(kNoteA, R"({"message":"Note was deleted"})", 404);
  EXPECT_TRUE(controller->isLoadingSelectedNote.value());  // the still is awaited first
  answerStill(stillA);
  EXPECT_EQ(error(), "Note was deleted");
  EXPECT_EQ(selectedID(), kNoteA);
  EXPECT_TRUE(controller->selectedNoteDrawings.value().empty());
  EXPECT_FALSE(controller->isLoadingSelectedNote.value());
  EXPECT_TRUE(controller->failedImageFrameIds().contains(kReviewFrame1));
  EXPECT_FALSE(controller->inFlightImageFrameIds().contains(kReviewFrame1));
}

// Unlike a 404, which waits for the still, a reply that is not HTTP ends the selection at once and
// cancels the still request that is under way.
TEST_F(SessionReviewNoteTest, AFailedNoteRequestStopsTheStillLoad) {
  listNotes();
  select(kNoteA);
  fake->failAsNotHttp(pending(Operation::fetchNoteDetail, kNoteA));
  executor.runUntilIdle();
  EXPECT_EQ(error(), SessionReviewServiceError(SessionReviewServiceError::Kind::invalidHTTPResponse).description());
  const auto calls = fake->calls();
  const auto still = std::ranges::find_if(
      calls, [](const auto& call) { return call.operation == FakeSessionReviewTransport::Operation::fetchFrameImage; });
  ASSERT_NE(still, calls.end());
  EXPECT_TRUE(still->cancelledByCaller);
  EXPECT_FALSE(controller->isLoadingSelectedNote.value());
}

TEST_F(SessionReviewNoteTest, ACachedStillIsServedWithoutARequest) {
  // Held frame 1 with its still verified; its digest is then listed in
  // upper case.
  room = openScope();
  answerSnapshot(ReviewSnapshotBody().heldFrame(stillA.frame()));
  answerStill(stillA);
  std::string upper = stillA.sha256;
  // The cast matters because toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto frame = *SessionReviewParser::frame(stillA.frameWithDigest(upper), kReviewRoomID, kReviewSessionA, std::nullopt);
  frame.imageSha256 = upper;  // as a record built elsewhere might carry it

  const auto calls = callCount();
  // Marked as failed by hand, so that the check below can show a cache hit clearing the mark.
  controller->failedImageFrameIds().insert(kReviewFrame1);
  auto task = platform::spawn(executor, controller->loadVerifiedImage(frame, *controller->activeScope(), "tok"));
  executor.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  // Two layers are checked: the task's own result, then the image inside it. The hit must also
  // move the frame to the most recent end of the order.
  ASSERT_TRUE(task.result() && *task.result());
  EXPECT_EQ((*task.result())->data, stillA.jpeg);
  EXPECT_EQ(callCount(), calls);
  EXPECT_FALSE(controller->failedImageFrameIds().contains(kReviewFrame1));
  EXPECT_EQ(controller->imageCacheOrder().back(), kReviewFrame1);
}

}  // namespace
}  // namespace qel::conference
