/*
 * Checks both directions of live drawing, and the commit, undo and clear commands, on a controller
 * driven by hand-advanced time and a fake transport. Incoming messages go straight into the
 * controller, and the strokes it then holds are read back. Outgoing ones are published by the
 * controller and heard by a second participant, who must be listening first. Commands stay pending
 * in the fake until a test answers or cancels them. Most tests first show a held frame, because
 * strokes belong to one session and one frame.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/review/session_review_controller.hpp"
#include "conference/review/session_review_text_rules.hpp"
#include "session_review_command_fixture.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;

// Packets recorded at the second participant are filtered by this topic before they are parsed.
constexpr const char* kLiveDrawingTopic = "editorial/review/drawing";

// Session and frame sit in the outer object, the stroke in the inner one. The defaults match the
// frame most tests hold, so a test changes only the part it wants refused.
std::vector<std::uint8_t> progressMessage(const std::string& strokeId, const std::string& tool = "pen",
                                          const std::string& sessionId = kReviewSessionA,
                                          const std::string& frameId = kReviewFrame1) {
  // The author named in the payload is a decoy: a received stroke must take its author from the
  // sender, as the "alice" check shows.
  auto stroke = reviewStrokePayload(strokeId, "ignored");
  stroke["tool"] = tool;
  const auto text = nlohmann::json{{"version", 1},
                                   {"sessionId", sessionId},
                                   {"frameId", frameId},
                                   {"drawing", {{"version", 1}, {"type", "draw-progress"}, {"stroke", stroke}}}}
                        .dump();
  return {text.begin(), text.end()};
}

// The local participant's stroke in the making: `count` points along a
// diagonal.
SessionReviewStroke localStroke(std::size_t count, std::string tool = "pen", double width = 4) {
  SessionReviewStroke stroke;
  stroke.tool = std::move(tool);
  stroke.strokeId = "local-1";
  stroke.frameId = kReviewFrame1;
  stroke.authorParticipantId = "player";
  stroke.color = "#00FF00";
  stroke.lineWidth = width;
  for (std::size_t index = 0; index < count; ++index) {
    // Three points give t = 0, 0.5 and 1, so y = 0.123456, 0.373456 and 0.623456. A single point
    // takes 0.5, which avoids a division by zero. The many decimals let the tests see the rounding
    // on the wire.
    const double t = count > 1 ? double(index) / double(count - 1) : 0.5;
    stroke.points.push_back({t, 0.123456 + t / 2, std::nullopt});
  }
  return stroke;
}

// Adds the receiving side and a second participant to the command fixture. The local participant
// is "player" throughout.
class SessionReviewLiveDrawingTest : public SessionReviewCommandTest {
 protected:
  bool receive(const std::vector<std::uint8_t>& message, std::optional<std::string> identity,
               std::optional<std::string> sid = std::nullopt) {
    // The last argument is the local identity, which is how a message from "player" counts as
    // one's own. The result says whether the message was taken.
    return controller->receiveDrawingProgress(message, identity, sid, std::string("player"));
  }
  std::vector<std::string> transientIds() const {
    std::vector<std::string> ids;
    for (const auto& stroke : controller->transientStrokes.value()) ids.push_back(stroke.strokeId);
    return ids;
  }

  // What a second participant hears on the live drawing topic.
  std::vector<nlohmann::json> heard() const {
    std::vector<nlohmann::json> messages;
    // Needs listen() first, as the recorder is null until then. Messages keep the order in which
    // they arrived.
    for (const auto& packet : viewer->packets) {
      if (packet.topic == kLiveDrawingTopic) messages.push_back(nlohmann::json::parse(packet.payload));
    }
    return messages;
  }
  void listen() {
    // The room is kept in a member so that the second participant stays for the whole test.
    viewerRoom = join("viewer-2");
    viewer = record(*viewerRoom);
  }
  // Published at once: the spacing is reset first.
  std::optional<nlohmann::json> publishNow(const SessionReviewStroke& stroke) {
    // With the spacing reset, silence can only mean that the stroke itself or the controller's
    // state forbids sending. The number of messages before and after tells a new message from an
    // old one, and nullopt means nothing went out.
    controller->resetDrawingProgress();
    const auto before = heard().size();
    controller->publishDrawingProgress(stroke);
    executor.runUntilIdle();
    const auto messages = heard();
    if (messages.size() == before) return std::nullopt;
    return messages.back();
  }

  std::shared_ptr<platform::room::Room> viewerRoom;
  std::shared_ptr<DataRecorder> viewer;
};

TEST_F(SessionReviewLiveDrawingTest, EachSenderHasOneLiveStrokeKeyedByIdentityElseSid) {
  showHeldFrame(frame1);
  // One's own message is ignored; a key that is no review identifier too.
  EXPECT_FALSE(receive(progressMessage("s1"), "player"));
  EXPECT_FALSE(receive(progressMessage("s1"), "bad key!"));

  EXPECT_TRUE(receive(progressMessage("s1"), "alice"));
  // An identity of blanks counts as none, so the key falls back to the sid, just as it does for a
  // missing identity.
  EXPECT_TRUE(receive(progressMessage("s1"), "  ", "PA_bob"));
  EXPECT_TRUE(receive(progressMessage("s1"), std::nullopt, "PA_carol"));
  EXPECT_EQ(transientIds(), (std::vector<std::string>{"alice:s1", "PA_bob:s1", "PA_carol:s1"}));

  // A new stroke of the same sender takes the old one's place.
  EXPECT_TRUE(receive(progressMessage("s2", "laser"), "alice"));
  // Alice's new stroke stays in first place: the entry is replaced where it stands, not removed
  // and added at the end.
  EXPECT_EQ(transientIds(), (std::vector<std::string>{"alice:s2", "PA_bob:s1", "PA_carol:s1"}));
  const auto& stroke = controller->transientStrokes.value().front();
  EXPECT_EQ(stroke.authorParticipantId, "alice");
  EXPECT_EQ(stroke.tool, "laser");
  EXPECT_TRUE(canonicalDecimalInt64(stroke.createdAt));
  EXPECT_EQ(stroke.points.size(), 2u);

  // The arrow arrives as a line with its flag.
  auto arrow = progressMessage("s3", "line");
  // The helper has no parameter for the flag, so the message is parsed, changed and written again.
  auto object = nlohmann::json::parse(arrow);
  object["drawing"]["stroke"]["arrow"] = true;
  const auto text = object.dump();
  EXPECT_TRUE(receive({text.begin(), text.end()}, "dave"));
  EXPECT_EQ(controller->transientStrokes.value().back().tool, "line");
  EXPECT_TRUE(controller->transientStrokes.value().back().arrow);
}

// The limit is on senders, not on messages. Senders 0 to 63 fill it and number 64 is refused, but
// sender 7 can still replace its stroke, which stays at index 7. Its expiry task is replaced too,
// so there are still 64.
TEST_F(SessionReviewLiveDrawingTest, AtMostSixtyFourSendersAreHeld) {
  showHeldFrame(frame1);
  for (int sender = 0; sender < 64; ++sender) {
    ASSERT_TRUE(receive(progressMessage("s1"), "sender-" + std::to_string(sender)));
  }
  EXPECT_FALSE(receive(progressMessage("s1"), "sender-64"));
  EXPECT_TRUE(receive(progressMessage("s2"), "sender-7"));
  EXPECT_EQ(controller->transientStrokes.value().size(), 64u);
  EXPECT_EQ(controller->transientStrokes.value()[7].strokeId, "sender-7:s2");
  EXPECT_EQ(controller->drawingProgressExpiryTasks().size(), 64u);
}

// A laser lasts 1250 ms and a pen stroke 5000 ms after the last message. Alice sends again at
// 1000, so she is still there at 2249 and gone at 2250. Bob sent only at 0, so he is still there
// at 4999 and gone at 5000.
TEST_F(SessionReviewLiveDrawingTest, ALiveStrokeExpiresAfterItsSendersLastMessage) {
  showHeldFrame(frame1);
  ASSERT_TRUE(receive(progressMessage("s1", "laser"), "alice"));
  ASSERT_TRUE(receive(progressMessage("s1", "pen"), "bob"));
  advance(1s);
  // Each message starts the wait again.
  ASSERT_TRUE(receive(progressMessage("s1", "laser"), "alice"));
  advance(1249ms);
  EXPECT_EQ(transientIds(), (std::vector<std::string>{"alice:s1", "bob:s1"}));
  advance(1ms);
  EXPECT_EQ(transientIds(), (std::vector<std::string>{"bob:s1"}));
  advance(2749ms);
  EXPECT_EQ(transientIds(), (std::vector<std::string>{"bob:s1"}));
  advance(1ms);
  EXPECT_TRUE(transientIds().empty());
  EXPECT_TRUE(controller->drawingProgressExpiryTasks().empty());
}

TEST_F(SessionReviewLiveDrawingTest, ProgressOffTheHeldFrameOrAlreadyCommittedChangesNothing) {
  // A snapshot without a held frame: there is nothing to draw on, so even a well-formed message is
  // refused.
  room = openScope();
  answerSnapshot(ReviewSnapshotBody().revision(3));
  EXPECT_FALSE(receive(progressMessage("s1"), "alice"));  // live

  showHeldFrame(frame1, {reviewStrokePayload("done", "alice")});
  // The stroke is already in the snapshot under alice, so a late progress message must not bring
  // back a live copy of it.
  EXPECT_FALSE(receive(progressMessage("done"), "alice"));
  EXPECT_FALSE(receive(progressMessage("s1", "pen", kReviewSessionB), "alice"));
  EXPECT_FALSE(receive(progressMessage("s1", "pen", kReviewSessionA, kReviewFrame2), "alice"));
  // Valid JSON, but with none of the fields a message needs.
  EXPECT_FALSE(receive({'{', '}'}, "alice"));
  // The same stroke id from someone else is another stroke.
  EXPECT_TRUE(receive(progressMessage("done"), "bob"));
  EXPECT_EQ(transientIds(), (std::vector<std::string>{"bob:done"}));
}

// Calls come at 0, 30 and 50 ms. The one at 30 sends nothing, and the one at 50 goes out, so
// exactly fifty milliseconds is enough.
TEST_F(SessionReviewLiveDrawingTest, ProgressGoesOutAtMostEveryFiftyMilliseconds) {
  showHeldFrame(frame1);
  listen();
  controller->publishDrawingProgress(localStroke(3));
  advance(30ms);
  controller->publishDrawingProgress(localStroke(4));
  executor.runUntilIdle();
  EXPECT_EQ(heard().size(), 1u);
  advance(20ms);
  controller->publishDrawingProgress(localStroke(5));
  executor.runUntilIdle();
  EXPECT_EQ(heard().size(), 2u);
  // After a reset the next call is not held back.
  controller->resetDrawingProgress();
  controller->publishDrawingProgress(localStroke(6));
  executor.runUntilIdle();
  ASSERT_EQ(heard().size(), 3u);

  const auto message = heard().back();
  EXPECT_EQ(message["sessionId"], kReviewSessionA);
  EXPECT_EQ(message["frameId"], kReviewFrame1);
  EXPECT_EQ(message["drawing"]["type"], "draw-progress");
  const auto& stroke = message["drawing"]["stroke"];
  EXPECT_EQ(stroke["participantId"], "player");
  EXPECT_EQ(stroke["id"], "local-1");
  EXPECT_EQ(stroke["color"], "#00FF00");
  EXPECT_EQ(stroke["points"].size(), 6u);
  // Coordinates are rounded to four decimals, so 0.123456 goes out as 0.1235. Shorter numbers help
  // keep the packet within the 1200 bytes checked below.
  EXPECT_EQ(stroke["points"][0], (nlohmann::json{{"x", 0.0}, {"y", 0.1235}}));
  EXPECT_FALSE(stroke["points"][0].contains("pressure"));
  EXPECT_LE(viewer->packets.back().payload.size(), 1200u);
}

TEST_F(SessionReviewLiveDrawingTest, ProgressIsShapedForTheWireOrNotSentAtAll) {
  showHeldFrame(frame1);
  listen();
  // A count of points is an upper bound, not an exact number: the stroke may be thinned further,
  // but never below two points.
  struct Case {
    const char* name;
    SessionReviewStroke stroke;
    std::optional<std::size_t> points;  // none: nothing published
    std::string tool;
  };
  auto outside = localStroke(3);
  // One point outside 0 to 1 is enough to hold back the whole stroke; it is neither clipped nor
  // dropped from it.
  outside.points[1].x = 1.5;
  const std::vector<Case> cases{
      {"one point", localStroke(1), std::nullopt, ""},       {"long pen stroke", localStroke(1000), 256, "pen"},
      {"rectangle", localStroke(10, "rect"), 2, "rect"},     {"narrow", localStroke(3, "pen", 0.4), std::nullopt, ""},
      {"wide", localStroke(3, "pen", 65), std::nullopt, ""}, {"off the picture", outside, std::nullopt, ""},
  };
  for (const auto& each : cases) {
    const auto message = publishNow(each.stroke);
    // Checks both ways at once: strokes that should go out do, and the others stay silent.
    ASSERT_EQ(message.has_value(), each.points.has_value()) << each.name;
    if (!message) continue;
    const auto& stroke = (*message)["drawing"]["stroke"];
    EXPECT_LE(stroke["points"].size(), *each.points) << each.name;
    EXPECT_GE(stroke["points"].size(), 2u) << each.name;
    EXPECT_EQ(stroke["tool"], each.tool) << each.name;
  }
  // A live line needs only its two ends, so five points become two while the arrow flag is kept.
  auto arrow = localStroke(5, "line");
  arrow.arrow = true;
  const auto message = publishNow(arrow);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["drawing"]["stroke"]["tool"], "line");
  EXPECT_EQ((*message)["drawing"]["stroke"]["arrow"], true);
  EXPECT_EQ((*message)["drawing"]["stroke"]["points"].size(), 2u);

  // Not while a command is pending, nor for another frame.
  const auto resume = start(controller->resumeLiveVideo());
  EXPECT_FALSE(publishNow(localStroke(3)));
  // Ends the pending command, so that the next refusal is due to the other frame and not to this
  // command.
  fake->cancel(pending(Operation::postCommand));
  EXPECT_FALSE(finished(resume));
  auto elsewhere = localStroke(3);
  elsewhere.frameId = kReviewFrame2;
  EXPECT_FALSE(publishNow(elsewhere));

  // A participant the room does not let send data draws for nobody.
  platform::room::ParticipantPermissions silent;
  silent.canPublishData = false;
  // The change reaches the controller through the room's events, so the executor must run before
  // the check.
  service->setPermissions(kRoom, "player", silent);
  executor.runUntilIdle();
  EXPECT_FALSE(controller->canDrawOnSharedFrame());
  EXPECT_FALSE(publishNow(localStroke(3)));
}

// A committed line is treated differently from a live one: 300 points are resampled to 256, where
// live progress would send just the two ends.
TEST_F(SessionReviewLiveDrawingTest, ACommittedStrokeIsSentAsADrawingOfTheHeldFrame) {
  showHeldFrame(frame1);
  auto arrow = localStroke(300, "line");
  arrow.arrow = true;
  const auto commit = start(controller->commitDrawing(arrow));
  // The command stays unanswered here, so its body can be examined before the commit is allowed to
  // finish.
  const auto call = fake->calls()[pending(Operation::postCommand)];
  EXPECT_EQ(call.command, "drawings");
  const auto body = nlohmann::json::parse(call.body);
  EXPECT_EQ(body["type"], "stroke");
  EXPECT_EQ(body["frameId"], kReviewFrame1);
  const auto& stroke = body["stroke"];
  EXPECT_EQ(stroke["id"], "local-1");
  EXPECT_EQ(stroke["tool"], "line");
  EXPECT_EQ(stroke["arrow"], true);
  EXPECT_EQ(stroke["participantId"], "player");
  EXPECT_EQ(stroke["color"], "#00FF00");
  EXPECT_EQ(stroke["width"], 4.0);
  // Resampled, not reduced to its ends; no pressure.
  EXPECT_EQ(stroke["points"].size(), 256u);
  EXPECT_EQ(stroke["points"][0], (nlohmann::json{{"x", 0.0}, {"y", 0.1235}}));
  EXPECT_TRUE(stroke["timestamp"].is_number_integer());
  // The commit reports success after an answer whose snapshot contains the stroke.
  answerCommand(200, ReviewSnapshotBody()
                         .revision(4)
                         .heldFrame(frame1.frame())
                         .drawings({reviewStrokePayload("local-1", "player")})
                         .json());
  EXPECT_TRUE(finished(commit));
}

TEST_F(SessionReviewLiveDrawingTest, CommitsThatCannotBeStoredAreNotSent) {
  std::vector<nlohmann::json> full;
  // A frame with 128 drawings is full, so a stroke that is otherwise fine is refused before
  // anything is sent.
  for (int index = 0; index < 128; ++index) full.push_back(reviewStrokePayload("s" + std::to_string(index), "bob"));
  showHeldFrame(frame1, full);
  EXPECT_FALSE(finished(start(controller->commitDrawing(localStroke(3)))));

  // An empty frame again, so the next refusals come from the strokes: laser and pointer are never
  // stored, and a stroke without points has nothing to store.
  showHeldFrame(frame1);
  EXPECT_FALSE(finished(start(controller->commitDrawing(localStroke(3, "laser")))));
  EXPECT_FALSE(finished(start(controller->commitDrawing(localStroke(3, "pointer")))));
  EXPECT_FALSE(finished(start(controller->commitDrawing(localStroke(0)))));
  EXPECT_EQ(commandCount(), 0u);

  // Without the room there is no identity to sign the stroke with.
  room.reset();
  executor.runUntilIdle();
  ASSERT_FALSE(controller->room());
  EXPECT_FALSE(finished(start(controller->commitDrawing(localStroke(3)))));
  EXPECT_EQ(commandCount(), 0u);
}

TEST_F(SessionReviewLiveDrawingTest, UndoTakesBackTheLastOwnStrokeAndOnlyThePresenterClears) {
  // Neither command has anything to do: the only stroke is bob's, so there is none to undo, and
  // clearing needs the right to present.
  showHeldFrame(frame1, {reviewStrokePayload("bob-1", "bob")}, /*canPresent=*/false);
  platform::spawn(executor, controller->undoLastDrawing());
  platform::spawn(executor, controller->clearDrawings());
  executor.runUntilIdle();
  EXPECT_EQ(commandCount(), 0u);

  // The last stroke is bob's, so undo has to search backwards past it and pick mine-2, not bob-2
  // or the older mine-1.
  showHeldFrame(frame1, {reviewStrokePayload("mine-1", "player"), reviewStrokePayload("mine-2", "player"),
                         reviewStrokePayload("bob-2", "bob")});
  platform::spawn(executor, controller->undoLastDrawing());
  executor.runUntilIdle();
  // The whole body is compared, so an extra or missing field fails as well. The sid comes from the
  // active scope.
  EXPECT_EQ(lastCommandBody(), (nlohmann::json{{"frameId", kReviewFrame1},
                                               {"type", "undo"},
                                               {"targetStrokeId", "mine-2"},
                                               {"version", 1},
                                               {"participantSid", controller->activeScope()->participantSid},
                                               {"sessionId", kReviewSessionA}}));
  // The undo is answered before the clear starts, so the clear does not meet a command still
  // pending.
  answerCommand(200, ReviewSnapshotBody().revision(4).heldFrame(frame1.frame()).json());

  platform::spawn(executor, controller->clearDrawings());
  executor.runUntilIdle();
  const auto clear = lastCommandBody();
  EXPECT_EQ(clear["type"], "clear");
  EXPECT_EQ(clear["frameId"], kReviewFrame1);
  answerCommand(200, ReviewSnapshotBody().revision(5).heldFrame(frame1.frame()).json());
  EXPECT_EQ(commandCount(), 2u);
}

}  // namespace
}  // namespace qel::conference
