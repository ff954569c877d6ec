// The drawing sync service among three players of one loopback room on
// virtual time: alice and bob are participants, "owner" holds the role the
// service set. Each player has its own service and admission.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/conference_room_fixture.hpp"
#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"

namespace qel::conference {
namespace drawing_sync_service_test {

using namespace std::chrono_literals;
using platform::Json;
using platform::room::Room;

constexpr const char* kDrawingTopic = "editorial/drawing";

// Every "editorial/drawing" message one player receives, with its sender.
class DrawingRecorder final : public platform::room::RoomDelegate {
 public:
  struct Message {
    std::string sender;
    Json body;
  };
  void roomDidReceiveData(Room&, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    if (topic != kDrawingTopic) return;
    // A message without a known sender is kept under an empty name. Json::parse throws on text
    // that is not JSON, so a garbled payload fails the test loudly.
    messages.push_back({sender ? sender->identity().value_or("") : "", Json::parse(payload.begin(), payload.end())});
  }
  std::vector<std::string> types() const {
    std::vector<std::string> list;
    for (const auto& message : messages) list.push_back(message.body.value("type", ""));
    return list;
  }
  std::vector<Message> messages;
};

// Points run evenly along the line from (0, 0.25) to (1, 0.75). The author "whoever" and the time
// 5 are placeholders: tests expect the sender's identity in place of the author, so a stroke that
// kept it would be noticed.
StrokeData penStroke(std::string id, std::size_t points = 4, DrawingTool tool = DrawingTool::pen) {
  StrokeData stroke;
  stroke.id = std::move(id);
  stroke.authorId = "whoever";
  stroke.color = StrokeColor{1, 0, 0, 1};
  stroke.width = 3;
  stroke.tool = tool;
  stroke.timestampMilliseconds = 5;
  for (std::size_t index = 0; index < points; ++index) {
    // Four points give t = 0, 1/3, 2/3 and 1. A single point would divide by zero, so it takes t =
    // 0.5 and lands at (0.5, 0.5).
    const float t = points > 1 ? float(index) / float(points - 1) : 0.5f;
    stroke.points.push_back({t, 0.25f + 0.5f * t, 1});
  }
  return stroke;
}

// Joins author and id because a stroke is told apart by both: two authors may use the same id.
std::vector<std::string> idsOf(const std::vector<StrokeData>& strokes) {
  std::vector<std::string> ids;
  for (const auto& stroke : strokes) ids.push_back(stroke.authorId + "/" + stroke.id);
  return ids;
}

// Fills only what every test needs. The destination, the required sync attempt and didBegin keep
// their defaults unless the caller sets them afterwards.
ReliableDrawingPublication publicationOf(ReliableDrawingPayload payload, ReliableDrawingCommit commit,
                                         std::function<void(bool)> completion) {
  ReliableDrawingPublication made;
  made.payload = std::move(payload);
  made.commit = std::move(commit);
  made.completion = std::move(completion);
  return made;
}

// Generous buckets: these tests are about the service's own gates; the
// admission's limits have tests of their own.
std::shared_ptr<EditorialInboundAdmission> roomyAdmission() {
  EditorialInboundAdmission::Configuration configuration;
  configuration.globalBurst = configuration.participantTopicBurst = configuration.drawingBurst = 1e6;
  configuration.globalRefillPerSecond = configuration.participantTopicRefillPerSecond =
      configuration.drawingRefillPerSecond = 1e6;
  return EditorialInboundAdmission::create(configuration);
}

class DrawingSyncServiceTest : public ConferenceRoomTest {
 protected:
  // A Player built by hand, without player(), still gets a recorder, but that recorder hears
  // nothing until it is added to a room as a delegate.
  struct Player {
    std::shared_ptr<Room> room;
    std::shared_ptr<EditorialInboundAdmission> admission;
    std::shared_ptr<DrawingSyncService> drawing;
    std::shared_ptr<DrawingRecorder> recorder = std::make_shared<DrawingRecorder>();
  };

  // Joins the room, then adds the recorder and the service as separate listeners, so the recorder
  // sees the raw messages whether or not the service accepts them. Callers must run the executor
  // before relying on the join.
  Player player(const std::string& identity, platform::room::ParticipantAttributes attributes = {},
                platform::room::ParticipantPermissions permissions = {}) {
    Player made;
    made.room = join(identity, std::nullopt, std::move(attributes), permissions);
    made.admission = roomyAdmission();
    made.drawing = DrawingSyncService::create(executor, made.admission);
    made.room->addDelegate(made.recorder);
    made.drawing->attach(made.room);
    return made;
  }

  void SetUp() override {
    alice = player("alice");
    bob = player("bob");
    // The role is handed in with the join and the permissions stay at their defaults, which is
    // what makes this owner count as a moderator. The test with "mallory" shows the same role
    // failing once the holder may edit their own metadata.
    owner = player("owner", {{"qel.role", "owner"}});
    executor.runUntilIdle();
  }

  void TearDown() override {
    // Packets still waiting to be handled hold their lease, so the queue has to run dry before the
    // counts are compared with zero.
    executor.runUntilIdle();
    // Every admitted packet's lease ends with its handling, on every path.
    for (const auto* each : {&alice, &bob, &owner}) EXPECT_EQ(each->admission->inFlight(), 0);
  }

  // A raw message from `from`, as any peer could write it.
  void publish(const Player& from, const Json& body) {
    // Goes straight to the room and past the sender's own service: no send interval, no queue and
    // no local copy of the stroke. That lets a test write messages the service would never send.
    // The executor is drained before returning, so callers can check the receivers at once.
    const auto text = body.dump();
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    from.room->localParticipant()->publishData(
        bytes, {.topic = kDrawingTopic, .reliable = true, .destinationIdentities = {}}, [](auto) {});
    executor.runUntilIdle();
  }

  // Encodes with the real encoder, then sends through publish. A failed ASSERT here only leaves
  // this helper; the calling test carries on and fails at its next check.
  void publishStroke(const Player& from, const StrokeData& stroke, std::string_view type) {
    auto packet = encodeDrawingStrokeEvent(stroke, type, type == "stroke" ? 15360 : 1200, true);
    ASSERT_TRUE(packet);
    publish(from, Json::parse(packet->begin(), packet->end()));
  }

  // Advancing makes timers due and draining runs whatever they queue, so both are needed before a
  // check.
  void step(platform::Duration delta) {
    executor.advance(delta);
    executor.runUntilIdle();
  }

  Player alice;
  Player bob;
  Player owner;
};

// ---- Local operations and lossy progress --------------------------------------

TEST_F(DrawingSyncServiceTest, ProgressCallsTenMillisecondsApartSendOneMessagePerIntervalAndEachEndsHistorySync) {
  // With 1/15 s being about 66.7 ms, messages leave at 0, 70 and 140 ms. The next could leave at
  // 210 ms, after the last call at 190 ms, hence three in all.
  for (int call = 0; call < 20; ++call) {
    // The attempt number must rise on every call, including those that are held back by the
    // interval and send nothing.
    const auto attempt = alice.drawing->syncAttemptGeneration();
    alice.drawing->sendDrawProgress(penStroke("live"));
    EXPECT_EQ(alice.drawing->syncAttemptGeneration(), attempt + 1) << "call " << call;
    step(10ms);
  }
  // Calls at 0, 10, …, 190 ms: each message restarts the 1/15 s interval.
  EXPECT_EQ(bob.recorder->types(), (std::vector<std::string>{"draw-progress", "draw-progress", "draw-progress"}));
  EXPECT_TRUE(alice.drawing->historySyncSuppressed());
  EXPECT_EQ(alice.drawing->lastError().value(), std::nullopt);
}

TEST_F(DrawingSyncServiceTest, AnOutgoingStrokeHasTheLocalAuthorAFreshTimeAndAtMost256Points) {
  struct Case {
    std::size_t points;
    std::size_t sent;
  };
  // Both ends match what the wire reader accepts, 2 to 256 points: a lone point is doubled, 256
  // pass untouched and 1000 are thinned to 256.
  const std::vector<Case> cases{{1, 2}, {256, 256}, {1000, 256}};
  // Read once before the loop from the executor's wall clock, so it is a lower bound for the time
  // of every stroke sent below.
  const auto wallBefore =
      std::chrono::duration_cast<std::chrono::milliseconds>(executor.clocks().wallNow().time_since_epoch()).count();
  for (const auto& c : cases) {
    const std::string id = "n" + std::to_string(c.points);
    const auto original = penStroke(id, c.points);
    alice.drawing->commitStroke(original);
    executor.runUntilIdle();
    ASSERT_FALSE(bob.drawing->strokes().value().empty());
    const auto& received = bob.drawing->strokes().value().back();
    EXPECT_EQ(received.id, id);
    EXPECT_EQ(received.authorId, "alice");
    EXPECT_GE(received.timestampMilliseconds, wallBefore);
    ASSERT_EQ(received.points.size(), c.sent) << c.points;
    // Thinning may drop points between the ends but must keep the first and last exactly, or a
    // stroke would visibly start or stop in the wrong place.
    EXPECT_EQ(received.points.front(), original.points.front());
    EXPECT_EQ(received.points.back(), original.points.back());
    // Keeps the next stroke clear of the receivers' 25 ms gate for strokes of one author; sent at
    // the same instant it would be dropped there.
    step(100ms);
  }
  alice.drawing->sendDrawProgress(penStroke("dot", 1));
  executor.runUntilIdle();
  ASSERT_TRUE(bob.drawing->inProgressStrokes().value().contains("alice"));
  const auto& dot = bob.drawing->inProgressStrokes().value().at("alice");
  // The doubling applies to progress as well as to committed strokes, and both copies are the same
  // point.
  EXPECT_EQ(dot.points.size(), 2u);
  EXPECT_EQ(dot.points[0], dot.points[1]);
}

TEST_F(DrawingSyncServiceTest, PointerAndLaserAreSentAsProgressButNeverCommitted) {
  for (const auto tool : {DrawingTool::pointer, DrawingTool::laser}) {
    alice.drawing->commitStroke(penStroke("mark", 4, tool));
    // The commit is turned away before it reaches the queue, so there is nothing pending even
    // before the executor runs.
    EXPECT_EQ(alice.drawing->pendingReliablePublications(), 0u);
    alice.drawing->sendDrawProgress(penStroke("mark", 4, tool));
    // 100 ms is longer than the 66.7 ms send interval, so the laser's message is not held back by
    // the pointer's. It is also shorter than the 1.25 s these marks live, so bob still shows the
    // mark when checked.
    step(100ms);
    ASSERT_TRUE(bob.drawing->inProgressStrokes().value().contains("alice"));
    EXPECT_EQ(bob.drawing->inProgressStrokes().value().at("alice").tool, tool);
  }
  EXPECT_EQ(bob.recorder->types(), (std::vector<std::string>{"draw-progress", "draw-progress"}));
  EXPECT_TRUE(bob.drawing->strokes().value().empty());
  EXPECT_TRUE(alice.drawing->strokes().value().empty());
}

TEST_F(DrawingSyncServiceTest, ClearIsTheModeratorsAloneAndEmptiesEveryPlayer) {
  alice.drawing->commitStroke(penStroke("a1"));
  bob.drawing->sendDrawProgress(penStroke("b-live"));
  executor.runUntilIdle();
  ASSERT_EQ(owner.drawing->strokes().value().size(), 1u);

  // A participant's clear is dropped quietly: no message, no local change and no error text.
  alice.drawing->clearDrawing();
  executor.runUntilIdle();
  // Only alice's stroke is listed although bob sent progress himself: the room does not hand a
  // player their own messages.
  EXPECT_EQ(bob.recorder->types(), (std::vector<std::string>{"stroke"}));
  EXPECT_EQ(alice.drawing->strokes().value().size(), 1u);
  EXPECT_EQ(alice.drawing->lastError().value(), std::nullopt);
  EXPECT_TRUE(alice.drawing->historySyncSuppressed());

  // The clear has to remove bob's unfinished stroke as well as the committed one, and the owner's
  // own copy along with everyone else's.
  owner.drawing->clearDrawing();
  executor.runUntilIdle();
  for (const auto* each : {&alice, &bob, &owner}) {
    EXPECT_TRUE(each->drawing->strokes().value().empty());
    EXPECT_TRUE(each->drawing->inProgressStrokes().value().empty());
  }
}

TEST_F(DrawingSyncServiceTest, DetachEmptiesEverythingAndASendUnderWayThenDoesNothing) {
  alice.drawing->commitStroke(penStroke("kept"));
  bob.drawing->sendDrawProgress(penStroke("b-live"));
  executor.runUntilIdle();
  // Holds alice's next publish for 200 ms, so "late" is still under way when she detaches.
  service->delayNextPublishes(kRoom, "alice", 1, 200ms);
  alice.drawing->commitStroke(penStroke("late"));
  executor.runUntilIdle();
  ASSERT_EQ(alice.drawing->pendingReliablePublications(), 1u);

  // The generation marks which attachment a piece of work belongs to. It rises by one on detach,
  // and the completion of "late" that arrives afterwards must change nothing.
  const auto generation = alice.drawing->roomGeneration();
  alice.drawing->detach();
  EXPECT_EQ(alice.drawing->roomGeneration(), generation + 1);
  EXPECT_TRUE(alice.drawing->strokes().value().empty());
  EXPECT_TRUE(alice.drawing->inProgressStrokes().value().empty());
  EXPECT_TRUE(alice.drawing->progressReceivedAt().empty());
  // The count drops to zero at once, although the room has not finished with the message yet.
  EXPECT_EQ(alice.drawing->pendingReliablePublications(), 0u);
  // Runs past the 200 ms delay, so the late completion really does reach the detached service
  // before the checks.
  runAll();
  // The room delivered the stroke; the detached service took nothing of it.
  EXPECT_EQ(idsOf(bob.drawing->strokes().value()), (std::vector<std::string>{"alice/kept", "alice/late"}));
  EXPECT_TRUE(alice.drawing->strokes().value().empty());
  EXPECT_EQ(alice.drawing->lastError().value(), std::nullopt);

  // Detached, the service hears nothing of the room.
  publishStroke(bob, penStroke("b1"), "stroke");
  EXPECT_TRUE(alice.drawing->strokes().value().empty());
}

TEST_F(DrawingSyncServiceTest, AttachingToTheSameRoomAgainEmptiesTheDrawing) {
  alice.drawing->commitStroke(penStroke("a1"));
  bob.drawing->sendDrawProgress(penStroke("b-live"));
  executor.runUntilIdle();
  ASSERT_EQ(alice.drawing->strokes().value().size(), 1u);
  ASSERT_EQ(alice.drawing->inProgressStrokes().value().size(), 1u);

  int announcements = 0;
  auto subscription = alice.drawing->objectWillChange().subscribe([&] { ++announcements; });
  // Attaching to the room already in use is not a no-op. It starts over: strokes and progress go,
  // observers are told, and history sync is allowed again although alice's own commit came before.
  alice.drawing->attach(alice.room);
  EXPECT_GT(announcements, 0);
  EXPECT_TRUE(alice.drawing->strokes().value().empty());
  EXPECT_TRUE(alice.drawing->inProgressStrokes().value().empty());
  EXPECT_FALSE(alice.drawing->historySyncSuppressed());

  // Still the room's delegate, once.
  publishStroke(bob, penStroke("b1"), "stroke");
  EXPECT_EQ(idsOf(alice.drawing->strokes().value()), (std::vector<std::string>{"bob/b1"}));
}

TEST_F(DrawingSyncServiceTest, AWallClockStepBackChangesNeitherSendingNorReceiving) {
  alice.drawing->sendDrawProgress(penStroke("live"));
  publishStroke(bob, penStroke("b1"), "stroke");
  // Only the wall clock jumps. Measured by it, the time since the last message would be about
  // minus one hour, and both the send interval and the inbound gate would stay shut.
  executor.manualClocks().stepWall(-1h);
  // 70 ms is just over the 66.7 ms send interval and well over the 25 ms inbound gate, so the
  // second messages pass both if elapsed time is taken from a clock that does not step.
  step(70ms);
  alice.drawing->sendDrawProgress(penStroke("live"));
  publishStroke(bob, penStroke("b2"), "stroke");
  executor.runUntilIdle();
  EXPECT_EQ(bob.recorder->types(), (std::vector<std::string>{"draw-progress", "draw-progress"}));
  EXPECT_EQ(idsOf(alice.drawing->strokes().value()), (std::vector<std::string>{"bob/b1", "bob/b2"}));
}

// ---- Reliable queue -------------------------------------------------------------

TEST_F(DrawingSyncServiceTest, SixtyFourPublicationsWaitOrFlyAndTheNextIsRefusedAtOnce) {
  // The first stroke is held in flight for a second and the other 63 wait behind it. The limit of
  // 64 counts both kinds.
  service->delayNextPublishes(kRoom, "alice", 1, 1s);
  for (int index = 0; index < 64; ++index) alice.drawing->commitStroke(penStroke("s" + std::to_string(index)));
  EXPECT_EQ(alice.drawing->pendingReliablePublications(), 64u);
  EXPECT_EQ(alice.drawing->lastError().value(), std::nullopt);

  std::optional<bool> refused;
  // The 65th is refused inside the call: its completion has already run with false before the
  // executor does anything.
  alice.drawing->enqueueReliablePublication(publicationOf({ReliableDrawingPayload::Undo{"alice"}},
                                                          {ReliableDrawingCommit::Undo{"alice"}},
                                                          [&](bool delivered) { refused = delivered; }));
  EXPECT_EQ(refused, false);
  EXPECT_EQ(alice.drawing->lastError().value(), "Drawing update failed: too many pending reliable updates");

  runAll();
  ASSERT_EQ(alice.drawing->strokes().value().size(), 64u);
  EXPECT_EQ(alice.drawing->strokes().value().front().id, "s0");
  EXPECT_EQ(alice.drawing->strokes().value().back().id, "s63");
  // Counts bob's recorded messages rather than his strokes, since his service may drop strokes of
  // one author that arrive less than 25 ms apart.
  EXPECT_EQ(bob.recorder->messages.size(), 64u);
}

TEST_F(DrawingSyncServiceTest, AnUndoQueuedBehindItsStrokeRemovesThatVeryStroke) {
  alice.drawing->commitStroke(penStroke("first"));
  executor.runUntilIdle();
  // Keeps "second" in flight while the undo is queued. Had the undo picked its target at the time
  // of the call, it would have taken "first", the only stroke in the list then.
  service->delayNextPublishes(kRoom, "alice", 1, 100ms);
  alice.drawing->commitStroke(penStroke("second"));
  alice.drawing->undoLastStroke();
  // Neither the stroke nor the undo shows locally before its message has gone out.
  EXPECT_EQ(idsOf(alice.drawing->strokes().value()), (std::vector<std::string>{"alice/first"}));
  runAll();
  for (const auto* each : {&alice, &bob, &owner}) {
    EXPECT_EQ(idsOf(each->drawing->strokes().value()), (std::vector<std::string>{"alice/first"}));
  }
  ASSERT_EQ(bob.recorder->messages.size(), 3u);
  // The undo names its target, chosen once "second" was in the list. Receivers therefore remove
  // that stroke and need not work out which one was last.
  EXPECT_EQ(bob.recorder->messages[2].body,
            (Json{{"version", 1}, {"type", "undo"}, {"participantId", "alice"}, {"targetStrokeId", "second"}}));

  // Nothing left of one's own: the undo completes without a message.
  alice.drawing->undoLastStroke();
  alice.drawing->undoLastStroke();
  runAll();
  EXPECT_TRUE(alice.drawing->strokes().value().empty());
  // The fourth message is the undo of "first". The second call found no stroke of alice's left and
  // sent nothing.
  EXPECT_EQ(bob.recorder->messages.size(), 4u);
}

TEST_F(DrawingSyncServiceTest, AStrokeAlreadyPresentIsNotAddedTwice) {
  alice.drawing->commitStroke(penStroke("same"));
  executor.runUntilIdle();
  // Moves past bob's 25 ms gate, so it is the repeated author and id, not the gate, that keeps the
  // second copy out of his list.
  step(100ms);
  alice.drawing->commitStroke(penStroke("same"));
  executor.runUntilIdle();
  EXPECT_EQ(idsOf(alice.drawing->strokes().value()), (std::vector<std::string>{"alice/same"}));
  EXPECT_EQ(idsOf(bob.drawing->strokes().value()), (std::vector<std::string>{"alice/same"}));
}

TEST_F(DrawingSyncServiceTest, APublicationOfAPassedSyncAttemptIsDroppedUnsent) {
  // Keeps s1 in flight, so the sync request behind it is still unsent when the attempt ends.
  service->delayNextPublishes(kRoom, "alice", 1, 100ms);
  alice.drawing->commitStroke(penStroke("s1"));
  bool begun = false;
  bool completed = false;
  const auto request = encodeDrawingSyncRequestEvent("6f9619ff-8b86-4011-b42d-00c04fc964ff");
  ASSERT_TRUE(request);
  auto publication = publicationOf({ReliableDrawingPayload::Encoded{*request}}, {ReliableDrawingCommit::None{}},
                                   [&](bool) { completed = true; });
  publication.destinationIdentity = "owner";
  // Ties the request to the current sync attempt. Once the attempt number has moved on, the queue
  // must not send it.
  publication.requiredSyncAttemptGeneration = alice.drawing->syncAttemptGeneration();
  publication.didBegin = [&] { begun = true; };
  alice.drawing->enqueueReliablePublication(std::move(publication));
  EXPECT_EQ(alice.drawing->pendingReliablePublications(), 2u);
  // Ending the attempt takes the waiting request out of the queue at once, from 2 to 1, and leaves
  // s1 alone because it is tied to no attempt.
  alice.drawing->suppressHistorySync();
  EXPECT_EQ(alice.drawing->pendingReliablePublications(), 1u);
  runAll();
  EXPECT_EQ(owner.recorder->types(), (std::vector<std::string>{"stroke"}));
  // Neither callback runs, not even the completion with false. Code that queues such a publication
  // must not wait for one of them to learn that it was dropped.
  EXPECT_FALSE(begun);
  EXPECT_FALSE(completed);
}

TEST_F(DrawingSyncServiceTest, RefusedSendsShowTheRoomsTextAndWithoutARoomSayNoActiveRoom) {
  const std::string prefix = "Drawing update failed: ";
  std::optional<bool> outcome;
  // Two failures are set up: the queued publication uses the first, the progress message the
  // second.
  service->failNextPublishes(kRoom, "alice", 2);
  alice.drawing->enqueueReliablePublication(publicationOf({ReliableDrawingPayload::Encoded{{'{', '}'}}},
                                                          {ReliableDrawingCommit::Clear{}},
                                                          [&](bool delivered) { outcome = delivered; }));
  executor.runUntilIdle();
  EXPECT_EQ(outcome, false);
  EXPECT_EQ(alice.drawing->lastError().value(), prefix + "the service did not take the data message");

  alice.drawing->sendDrawProgress(penStroke("live"));
  EXPECT_EQ(alice.drawing->lastError().value(), std::nullopt);  // a lossy send starts afresh
  executor.runUntilIdle();
  EXPECT_EQ(alice.drawing->lastError().value(), prefix + "the service did not take the data message");

  // The queue goes on after a failure.
  alice.drawing->commitStroke(penStroke("after"));
  executor.runUntilIdle();
  EXPECT_EQ(idsOf(bob.drawing->strokes().value()), (std::vector<std::string>{"alice/after"}));

  // This service was never attached. The refusal comes inside the call, so the outcome is checked
  // without running the executor.
  auto detached = DrawingSyncService::create(executor, roomyAdmission());
  outcome.reset();
  detached->enqueueReliablePublication(publicationOf({ReliableDrawingPayload::Encoded{{'{', '}'}}},
                                                     {ReliableDrawingCommit::Clear{}},
                                                     [&](bool delivered) { outcome = delivered; }));
  EXPECT_EQ(outcome, false);
  EXPECT_EQ(detached->lastError().value(), "Drawing update failed: no active room");
}

// ---- Inbound events ---------------------------------------------------------------

TEST_F(DrawingSyncServiceTest, StrokesOfOneAuthorPassTheirGateOnlyTwentyFiveMillisecondsApart) {
  struct Case {
    platform::Duration gap;
    std::vector<std::string> kept;
  };
  // At 10 ms apart x2 falls inside the 25 ms gate and is lost for good; at 30 ms both are kept.
  const std::vector<Case> cases{{10ms, {"bob/x1"}}, {30ms, {"bob/x1", "bob/x2"}}};
  for (const auto& c : cases) {
    // Empties the drawing, or the x1 of the second case would count as a stroke already present.
    // The 1 s step after it takes the gate out of play between the cases.
    alice.drawing->attach(alice.room);
    step(1s);
    publishStroke(bob, penStroke("x1"), "stroke");
    step(c.gap);
    publishStroke(bob, penStroke("x2"), "stroke");
    EXPECT_EQ(idsOf(alice.drawing->strokes().value()), c.kept);
  }
}

TEST_F(DrawingSyncServiceTest, The501stStrokePushesTheOldestOut) {
  for (int index = 0; index < 501; ++index) {
    // Publishing 30 ms apart keeps each stroke outside the 25 ms gate. 501 strokes, k0 to k500,
    // meet a limit of 500, so exactly k0 is pushed out.
    publishStroke(bob, penStroke("k" + std::to_string(index), 2), "stroke");
    step(30ms);
  }
  const auto& strokes = alice.drawing->strokes().value();
  ASSERT_EQ(strokes.size(), 500u);
  EXPECT_EQ(strokes.front().id, "k1");
  EXPECT_EQ(strokes.back().id, "k500");
}

TEST_F(DrawingSyncServiceTest, TheSixtyFifthAuthorIsNotShownWhileSixtyFourDraw) {
  std::vector<Player> others;
  // These players have only a room: no service, admission or attached recorder. They send raw
  // messages, and alice's service is the one under test.
  for (int index = 0; index < 65; ++index) {
    Player other;
    other.room = join("artist-" + std::to_string(index));
    others.push_back(other);
  }
  // artist-0 to artist-63 fill the 64 places, so artist-64 finds none. No virtual time is added
  // between them, so no stroke expires to make room.
  for (auto& other : others) publishStroke(other, penStroke("p"), "draw-progress");
  const auto& drawing = alice.drawing->inProgressStrokes().value();
  EXPECT_EQ(drawing.size(), 64u);
  EXPECT_FALSE(drawing.contains("artist-64"));

  // The 64 go on; the 65th shows once one of them has committed.
  auto moved = penStroke("p", 6);
  step(50ms);
  publishStroke(others[3], moved, "draw-progress");
  // An author already shown is updated even while the table is full; the limit applies to new
  // authors alone.
  EXPECT_EQ(alice.drawing->inProgressStrokes().value().at("artist-3").points.size(), 6u);
  publishStroke(others[3], moved, "stroke");
  step(50ms);
  // Only 100 ms have passed, far less than a pen's 5 s, so the free place comes from artist-3's
  // commit and not from an expiry.
  publishStroke(others[64], penStroke("p"), "draw-progress");
  EXPECT_TRUE(alice.drawing->inProgressStrokes().value().contains("artist-64"));
  EXPECT_FALSE(alice.drawing->inProgressStrokes().value().contains("artist-3"));
}

TEST_F(DrawingSyncServiceTest, InProgressStrokesExpireAfterTheirToolsTimeRestartedByNewProgress) {
  struct Case {
    DrawingTool tool;
    platform::Duration lifetime;
  };
  for (const auto& c :
       {Case{DrawingTool::laser, 1250ms}, Case{DrawingTool::pointer, 1250ms}, Case{DrawingTool::pen, 5s}}) {
    publishStroke(bob, penStroke("m", 4, c.tool), "draw-progress");
    // For the laser: new progress at 1150 ms, still there 1240 ms after that, gone at 1260 ms.
    // Without the restart it would have ended at 1250 ms after the first message, long before the
    // check at 2390 ms.
    step(c.lifetime - 100ms);
    publishStroke(bob, penStroke("m", 5, c.tool), "draw-progress");
    EXPECT_EQ(alice.drawing->progressReceivedAt().count("bob"), 1u);
    step(c.lifetime - 10ms);
    EXPECT_TRUE(alice.drawing->inProgressStrokes().value().contains("bob")) << rawValue(c.tool);
    step(20ms);
    EXPECT_FALSE(alice.drawing->inProgressStrokes().value().contains("bob")) << rawValue(c.tool);
    // The time of receipt must go together with the stroke, so no entry is left for an author who
    // is no longer shown.
    EXPECT_TRUE(alice.drawing->progressReceivedAt().empty());
  }
}

TEST_F(DrawingSyncServiceTest, AnOldExpiryNeverRemovesANewerStrokeOfTheSameAuthor) {
  publishStroke(bob, penStroke("old", 4, DrawingTool::laser), "draw-progress");
  step(1s);
  // The pen stroke arrives at 1 s and replaces the laser, whose expiry is still due at 1.25 s.
  // When that fires it has to notice that the stroke it was set for is gone.
  publishStroke(bob, penStroke("new", 4, DrawingTool::pen), "draw-progress");
  step(1s);  // past the laser's 1.25 s
  ASSERT_TRUE(alice.drawing->inProgressStrokes().value().contains("bob"));
  EXPECT_EQ(alice.drawing->inProgressStrokes().value().at("bob").id, "new");
  // Brings the time to 6.1 s, past the pen stroke's own end at 1 s + 5 s.
  step(4100ms);
  EXPECT_TRUE(alice.drawing->inProgressStrokes().value().empty());
}

TEST_F(DrawingSyncServiceTest, AnUndoRemovesOnlyTheSendersOwnStroke) {
  alice.drawing->commitStroke(penStroke("a1"));
  executor.runUntilIdle();
  publishStroke(bob, penStroke("b1"), "stroke");
  // The participantId in the message is ignored and the sender counts as the author, so this looks
  // for bob/a1. No such stroke exists and nothing is removed.
  publish(bob, {{"version", 1}, {"type", "undo"}, {"participantId", "alice"}, {"targetStrokeId", "a1"}});
  EXPECT_EQ(idsOf(owner.drawing->strokes().value()), (std::vector<std::string>{"alice/a1", "bob/b1"}));
  step(600ms);
  publish(bob, {{"version", 1}, {"type", "undo"}, {"participantId", "bob"}, {"targetStrokeId", "b1"}});
  EXPECT_EQ(idsOf(owner.drawing->strokes().value()), (std::vector<std::string>{"alice/a1"}));
  EXPECT_EQ(idsOf(alice.drawing->strokes().value()), (std::vector<std::string>{"alice/a1"}));
}

TEST_F(DrawingSyncServiceTest, AClearFromAnyoneButAModeratorTheServiceNamedChangesNothing) {
  platform::room::ParticipantPermissions selfEditing;
  // A participant who may edit their own metadata could have written the owner role themselves, so
  // it is not taken as the service's word.
  selfEditing.canUpdateMetadata = true;
  auto selfDeclared = player("mallory", {{"qel.role", "owner"}}, selfEditing);
  publishStroke(bob, penStroke("b1"), "stroke");
  // bob has no role and mallory has one that does not count; both clears must leave b1 in place.
  for (const auto* sender : {&bob, &selfDeclared}) {
    publish(*sender, {{"version", 1}, {"type", "clear"}});
    EXPECT_EQ(idsOf(alice.drawing->strokes().value()), (std::vector<std::string>{"bob/b1"}));
  }
  publish(owner, {{"version", 1}, {"type", "clear"}});
  EXPECT_TRUE(alice.drawing->strokes().value().empty());
  executor.runUntilIdle();
  // TearDown checks only alice, bob and owner, so mallory's leases are checked here.
  EXPECT_EQ(selfDeclared.admission->inFlight(), 0);
}

TEST_F(DrawingSyncServiceTest, AMessageAdmittedBeforeAReattachIsDroppedWhenHandled) {
  const auto bobAsSeenByAlice = alice.room->remoteParticipant("bob");
  ASSERT_TRUE(bobAsSeenByAlice);
  const auto packet = encodeDrawingStrokeEvent(penStroke("b1"), "stroke", 15360, true);
  ASSERT_TRUE(packet);
  // Calls the delegate method directly to stop between its two halves: the packet is admitted and
  // takes a lease at once, while the handling waits for the executor.
  alice.drawing->roomDidReceiveData(*alice.room, bobAsSeenByAlice, *packet, kDrawingTopic);
  EXPECT_EQ(alice.admission->inFlight(), 1);
  // Attaching again in that gap makes the admitted packet belong to an earlier attachment. It must
  // not draw on the fresh canvas, yet its lease still has to be given back.
  alice.drawing->attach(alice.room);
  executor.runUntilIdle();
  EXPECT_TRUE(alice.drawing->strokes().value().empty());
  EXPECT_EQ(alice.admission->inFlight(), 0);

  // Wrong topic and no sender never reach the admission.
  alice.drawing->roomDidReceiveData(*alice.room, bobAsSeenByAlice, *packet, "editorial/chat");
  // Without a sender there is nobody to name as the author, so the packet is dropped before it
  // takes a lease.
  alice.drawing->roomDidReceiveData(*alice.room, nullptr, *packet, kDrawingTopic);
  EXPECT_EQ(alice.admission->inFlight(), 0);
  executor.runUntilIdle();
  EXPECT_TRUE(alice.drawing->strokes().value().empty());
}

TEST_F(DrawingSyncServiceTest, AnAuthorWhoLeavesTakesTheirInProgressStrokeAlong) {
  publishStroke(bob, penStroke("b-live"), "draw-progress");
  ASSERT_TRUE(alice.drawing->inProgressStrokes().value().contains("bob"));
  bob.drawing->detach();
  bob.room->disconnect([](auto) {});
  // No time is added, so the stroke goes because bob left and not because its 5 s ran out.
  executor.runUntilIdle();
  EXPECT_FALSE(alice.drawing->inProgressStrokes().value().contains("bob"));
  EXPECT_TRUE(alice.drawing->progressReceivedAt().empty());
}

}  // namespace drawing_sync_service_test
}  // namespace qel::conference
