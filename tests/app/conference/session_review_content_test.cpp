// The review's geometry and status bar content without a window: the one
// aspect-fit rule, and what each row of the bar shows for each situation of
// the review.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/conference/session_review_status_bar_content.hpp"
#include "app/conference/session_review_view_state.hpp"
#include "conference/review/session_review_video_geometry.hpp"

namespace qel::app::session_review_content_test {
namespace {

using conference::ReviewRect;
using conference::SessionReviewAvailability;
using conference::SessionReviewVideoGeometry;

// A NaN compares false with everything, so a check such as "aspect <= 0" lets it through. The
// table below feeds it in both as a container side and as an aspect.
constexpr double kNaNAspect = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfiniteAspect = std::numeric_limits<double>::infinity();

// Each row gives a container, a picture aspect and the rectangle expected back. With {1000, 1000}
// and aspect 2 the full width is kept, the height becomes 1000 / 2 = 500, and the spare 500 is
// split into 250 above and below. A container with a zero, negative or NaN side yields the default
// rectangle.
TEST(SessionReviewVideoGeometryTest, FitsThePictureWholeAndCentred) {
  struct Case {
    const char* name;
    conference::ReviewSize container;
    double aspect;
    ReviewRect expected;
  };
  // An unusable aspect falls back to the smallest one rather than to an empty rectangle. In a
  // {1000, 500} container the full height is kept and the width is 0.05, an aspect of 0.0001,
  // centred at (1000 - 0.05) / 2 = 499.975. Infinity lands here too, not at a very wide picture.
  const ReviewRect sliver{499.975, 0, 0.05, 500};
  const std::vector<Case> cases = {
      {"same shape fills", {1920, 1080}, 16.0 / 9.0, {0, 0, 1920, 1080}},
      {"wider picture letterboxed", {1000, 1000}, 2, {0, 250, 1000, 500}},
      {"narrower picture pillarboxed", {1000, 500}, 1, {250, 0, 500, 500}},
      {"zero width", {0, 500}, 1, {}},
      {"zero height", {500, 0}, 1, {}},
      {"negative size", {-10, 300}, 1, {}},
      {"NaN side", {kNaNAspect, 300}, 1, {}},
      {"zero aspect: the least", {1000, 500}, 0, sliver},
      {"negative aspect: the least", {1000, 500}, -3, sliver},
      {"NaN aspect: the least", {1000, 500}, kNaNAspect, sliver},
      {"infinite aspect: the least", {1000, 500}, kInfiniteAspect, sliver},
  };
  for (const Case& c : cases) {
    const ReviewRect rect = SessionReviewVideoGeometry::videoRect(c.container, c.aspect);
    // The tolerance absorbs rounding, since 16.0 / 9.0 and 0.05 have no exact double value.
    EXPECT_NEAR(rect.x, c.expected.x, 1e-9) << c.name;
    EXPECT_NEAR(rect.y, c.expected.y, 1e-9) << c.name;
    EXPECT_NEAR(rect.width, c.expected.width, 1e-9) << c.name;
    EXPECT_NEAR(rect.height, c.expected.height, 1e-9) << c.name;
  }
}

// The media time is microseconds kept as text: 3723456000 is 3723.456 seconds, or 1 hour, 2
// minutes and 3.456 seconds. Passing nullopt as the holder leaves the frame without a display
// name, which is not the same input as an empty name.
conference::SessionReviewFrame reviewFrame(std::optional<std::string> holder) {
  conference::SessionReviewFrame frame;
  frame.frameId = "6F1C2D4E-0000-4000-8000-000000000001";
  frame.mediaTimeUs = "3723456000";
  frame.width = 1920;
  frame.height = 1080;
  frame.capturedByDisplayName = std::move(holder);
  return frame;
}

// The id differs from the one in reviewFrame, so the rows tested here do not depend on the two
// matching.
SessionReviewStillHandle readyStill() { return {.frameId = "f", .width = 1920, .height = 1080}; }

// A presenter's held frame with its still shown.
SessionReviewViewState heldFrame() {
  SessionReviewViewState review;
  review.availability = SessionReviewAvailability::ready;
  review.presentation = reviewFrame("Ana");
  review.isHoldingSharedFrame = true;
  review.isPresentingStill = true;
  review.presentedStill = readyStill();
  // Both rights are granted here so that a case can take them away and see the buttons disappear.
  review.canDrawOnSharedFrame = true;
  review.canControlPresentation = true;
  return review;
}

// Works on a copy and leaves the hold, the still and the rights as they were. A selected note
// therefore has to outrank a frame that is still being held, which is what the saved note case
// relies on.
SessionReviewViewState withNote(SessionReviewViewState review) {
  conference::SessionReviewNoteSummary note;
  // The surrounding blanks are deliberate: the bar is expected to show the trimmed title as its
  // detail.
  note.title = "  Grade the sky  ";
  note.frame = reviewFrame(std::nullopt);
  review.selectedNote = note;
  review.presentation = note.frame;
  return review;
}

// Builds a complete button so that one comparison covers title, selection, enabled state and help
// together.
ReviewBarButtonContent button(std::string title, bool selected, bool enabled, std::string help) {
  return {.title = std::move(title), .selected = selected, .enabled = enabled, .help = std::move(help)};
}

// The held frame is first compared as a whole row. The cases then start from that same state,
// change one situation each, and check only what the change should affect.
TEST(SessionReviewStatusBarContentTest, RowsFollowTheReviewSituation) {
  // The notes flag is passed straight to make; the last check of this test shows that it marks the
  // Frame notes button as selected.
  const auto square = [](const SessionReviewViewState& review, bool notes = false) {
    return SessionReviewStatusBarContent::make(review, notes, SessionReviewBarStyle::square);
  };
  // Taken from the frame's own formatter, so this test does not fix the format of the time text.
  const std::string mediaTime = reviewFrame(std::nullopt).formattedMediaTime();
  const ReviewBarButtonContent draw = button("Draw", false, true, "Draw on the shared frame");
  const ReviewBarButtonContent resume = button("Resume live", false, true, "Resume live video for everyone");

  // No presentation, no error: nothing at all.
  EXPECT_EQ(square(SessionReviewViewState{}), SessionReviewStatusBarContent{});

  const auto held = square(heldFrame());
  // An ASSERT is needed here because the row is dereferenced below, and reading an empty optional
  // is undefined.
  ASSERT_TRUE(held.frameRow);
  EXPECT_FALSE(held.errorRow);
  // Members not named here, such as the return button and the notes badge, keep their default
  // values, so a held frame must not fill them.
  const SessionReviewFrameRowContent expectedHeld{.noteSelected = false,
                                                  .statusLabel = "Shared frame",
                                                  .mediaTime = mediaTime,
                                                  .stillLabel = "SDR review still",
                                                  .detail = "Held by Ana",
                                                  .showsProgress = false,
                                                  .drawButton = draw,
                                                  .resumeButton = resume,
                                                  .frameNotesButton = button("Frame notes", false, true, "")};
  EXPECT_EQ(*held.frameRow, expectedHeld);

  struct Case {
    const char* name;
    // Edits a fresh held frame in place before the content is made from it.
    std::function<void(SessionReviewViewState&)> change;
    std::function<void(const SessionReviewStatusBarContent&)> check;
  };
  const std::vector<Case> cases = {
      {"holder unnamed", [](auto& r) { r.presentation->capturedByDisplayName.reset(); },
       [](const auto& c) { EXPECT_EQ(c.frameRow->detail, std::nullopt); }},
      {"holder named empty", [](auto& r) { r.presentation->capturedByDisplayName = ""; },
       [](const auto& c) { EXPECT_EQ(c.frameRow->detail, std::nullopt); }},
      {"still loading", [](auto& r) { r.presentedStill.reset(); },
       [](const auto& c) { EXPECT_TRUE(c.frameRow->showsProgress); }},
      {"still failed with a message",
       [](auto& r) {
         // A missing still alone would show progress, as the case before this one checks. With an
         // error message present, the progress ends and the message goes to the error row.
         r.presentedStill.reset();
         r.errorMessage = "The review still could not be verified.";
       },
       [](const auto& c) {
         EXPECT_FALSE(c.frameRow->showsProgress);
         ASSERT_TRUE(c.errorRow);
         EXPECT_EQ(c.errorRow->message, "The review still could not be verified.");
       }},
      {"unavailable with a message",
       [](auto& r) {
         // Starting from an empty state removes the presentation as well. An unavailable review
         // then shows nothing, not even its message, whereas the next case shows that a ready
         // review with a message does get an error row.
         r = SessionReviewViewState{};
         r.availability = SessionReviewAvailability::unavailable;
         r.errorMessage = "Session review is unavailable.";
       },
       [](const auto& c) { EXPECT_EQ(c, SessionReviewStatusBarContent{}); }},
      {"error on live video",
       [](auto& r) {
         r = SessionReviewViewState{};
         r.availability = SessionReviewAvailability::ready;
         r.errorMessage = "Session review request failed (500).";
       },
       [](const auto& c) {
         EXPECT_FALSE(c.frameRow);
         ASSERT_TRUE(c.errorRow);
       }},
      {"saved note selected: return, never draw or resume", [](auto& r) { r = withNote(r); },
       [&](const auto& c) {
         EXPECT_EQ(c.frameRow->statusLabel, "Saved frame \u00B7 only you");
         EXPECT_EQ(c.frameRow->detail, "Grade the sky");
         // The button counts as selected while the note is open, and its help is empty.
         EXPECT_EQ(c.frameRow->returnButton, button("Return to session", true, true, ""));
         EXPECT_FALSE(c.frameRow->drawButton);
         EXPECT_FALSE(c.frameRow->resumeButton);
       }},
      {"note loading shows progress over its still",
       [](auto& r) {
         // withNote keeps the still from the held frame, so the loading flag alone has to bring up
         // the progress.
         r = withNote(r);
         r.isLoadingSelectedNote = true;
       },
       [](const auto& c) { EXPECT_TRUE(c.frameRow->showsProgress); }},
      {"command pending: draw and resume disabled", [](auto& r) { r.isCommandPending = true; },
       [](const auto& c) {
         // A pending command keeps both buttons in the row but disables them. Missing rights,
         // tested below, remove them altogether. Frame notes stays usable in the meantime.
         EXPECT_FALSE(c.frameRow->drawButton->enabled);
         EXPECT_FALSE(c.frameRow->resumeButton->enabled);
         EXPECT_TRUE(c.frameRow->frameNotesButton.enabled);
       }},
      {"drawing on", [](auto& r) { r.isDrawingEnabled = true; },
       [](const auto& c) {
         // Only the title and the selected flag change while drawing; the help text stays the
         // same.
         EXPECT_EQ(c.frameRow->drawButton, button("Done drawing", true, true, "Draw on the shared frame"));
       }},
      {"no rights: neither draw nor resume",
       [](auto& r) {
         r.canDrawOnSharedFrame = false;
         r.canControlPresentation = false;
       },
       [](const auto& c) {
         EXPECT_FALSE(c.frameRow->drawButton);
         EXPECT_FALSE(c.frameRow->resumeButton);
       }},
      {"three notes", [](auto& r) { r.visibleNoteCount = 3; },
       [](const auto& c) {
         // The square bar puts the count into the title and leaves the badge unset. The touch bar
         // does the reverse.
         EXPECT_EQ(c.frameRow->frameNotesButton.title, "Frame notes 3");
         EXPECT_EQ(c.frameRow->frameNotesBadge, std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    // The checks do not print the case name themselves, so the trace has to supply it. A failed
    // ASSERT leaves only its own lambda, and the remaining cases still run.
    SCOPED_TRACE(c.name);
    SessionReviewViewState review = heldFrame();
    c.change(review);
    c.check(square(review));
  }

  EXPECT_TRUE(square(heldFrame(), true).frameRow->frameNotesButton.selected);
}

// Uses the same states as the square bar, to pin the places where touch has other wording or a
// separate badge.
TEST(SessionReviewStatusBarContentTest, TouchWordingDiffers) {
  SessionReviewViewState review = heldFrame();
  review.visibleNoteCount = 3;
  const auto touch = SessionReviewStatusBarContent::make(review, false, SessionReviewBarStyle::touch);
  EXPECT_EQ(touch.frameRow->drawButton->help, "Draw on shared frame");
  EXPECT_EQ(touch.frameRow->frameNotesButton.title, "Frame notes");
  EXPECT_EQ(touch.frameRow->frameNotesBadge, "3");
  // The touch label has a capital in "Only", unlike the square one.
  const auto saved = SessionReviewStatusBarContent::make(withNote(review), false, SessionReviewBarStyle::touch);
  EXPECT_EQ(saved.frameRow->statusLabel, "Saved frame \u00B7 Only you");
}

}  // namespace
}  // namespace qel::app::session_review_content_test
