/*
 * Checks the state a session review controller derives and keeps between server answers: what is
 * presented, whose strokes and notes are visible, where a draft belongs, and when a scope opens or
 * ends. Many tests set the snapshot and other observables by hand and read the result at once,
 * with no request involved. The others join a room, configure the controller and count the
 * transport's calls while virtual time is advanced. Snapshots pass through the real parser, so a
 * hand-set state starts as one the service could send. The scope tests depend on order, because
 * each call's index and each generation follow from the steps before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "conference/review/session_review_parser.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "session_review_controller_fixture.hpp"

namespace qel::conference {
namespace {

using Availability = SessionReviewAvailability;

// A function that returns a value cannot use ASSERT, so a body that fails to parse is reported
// here and the test goes on with an empty snapshot.
SessionReviewSnapshot parsedSnapshot(const ReviewSnapshotBody& body) {
  const auto text = body.json();
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto parsed = SessionReviewParser::snapshot(bytes, kReviewRoomID);
  EXPECT_TRUE(parsed);
  return parsed.value_or(SessionReviewSnapshot{});
}

// Defaults to frame 2, so that a selected note can be told from the held frame, which is mostly
// frame 1. The note is parsed out of a whole snapshot, because the parser is used here through its
// snapshot entry.
SessionReviewNoteSummary noteBy(const std::string& author, const std::string& frameId = kReviewFrame2) {
  const auto snapshot = parsedSnapshot(ReviewSnapshotBody().notes({reviewNotePayload(kReviewNote1, frameId, author)}));
  return snapshot.notes.empty() ? SessionReviewNoteSummary{} : snapshot.notes.front();
}

// Filled in by hand with the fields that decide visibility, the author and the frame. The id
// follows from the author, so two strokes by one author would share it.
SessionReviewStroke strokeBy(const std::string& author, const std::string& frameId = kReviewFrame1) {
  SessionReviewStroke stroke;
  stroke.strokeId = "stroke-" + author;
  stroke.frameId = frameId;
  stroke.authorParticipantId = author;
  return stroke;
}

// Made directly, without a download. The tests tell these stills apart by frame id or by address
// and do not look at the picture.
VerifiedSessionReviewImage stillOf(const std::string& frameId) {
  return VerifiedSessionReviewImage(frameId, std::string(64, 'a'), 16, 9, {0xFF, 0xD8}, nullptr);
}

std::vector<std::string> authorsOf(const std::vector<SessionReviewStroke>& strokes) {
  std::vector<std::string> authors;
  for (const auto& stroke : strokes) authors.push_back(stroke.authorParticipantId);
  return authors;
}

TEST(SessionReviewControllerCreation, TheReconcileIntervalHasAFloorAndAlwaysFitsInNanoseconds) {
  // Below 0.05 s the floor of 50,000,000 ns applies, also for negative values and NaN. The upper
  // value is 2^64 - 2048, the largest double that still fits in 64 unsigned bits; converting a
  // larger one would be undefined behaviour in C++.
  const std::pair<double, std::uint64_t> cases[] = {
      {10.0, 10'000'000'000u},
      {0.01, 50'000'000u},
      {0.0, 50'000'000u},
      {-3.0, 50'000'000u},
      {std::nan(""), 50'000'000u},
      {std::numeric_limits<double>::infinity(), 18446744073709549568u},
      {1e20, 18446744073709549568u},
  };
  // Declared outside the loop so that it outlives the controllers that refer to it.
  platform::ManualExecutor executor;
  for (const auto& [seconds, nanoseconds] : cases) {
    const auto controller = SessionReviewController::create({.loop = executor,
                                                             .transport = std::make_shared<FakeSessionReviewTransport>(),
                                                             .reconcileIntervalSeconds = seconds,
                                                             .debounceNanoseconds = 100'000'000,
                                                             .hiddenSenders = nullptr,
                                                             .preservedDrafts = nullptr});
    // For 0.01 s the plain product would be 10,000,000 ns, and the floor raises it to 50,000,000.
    EXPECT_EQ(controller->reconcileIntervalNanoseconds(), nanoseconds) << seconds;
    EXPECT_EQ(controller->debounceNanoseconds(), 100'000'000u);
  }
}

TEST_F(SessionReviewControllerTest, AFreshControllerShowsLiveVideoAndStartsNothing) {
  EXPECT_FALSE(controller->isHoldingSharedFrame());
  EXPECT_FALSE(controller->hasSelectedNote());
  EXPECT_FALSE(controller->presentation());
  EXPECT_EQ(controller->presentedStill(), nullptr);
  EXPECT_FALSE(controller->isPresentingStill());
  EXPECT_TRUE(controller->visibleCompletedStrokes().empty());
  EXPECT_TRUE(controller->visibleTransientStrokes().empty());
  EXPECT_TRUE(controller->visibleNotes().empty());
  EXPECT_EQ(availability(), Availability::idle);
  EXPECT_FALSE(controller->hasSidMonitor());
  // Nothing was queued by creating the controller; work starts with configure.
  EXPECT_EQ(executor.runUntilIdle(), 0u);
  EXPECT_EQ(callCount(), 0u);

  // The first publication reports only a presented still; nothing is.
  controller->publishPresentationIfChanged();
  EXPECT_TRUE(presentationChanges.empty());
}

TEST_F(SessionReviewControllerTest, WhatIsPresentedFollowsTheModeTheFrameAndTheSelectedNote) {
  // Live, though the record carries a frame: live video.
  auto live = parsedSnapshot(ReviewSnapshotBody().held(kReviewFrame1).drawings({reviewStrokePayload("s1", "alice")}));
  // The parser makes a snapshot with a frame a held one, so this combination has to be set by
  // hand.
  live.mode = SessionReviewMode::live;
  controller->snapshot.set(live);
  EXPECT_FALSE(controller->isHoldingSharedFrame());
  EXPECT_FALSE(controller->presentation());
  EXPECT_TRUE(controller->visibleCompletedStrokes().empty());

  // Held without a frame: its drawings still list, nothing else does.
  auto frameless = parsedSnapshot(ReviewSnapshotBody().held(kReviewFrame1).drawings({reviewStrokePayload("s1", "alice")}));
  // The opposite mismatch: the mode stays held while the frame is gone.
  frameless.currentFrame.reset();
  controller->snapshot.set(frameless);
  controller->transientStrokes.set({strokeBy("bob")});
  EXPECT_FALSE(controller->isHoldingSharedFrame());
  EXPECT_FALSE(controller->presentation());
  // Completed strokes follow the mode alone, whereas transient ones also need a frame to match.
  EXPECT_EQ(authorsOf(controller->visibleCompletedStrokes()), std::vector<std::string>{"alice"});
  EXPECT_TRUE(controller->visibleTransientStrokes().empty());

  // Held with a frame: only the transient strokes on that frame.
  controller->snapshot.set(parsedSnapshot(ReviewSnapshotBody().held(kReviewFrame1)));
  controller->transientStrokes.set({strokeBy("bob"), strokeBy("carol", kReviewFrame2)});
  EXPECT_TRUE(controller->isHoldingSharedFrame());
  EXPECT_EQ(controller->presentation()->frameId, kReviewFrame1);
  // Carol's stroke lies on frame 2 and is left out, because frame 1 is held.
  EXPECT_EQ(authorsOf(controller->visibleTransientStrokes()), std::vector<std::string>{"bob"});

  // A note selected while live: its frame and its drawings, no live drawing.
  controller->snapshot.set(parsedSnapshot({}));
  controller->selectedNote.set(noteBy("dave"));
  controller->selectedNoteDrawings.set({strokeBy("dave", kReviewFrame2)});
  EXPECT_TRUE(controller->hasSelectedNote());
  EXPECT_EQ(controller->presentation()->frameId, kReviewFrame2);
  EXPECT_EQ(authorsOf(controller->visibleCompletedStrokes()), std::vector<std::string>{"dave"});
  // Carol's transient stroke is still stored and lies on frame 2, which is now presented through
  // the note. A matching frame is therefore not enough to show it here.
  EXPECT_TRUE(controller->visibleTransientStrokes().empty());
  // Its still: the note's own, else the cached one of its frame.
  controller->verifiedImagesByFrameId().insert_or_assign(kReviewFrame2, stillOf(kReviewFrame2));
  ASSERT_NE(controller->presentedStill(), nullptr);
  // Compares addresses: the result points into the controller's own map, so it is good only as
  // long as that entry stays.
  EXPECT_EQ(controller->presentedStill(), &controller->verifiedImagesByFrameId().at(kReviewFrame2));
  controller->selectedNoteImage.set(stillOf(kReviewFrame2));
  // Both stills are of frame 2, so the address is what shows that the note's own image goes before
  // the cached one.
  EXPECT_EQ(controller->presentedStill(), &*controller->selectedNoteImage.value());
  EXPECT_TRUE(controller->isPresentingStill());

  controller->clearSelectedNote();
  EXPECT_FALSE(controller->hasSelectedNote());
  EXPECT_TRUE(controller->selectedNoteDrawings.value().empty());
  EXPECT_FALSE(controller->selectedNoteImage.value());
  // Clearing moves the sequence from 0 to 1, which lets an answer to an earlier note request be
  // recognised as outdated.
  EXPECT_EQ(controller->noteRequestSequence(), 1u);
  EXPECT_FALSE(controller->presentation());
}

TEST_F(SessionReviewControllerTest, AnOlderFramesStillIsNeverShownForANewerHeldFrame) {
  controller->currentFrameImage.set(stillOf(kReviewFrame1));
  controller->snapshot.set(parsedSnapshot(ReviewSnapshotBody().held(kReviewFrame2)));
  // The stored image belongs to frame 1 and the snapshot holds frame 2. A null result is right
  // here, since the old picture would appear under the new frame's drawings.
  EXPECT_EQ(controller->presentedStill(), nullptr);
  // A held frame alone does not replace live video; without a picture or a load in progress, the
  // video stays.
  EXPECT_FALSE(controller->isPresentingStill());

  controller->verifiedImagesByFrameId().insert_or_assign(kReviewFrame2, stillOf(kReviewFrame2));
  ASSERT_NE(controller->presentedStill(), nullptr);
  // The cached still is found by frame id, although currentFrameImage still holds frame 1.
  EXPECT_EQ(controller->presentedStill()->frameId, kReviewFrame2);
}

TEST_F(SessionReviewControllerTest, AStillReplacesLiveVideoWhileItLoadsAndLiveVideoReturnsWhenItFails) {
  controller->snapshot.set(parsedSnapshot(ReviewSnapshotBody().held(kReviewFrame1)));
  controller->inFlightImageFrameIds().insert(kReviewFrame1);
  // A load in progress is enough to present, so this is true while presentedStill is still null.
  EXPECT_TRUE(controller->isPresentingStill());
  EXPECT_EQ(controller->presentedStill(), nullptr);
  controller->publishPresentationIfChanged();
  controller->publishPresentationIfChanged();  // nothing changed: no second call

  // The frame is still in the in-flight set as well, so the failure has to count for more than the
  // load.
  controller->failedImageFrameIds().insert(kReviewFrame1);
  EXPECT_FALSE(controller->isPresentingStill());
  controller->publishPresentationIfChanged();
  // Three calls leave two entries: the repeated one added nothing, and the failure turned both
  // flags off.
  EXPECT_EQ(presentationChanges, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
}

TEST_F(SessionReviewControllerTest, AHiddenParticipantsStrokesAndNotesDisappearAndTheirSelectedNoteIsLeft) {
  const auto room = join("player");
  controller->configure(room, "", kReviewRoomID, "");  // attached, no scope
  controller->snapshot.set(parsedSnapshot(ReviewSnapshotBody().held(kReviewFrame1).drawings({reviewStrokePayload("s1", "alice"),
                                                        reviewStrokePayload("s2", "bob")}).notes({reviewNotePayload(kReviewNote1, kReviewFrame1, "alice")})));
  controller->transientStrokes.set({strokeBy("alice"), strokeBy("bob")});
  // Alice's note is visible before she is hidden, so its absence below is due to the hiding.
  EXPECT_EQ(controller->visibleNotes().size(), 1u);

  controller->selectedNote.set(noteBy("alice"));
  int notices = 0;
  // The subscription is held in a variable so that it lasts for the rest of the test.
  const auto subscription = controller->objectWillChange().subscribe([&] { ++notices; });
  // Hidden in another room: nobody here is.
  hiddenSenders->hide("alice", "elsewhere");
  // A change for another room still sends a notice, but the names are looked up by this room, so
  // the selection stays.
  EXPECT_TRUE(controller->hasSelectedNote());
  EXPECT_GE(notices, 1);

  hiddenSenders->hide("alice", room->name());
  EXPECT_FALSE(controller->hasSelectedNote());
  // The selection was left through the same counter step as in clearSelectedNote, so an answer
  // still on its way for that note is outdated too.
  EXPECT_EQ(controller->noteRequestSequence(), 1u);
  EXPECT_EQ(authorsOf(controller->visibleCompletedStrokes()), std::vector<std::string>{"bob"});
  EXPECT_EQ(authorsOf(controller->visibleTransientStrokes()), std::vector<std::string>{"bob"});
  EXPECT_TRUE(controller->visibleNotes().empty());
}

TEST_F(SessionReviewControllerTest, WithoutARoomNameOrSidTheHiddenSendersAreThoseOfTheEmptyKey) {
  auto store = std::make_shared<platform::MemoryKeyValueStore>();
  store->setText(EditorialHiddenSenders::kStorageKey, R"({"": ["alice"]})");
  // Built after the store was filled, so that the stored names are there to be read.
  hiddenSenders = std::make_shared<EditorialHiddenSenders>(store);
  // The fixture's first controller holds the earlier hidden senders, so a new one is needed to use
  // these.
  makeController(100'000'000);
  // A room not yet connected has neither.
  const auto room = platform::room::Room::create(link, &executor);
  controller->configure(room, kReviewBaseURL, kReviewRoomID, "tok");
  // These checks secure the case itself: a room is attached, but it offers neither a name nor a
  // sid to look up hidden senders by.
  ASSERT_EQ(controller->room(), room);
  ASSERT_FALSE(room->name());
  ASSERT_FALSE(room->sid());

  EXPECT_FALSE(controller->isStrokeAuthorVisible(strokeBy("alice")));
  EXPECT_TRUE(controller->isStrokeAuthorVisible(strokeBy("bob")));
  EXPECT_TRUE(controller->isNoteCreatorHidden(noteBy("alice")));
}

TEST_F(SessionReviewControllerTest, TheDraftBindsToTheFrameAndSessionItStartsOn) {
  controller->snapshot.set(parsedSnapshot(ReviewSnapshotBody().session(kReviewSessionA).held(kReviewFrame1)));
  // Reads both ids anew on each call, so one lambda serves every step of the test.
  const auto binding = [&] { return std::pair(controller->noteDraftFrameID(), controller->noteDraftSessionID()); };
  const std::pair<std::optional<std::string>, std::optional<std::string>> bound{kReviewFrame1, kReviewSessionA};

  controller->noteDraft.set("W");
  // The first text typed binds the draft to the frame and session shown at that moment.
  EXPECT_EQ(binding(), bound);

  // Editing keeps the binding, even once the frame on screen has changed.
  controller->snapshot.set(parsedSnapshot(ReviewSnapshotBody().session(kReviewSessionB).held(kReviewFrame2)));
  controller->noteDraft.set("Warm");
  // Still frame 1 and session A, although frame 2 of session B is on screen. Binding anew here
  // would save the note to a picture it was not written about.
  EXPECT_EQ(binding(), bound);

  // Replacing the text keeps the binding but drops the pending save.
  controller->setNoteAttempt(SessionReviewController::NoteAttempt{"a", kReviewSessionA, kReviewFrame1, "3", "Warm"});
  // Setting the text it already has is no edit, so the pending attempt survives.
  controller->noteDraft.set("Warm");
  EXPECT_TRUE(controller->noteAttempt());
  controller->noteDraft.set("Cold");
  EXPECT_FALSE(controller->noteAttempt());
  EXPECT_EQ(binding(), bound);

  controller->noteDraft.set("");
  // Emptying the draft releases it, and the next text binds to what is shown then.
  EXPECT_EQ(binding(), std::pair(std::optional<std::string>(), std::optional<std::string>()));

  // A draft of blanks is a draft: it binds, but live video has no frame.
  controller->snapshot.set(parsedSnapshot(ReviewSnapshotBody().session(kReviewSessionB)));
  controller->noteDraft.set(" ");
  // Unlike preserving, binding does not look at whether the text is blank. With no frame on
  // screen, only the session is recorded.
  EXPECT_EQ(binding(), std::pair(std::optional<std::string>(), std::optional<std::string>(kReviewSessionB)));
}

TEST_F(SessionReviewControllerTest, DraftsAreKeptPerSessionAndTheSeventeenthEvictsTheOldest) {
  // Drafts are filed under room id and session id, so the room id has to be known even though no
  // room is attached.
  controller->updateCredentials(kReviewRoomID, "tok");  // no room: the id only
  const auto sessionID = [](int index) {
    // Eight hex digits and the closing zero. Index 17 gives 00000011, so each index makes a
    // different id of the right form.
    char head[9];
    std::snprintf(head, sizeof head, "%08x", static_cast<unsigned>(index));
    return std::string(head) + "-e89b-12d3-a456-426614174000";
  };

  // Blanks are not kept.
  controller->snapshot.set(parsedSnapshot(ReviewSnapshotBody().session(sessionID(0))));
  controller->noteDraft.set(" \n");
  controller->preserveNoteDraft();
  EXPECT_EQ(drafts->size(), 0u);

  for (int index = 1; index <= 17; ++index) {
    // Emptied before the snapshot changes, to release the old binding. Otherwise "d2" would count
    // as an edit of the draft for session 1 and be filed there.
    controller->noteDraft.set("");
    controller->snapshot.set(parsedSnapshot(ReviewSnapshotBody().session(sessionID(index)).held(kReviewFrame1)));
    controller->noteDraft.set("d" + std::to_string(index));
    controller->preserveNoteDraft();
  }
  // Seventeen drafts were stored and sixteen remain; the one for session 1 went.
  EXPECT_EQ(drafts->size(), 16u);
  const auto key = [&](int index) { return std::string(kReviewRoomID) + "|" + sessionID(index); };
  EXPECT_EQ(drafts->find(key(1)), nullptr);
  ASSERT_NE(drafts->find(key(2)), nullptr);
  EXPECT_EQ(drafts->find(key(2))->text, "d2");
  EXPECT_EQ(drafts->find(key(2))->frameID, kReviewFrame1);
  ASSERT_NE(drafts->find(key(17)), nullptr);

  // Written again, a draft counts as new: the next eviction takes another.
  controller->noteDraft.set("");
  controller->snapshot.set(parsedSnapshot(ReviewSnapshotBody().session(sessionID(2))));
  controller->noteDraft.set("d2 again");
  // Storing under an existing key replaces the text and makes it the newest, so the order is now
  // 3, 4, up to 17, then 2.
  controller->preserveNoteDraft();
  controller->noteDraft.set("");
  controller->snapshot.set(parsedSnapshot(ReviewSnapshotBody().session(sessionID(18))));
  controller->noteDraft.set("d18");
  controller->preserveNoteDraft();
  // The draft for session 18 was one too many, and session 3 was then the oldest.
  EXPECT_EQ(drafts->find(key(3)), nullptr);
  ASSERT_NE(drafts->find(key(2)), nullptr);
  EXPECT_EQ(drafts->find(key(2))->text, "d2 again");

  // Restored only into an empty editor, with its binding and its save.
  const auto attempt = SessionReviewController::NoteAttempt{"a", sessionID(5), kReviewFrame1, "9", "d5"};
  // Replaces the draft the loop stored for session 5, this time with an attempt whose content
  // equals the text.
  drafts->store(key(5), {.text = "d5", .frameID = kReviewFrame1, .attempt = attempt});
  controller->restorePreservedDraft(parsedSnapshot(ReviewSnapshotBody().session(sessionID(5))));
  // The editor still holds "d18", so nothing is restored. The stored draft has to stay where it is
  // for the second try.
  EXPECT_EQ(controller->noteDraft.value(), "d18");
  controller->noteDraft.set("");
  controller->restorePreservedDraft(parsedSnapshot(ReviewSnapshotBody().session(sessionID(5))));
  EXPECT_EQ(controller->noteDraft.value(), "d5");
  EXPECT_EQ(controller->noteDraftFrameID(), kReviewFrame1);
  EXPECT_EQ(controller->noteDraftSessionID(), sessionID(5));
  // The attempt comes back with the text, so a save that was interrupted can be repeated with the
  // same id.
  EXPECT_EQ(controller->noteAttempt(), attempt);
  // Restoring takes the draft out of the store, so there is one copy, the one in the editor.
  EXPECT_EQ(drafts->find(key(5)), nullptr);
}

TEST_F(SessionReviewControllerTest, ConfiguringTheSameRoomKeepsTheScopeAndAnotherStartsAfresh) {
  const auto room = openScope();
  ASSERT_EQ(callCount(), 1u);
  answer(0, ReviewSnapshotBody().revision(3));
  ASSERT_EQ(availability(), Availability::ready);
  const auto scope = controller->activeScope();
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->roomID, kReviewRoomID);
  EXPECT_EQ(scope->participantSid, room->localParticipant()->sid());

  // The same settings with white space around them. They are trimmed before the comparison, so
  // this does not count as a change.
  controller->configure(room, std::string(" ") + kReviewBaseURL + "\n", kReviewRoomID, " tok ");
  executor.runUntilIdle();
  EXPECT_EQ(controller->activeScope(), scope);
  EXPECT_EQ(callCount(), 1u);
  EXPECT_TRUE(controller->snapshot.value());

  std::vector<Availability> seen;
  // The subscriber is called with the current value at once, which is why the list below begins
  // with ready.
  const auto watch = controller->availability.subscribe([&](Availability value) { seen.push_back(value); });
  const auto other = join("player-2");
  controller->configure(other, kReviewBaseURL, kReviewRoomID, "tok");
  executor.runUntilIdle();
  // Another room goes through idle first, because the old state is reset before the new scope
  // starts loading.
  EXPECT_EQ(seen, (std::vector<Availability>{Availability::ready, Availability::idle, Availability::loading}));
  EXPECT_EQ(controller->room(), other);
  // The generation rises by one for each scope opened, so work begun under the old one can be told
  // apart.
  EXPECT_EQ(controller->activeScope()->generation, scope->generation + 1);
  EXPECT_EQ(controller->activeScope()->participantSid, other->localParticipant()->sid());
  EXPECT_FALSE(controller->snapshot.value());
  ASSERT_EQ(callCount(), 2u);
}

TEST_F(SessionReviewControllerTest, RoomIdsAreKeptCanonicalAndWithoutOneTheReviewIsUnavailable) {
  const auto room = join("player");
  controller->configure(room, kReviewBaseURL, " 0F8E2C4A-1B2C-4D3E-8F90-123456789ABC ", "tok");
  executor.runUntilIdle();
  // The id was given in upper case with spaces around it, and is kept trimmed and in lowercase.
  EXPECT_EQ(controller->configuredRoomID(), kReviewRoomID);
  ASSERT_EQ(callCount(), 1u);
  EXPECT_EQ(fake->calls()[0].roomID, kReviewRoomID);

  controller->configure(room, kReviewBaseURL, "not-a-room", "tok");
  executor.runUntilIdle();
  EXPECT_FALSE(controller->configuredRoomID());
  // A room is attached but no usable id is known, which gives unavailable and not idle.
  EXPECT_EQ(availability(), Availability::unavailable);
  EXPECT_FALSE(controller->activeScope());

  // The metadata's id is taken when the given one is no UUID.
  service->setRoomMetadata(kRoom, R"({"room_id":" 0F8E2C4A-1B2C-4D3E-8F90-123456789ABC "})");
  // Lets the new metadata reach the room before configure reads it.
  executor.runUntilIdle();
  controller->configure(room, kReviewBaseURL, "not-a-room", "tok");
  executor.runUntilIdle();
  EXPECT_EQ(controller->configuredRoomID(), kReviewRoomID);
  EXPECT_EQ(availability(), Availability::loading);
  // One request for each of the two valid configurations; the one without an id sent nothing.
  EXPECT_EQ(callCount(), 2u);
}

TEST_F(SessionReviewControllerTest, CredentialUpdatesKeepTheScopeForTheSameRoomAndReopenForAnother) {
  const auto room = openScope();
  answer(0, ReviewSnapshotBody().revision(3));
  const auto scope = controller->activeScope();

  controller->updateCredentials(kReviewRoomID, " fresh ");
  executor.runUntilIdle();
  EXPECT_EQ(controller->configuredToken(), "fresh");
  EXPECT_EQ(controller->activeScope(), scope);
  // The new token causes no request of its own and waits for the next refresh.
  EXPECT_EQ(callCount(), 1u);
  // The next refresh carries the new token.
  advance(std::chrono::seconds(10));
  // Ten seconds is the fixture's reconcile interval, so one refresh is due. It is left unanswered
  // on purpose, to be in flight when the room id changes below.
  ASSERT_EQ(callCount(), 2u);
  EXPECT_EQ(fake->calls()[1].token, "fresh");

  // A blank token and an id that is no UUID change nothing.
  controller->updateCredentials("not-a-room", "  ");
  EXPECT_EQ(controller->configuredToken(), "fresh");
  EXPECT_EQ(controller->configuredRoomID(), kReviewRoomID);

  std::vector<Availability> seen;
  const auto watch = controller->availability.subscribe([&](Availability value) { seen.push_back(value); });
  const std::string otherRoom = "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";
  controller->updateCredentials("1A2B3C4D-5E6F-4A1B-9C2D-3E4F5A6B7C8D", "");
  executor.runUntilIdle();
  // No idle in between, unlike a configure with another room: the room object stays attached and
  // only the scope is replaced.
  EXPECT_EQ(seen, (std::vector<Availability>{Availability::ready, Availability::loading}));
  EXPECT_EQ(controller->activeScope()->roomID, otherRoom);
  // Still just one step up, so neither the token update nor the refused values opened a scope.
  EXPECT_EQ(controller->activeScope()->generation, scope->generation + 1);
  ASSERT_EQ(callCount(), 3u);
  EXPECT_EQ(fake->calls()[2].roomID, otherRoom);
  EXPECT_TRUE(fake->calls()[1].cancelledByCaller);  // the old room's refresh was stopped
}

TEST_F(SessionReviewControllerTest, DetachForgetsRoomAndConfigurationAndKeepsTheDraft) {
  const auto room = openScope();
  // The held frame makes the controller fetch its still, so two calls have been made by the time
  // of the detach.
  answer(0, ReviewSnapshotBody().session(kReviewSessionA).held(kReviewFrame1));
  controller->noteDraft.set("Too warm");
  controller->detach();
  executor.runUntilIdle();

  EXPECT_EQ(availability(), Availability::idle);
  EXPECT_EQ(controller->room(), nullptr);
  EXPECT_EQ(controller->configuredAPIBaseURL(), "");
  EXPECT_FALSE(controller->configuredRoomID());
  EXPECT_EQ(controller->configuredToken(), "");
  EXPECT_FALSE(controller->activeScope());
  EXPECT_FALSE(controller->hasSidMonitor());
  EXPECT_FALSE(controller->hasReconcileTask());
  EXPECT_FALSE(controller->snapshot.value());
  // Only the editor is emptied. The text was put in the draft store first, under the room and
  // session it belonged to.
  EXPECT_EQ(controller->noteDraft.value(), "");
  const auto* kept = drafts->find(std::string(kReviewRoomID) + "|" + kReviewSessionA);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->text, "Too warm");
  EXPECT_EQ(kept->frameID, kReviewFrame1);

  // The snapshot and its still went out before; nothing since the detach.
  advance(std::chrono::minutes(1));
  // A minute would hold six reconcile intervals, so a refresh task left running would show up in
  // the count.
  EXPECT_EQ(callCount(), 2u);
}

TEST_F(SessionReviewControllerTest, TheSidMonitorWaitsInStepsUntilTheRoomAssignsTheSid) {
  // Set before joining, as the sid would otherwise be there when configure looks for it.
  service->withholdLocalSid("token-player");
  const auto room = join("player");
  controller->configure(room, kReviewBaseURL, kReviewRoomID, "tok");
  executor.runUntilIdle();
  EXPECT_FALSE(controller->activeScope());
  EXPECT_EQ(availability(), Availability::idle);
  // With no sid there is no scope, and the monitor is what opens one later.
  EXPECT_TRUE(controller->hasSidMonitor());

  // Exactly five steps of 200 ms, so the next look is due 200 ms from here.
  advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(callCount(), 0u);

  service->assignLocalSid(kRoom, "player");
  executor.runUntilIdle();
  // The sid is already assigned, but the monitor looks for it only at its steps and is not woken
  // by the change.
  ASSERT_TRUE(room->localParticipant()->sid());
  EXPECT_EQ(callCount(), 0u);  // until the next step
  advance(std::chrono::milliseconds(199));
  EXPECT_EQ(callCount(), 0u);
  advance(std::chrono::milliseconds(1));
  // One millisecond earlier there was no call, so the request goes out at the full 200 ms step.
  ASSERT_EQ(callCount(), 1u);
  EXPECT_EQ(fake->calls()[0].participantSid, room->localParticipant()->sid());
  EXPECT_EQ(availability(), Availability::loading);

  // The monitor has ended: no further evaluation opens anything new.
  advance(std::chrono::seconds(1));
  // Five more steps would have fitted into this second, and the counter still shows the one scope.
  EXPECT_EQ(controller->scopeGenerationCounter(), 1u);
}

}  // namespace
}  // namespace qel::conference
