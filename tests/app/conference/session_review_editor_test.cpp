// The review drawing editor without a window: the offered widths, tools
// and colours, and how drags over the held picture become strokes handed
// to the controller.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "app/conference/session_review_drawing_editor_state.hpp"
#include "app/conference/session_review_stroke_width.hpp"

namespace qel::app::session_review_editor_test {
namespace {

using conference::ReviewRect;
using conference::SessionReviewPoint;
using conference::SessionReviewStroke;
using Review = SessionReviewDrawingEditorState::Review;

// Conversion from a raw number needs an exact match. 4.0001 is refused rather than rounded to
// medium, and so are zero and negative values.
TEST(SessionReviewStrokeWidthTest, BuildsOnlyFromItsThreeRawValues) {
  struct Case {
    double raw;
    std::optional<SessionReviewStrokeWidth> expected;
    const char* label;
  };
  const std::vector<Case> cases = {
      {2, SessionReviewStrokeWidth::fine, "Fine"},
      {4, SessionReviewStrokeWidth::medium, "Medium"},
      {8, SessionReviewStrokeWidth::thick, "Thick"},
      {3, std::nullopt, nullptr},
      {0, std::nullopt, nullptr},
      {-4, std::nullopt, nullptr},
      {4.0001, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    const auto width = sessionReviewStrokeWidth(c.raw);
    EXPECT_EQ(width, c.expected) << c.raw;
    // A refused value has no label, and its row holds a null pointer there, so the loop must stop
    // before the comparisons below.
    if (!width) continue;
    EXPECT_EQ(rawValue(*width), c.raw);
    EXPECT_EQ(label(*width), c.label);
  }
}

// An unknown or empty tool name gets the general label instead of an error or an empty text.
TEST(SessionReviewDrawingEditorTest, ToolLabelFallsBackForAnUnknownTool) {
  EXPECT_EQ(drawingEditorToolLabel("rect"), "Rectangle");
  EXPECT_EQ(drawingEditorToolLabel("eraser"), "Eraser");
  EXPECT_EQ(drawingEditorToolLabel("laser"), "Tool");
  EXPECT_EQ(drawingEditorToolLabel(""), "Tool");
}

// What the sink received, with stroke ids from a counter.
struct EditorRig {
  // The callbacks capture this, so a rig must stay where it was built: a copy or a move would
  // leave them writing into the old one. The vectors and the counter are declared before the
  // editor so that they exist by the time it is constructed and may ask for an id.
  std::vector<SessionReviewStroke> published;
  std::vector<SessionReviewStroke> committed;
  // The counter is raised before use, so the first id is S1. The cases expect their first stroke
  // to be S2, because one id is already taken before that stroke begins.
  int ids = 0;
  SessionReviewDrawingEditorState editor{
      {.publishProgress = [this](const SessionReviewStroke& stroke) { published.push_back(stroke); },
       .commit = [this](SessionReviewStroke stroke) { committed.push_back(std::move(stroke)); }},
      [this] { return "S" + std::to_string(++ids); }};
};

// A 200×100 editor over a square picture: bars of 50 left and right.
constexpr ReviewRect kPicture{50, 0, 100, 100};

// The smallest review state in which a drag may add points: the right to draw, a held frame and no
// pending command.
Review drawable(std::string frame) { return {.canDrawOnSharedFrame = true, .heldFrameId = std::move(frame)}; }

// One call on the editor. Drag reads start, location and review; end reads only the review;
// present reads only the presented frame; reset reads nothing.
struct Step {
  enum Kind { drag, end, reset, present } kind = drag;
  ReviewEditorPoint start;
  ReviewEditorPoint location;
  Review review = drawable("A");
  std::optional<std::string> presented;
};

// The start is repeated in each step of one drag, because the editor is told both where the drag
// began and where it is now.
Step move(ReviewEditorPoint start, ReviewEditorPoint location, Review review = drawable("A")) {
  return {Step::drag, start, location, std::move(review), std::nullopt};
}
// The review passed at the end counts too: the stroke is committed only if its frame is still held
// then.
Step end(Review review = drawable("A")) { return {Step::end, {}, {}, std::move(review), std::nullopt}; }
Step reset() { return {Step::reset}; }
Step present(std::optional<std::string> frame) { return {Step::present, {}, {}, {}, std::move(frame)}; }

// Only the parts that depend on the drag and the held frame. Tool, colour and width are covered by
// a later test.
struct Commit {
  std::string strokeId;
  std::string frameId;
  std::vector<SessionReviewPoint> points;
};

SessionReviewPoint at(double x, double y) { return {x, y, std::nullopt}; }

// Editor positions become fractions of the picture. Location {75, 25} over kPicture gives (75 -
// 50) / 100 = 0.25 and 25 / 100 = 0.25. A drag must begin inside the picture, with the right edge
// at 50 + 100 = 150 already outside. Once begun it may leave, and its points are then held to the
// edge: {200, -20} becomes (1, 0) and {-5, 130} becomes (0, 1).
TEST(SessionReviewDrawingEditorTest, StrokeStateFollowsTheDragAndTheHeldFrame) {
  struct Case {
    const char* name;
    std::string tool;
    std::vector<Step> steps;
    // Stroke ids of what was handed over as progress, in order.
    std::vector<std::string> publishedIds;
    std::vector<Commit> commits;
  };
  // As a fraction of the picture this is (0.1, 0.5), the first point of most strokes below.
  const ReviewEditorPoint inside{60, 50};
  // Drawing is allowed and a frame is held, so the pending command is the only thing that can
  // block a point.
  const Review pending{.canDrawOnSharedFrame = true, .isCommandPending = true, .heldFrameId = "A"};
  // When the held frame turns from A to B mid-drag, three moves publish only twice. The move to
  // {70, 50} drops the stroke on A and adds no point; the move to {80, 50} then opens S3 on B at
  // (0.3, 0.5). A pending command also adds no point, but the points gathered before it are still
  // committed when the drag ends.
  const std::vector<Case> cases = {
      {"a drag begun in the bars adds nothing, even over the picture",
       "pen",
       {move({10, 50}, {10, 50}), move({10, 50}, {100, 50}), end()},
       {},
       {}},
      {"a point on the picture's right edge begins nothing", "pen", {move({150, 50}, {120, 50}), end()}, {}, {}},
      {"leaving the picture holds the point on its edge",
       "pen",
       {move(inside, inside), move(inside, {200, -20}), move(inside, {-5, 130}), end()},
       {"S2", "S2", "S2"},
       {{"S2", "A", {at(0.1, 0.5), at(1, 0), at(0, 1)}}}},
      {"one click is committed as one point",
       "pen",
       {move({75, 25}, {75, 25}), end()},
       {"S2"},
       {{"S2", "A", {at(0.25, 0.25)}}}},
      {"a shape tool keeps the start and the current end",
       "rect",
       {move(inside, inside), move(inside, {70, 40}), move(inside, {90, 20}), end()},
       {"S2", "S2", "S2"},
       {{"S2", "A", {at(0.1, 0.5), at(0.4, 0.2)}}}},
      {"each stroke gets its own id",
       "pen",
       {move(inside, inside), end(), move(inside, {80, 50}), end()},
       {"S2", "S3"},
       {{"S2", "A", {at(0.1, 0.5)}}, {"S3", "A", {at(0.3, 0.5)}}}},
      {"a pending command adds nothing", "pen", {move(inside, inside, pending), end(pending)}, {}, {}},
      {"a drag ending while a command is pending is still handed over",
       "pen",
       {move(inside, inside), move(inside, {70, 50}, pending), end(pending)},
       {"S2"},
       {{"S2", "A", {at(0.1, 0.5)}}}},
      {"without the right to draw nothing is added",
       "pen",
       {move(inside, inside, {.heldFrameId = "A"}), end()},
       {},
       {}},
      {"a held frame that changes mid-drag starts a new stroke with a new id",
       "pen",
       {move(inside, inside), move(inside, {70, 50}, drawable("B")), move(inside, {80, 50}, drawable("B")),
        end(drawable("B"))},
       {"S2", "S3"},
       {{"S3", "B", {at(0.3, 0.5)}}}},
      {"a held frame gone by the end drops the stroke", "pen", {move(inside, inside), end({})}, {"S2"}, {}},
      {"finishing mid-drag commits nothing", "pen", {move(inside, inside), reset(), end()}, {"S2"}, {}},
      {"a change of the presented frame mid-drag commits nothing",
       "pen",
       {present("A"), move(inside, inside), present("B"), end()},
       {"S2"},
       {}},
      {"the first presented frame leaves the stroke alone",
       "pen",
       {move(inside, inside), present("A"), present("A"), end()},
       {"S2"},
       {{"S2", "A", {at(0.1, 0.5)}}}},
  };
  for (const Case& c : cases) {
    // A new rig for each case restarts the ids and empties both lists.
    EditorRig rig;
    // The tool decides how points gather: a pen keeps each one, while a rect keeps the start and
    // replaces the end, so its middle location {70, 40} leaves no trace.
    rig.editor.setTool(c.tool);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::drag: rig.editor.dragChanged(step.start, step.location, kPicture, step.review); break;
        case Step::end: rig.editor.dragEnded(step.review); break;
        // The end step that follows a reset finds no stroke and must commit nothing.
        case Step::reset: rig.editor.resetStroke(); break;
        // Going from no known frame to A, or seeing A again, keeps the stroke. Only a change from
        // one known frame to another discards it.
        case Step::present: rig.editor.observePresentedFrame(step.presented); break;
      }
    }
    std::vector<std::string> publishedIds;
    for (const SessionReviewStroke& stroke : rig.published) publishedIds.push_back(stroke.strokeId);
    EXPECT_EQ(publishedIds, c.publishedIds) << c.name;
    EXPECT_EQ(rig.committed.size(), c.commits.size()) << c.name;
    // Leaves the case early, since the loop below indexes both lists by the expected count.
    if (rig.committed.size() != c.commits.size()) continue;
    for (std::size_t i = 0; i < c.commits.size(); ++i) {
      EXPECT_EQ(rig.committed[i].strokeId, c.commits[i].strokeId) << c.name;
      EXPECT_EQ(rig.committed[i].frameId, c.commits[i].frameId) << c.name;
      // Points are compared exactly, without a tolerance.
      EXPECT_EQ(rig.committed[i].points, c.commits[i].points) << c.name;
    }
    // Whether a stroke was committed, dropped or never begun, nothing may remain for the next drag
    // to continue.
    EXPECT_FALSE(rig.editor.currentStroke()) << c.name << ": nothing is left in progress";
  }
}

TEST(SessionReviewDrawingEditorTest, CurrentStrokeCarriesTheChoicesOfTheMomentAndNoIdentity) {
  EditorRig rig;
  EXPECT_EQ(rig.editor.tool(), "pen");
  EXPECT_EQ(rig.editor.color(), "#FF4444");
  EXPECT_EQ(rig.editor.width(), SessionReviewStrokeWidth::medium);
  EXPECT_FALSE(rig.editor.currentStroke());

  // Takes fractions of the picture directly, without the conversion that a drag goes through.
  rig.editor.appendPoint(0.5, 0.5, std::nullopt, drawable("A"));
  // Changed in the middle of a stroke on purpose: the choices belong to the whole stroke, not to
  // single points.
  rig.editor.setWidth(SessionReviewStrokeWidth::thick);
  rig.editor.setColor("#00CCFF");
  rig.editor.appendPoint(0.6, 0.5, std::nullopt, drawable("A"));
  ASSERT_EQ(rig.published.size(), 2U);
  // What was handed over earlier is a separate copy and keeps the medium width of its moment.
  EXPECT_EQ(rig.published[0].lineWidth, 4);
  // This refers into the published list, so no further point may be added while it is in use.
  const SessionReviewStroke& stroke = rig.published[1];
  EXPECT_EQ(stroke.tool, "pen");
  EXPECT_FALSE(stroke.arrow);
  EXPECT_EQ(stroke.color, "#00CCFF");
  EXPECT_EQ(stroke.lineWidth, 8) << "the whole stroke takes the new width";
  EXPECT_EQ(stroke.points, (std::vector<SessionReviewPoint>{at(0.5, 0.5), at(0.6, 0.5)}));
  // The editor leaves author and times blank in the strokes it hands over.
  EXPECT_EQ(stroke.authorParticipantId, "");
  EXPECT_FALSE(stroke.authorDisplayName);
  EXPECT_EQ(stroke.createdAt, "");
  EXPECT_FALSE(stroke.receivedAt);
  EXPECT_EQ(rig.editor.currentStroke(), stroke);
}

// No id source is given, so the editor's own is tested. The sink is empty as well, so adding and
// finishing must work with no one receiving the strokes.
TEST(SessionReviewDrawingEditorTest, StrokeIdsAreUpperCaseUuids) {
  SessionReviewDrawingEditorState editor({});
  editor.appendPoint(0.5, 0.5, std::nullopt, drawable("A"));
  // A copy is needed, because the editor's id changes once this stroke is finished.
  const std::string first = editor.strokeId();
  ASSERT_EQ(first.size(), 36U);
  for (std::size_t i = 0; i < first.size(); ++i) {
    // The groups are 8, 4, 4, 4 and 12 digits long, which makes 32 digits and 4 dashes, 36
    // characters in all.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // isxdigit accepts lower-case letters too, hence the second check. The cast matters because
    // these functions are undefined for negative char values.
    EXPECT_TRUE(dash ? first[i] == '-'
                     : std::isxdigit(static_cast<unsigned char>(first[i])) &&
                           !std::islower(static_cast<unsigned char>(first[i])))
        << first;
  }
  // Finishing alone is not checked; the new id has to be in place once the next stroke has its
  // first point.
  editor.finishStroke(drawable("A"));
  editor.appendPoint(0.5, 0.5, std::nullopt, drawable("A"));
  EXPECT_NE(editor.strokeId(), first);
}

}  // namespace
}  // namespace qel::app::session_review_editor_test
