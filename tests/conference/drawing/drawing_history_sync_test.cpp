// The drawing history on virtual time: a newcomer "n" with a drawing
// service attaches to a loopback room; the moderators and the other
// participants are plain rooms the test speaks for, so each row decides who
// answers what and when. Times are seconds after the newcomer's attach.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/conference_room_fixture.hpp"
#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using platform::room::Room;
using State = DrawingSyncService::HistorySyncState;

// The recorders drop packets on other topics, and the test publishes on this one when it speaks
// for a participant.
constexpr const char* kDrawingTopic = "editorial/drawing";

// Bursts and refills of a million keep admission limits out of these scenarios: 513 live strokes
// in a row must reach the drawing logic itself, not stop at a rate limit before it.
std::shared_ptr<EditorialInboundAdmission> roomyAdmission() {
  EditorialInboundAdmission::Configuration configuration;
  configuration.globalBurst = configuration.participantTopicBurst = configuration.drawingBurst = 1e6;
  configuration.globalRefillPerSecond = configuration.participantTopicRefillPerSecond =
      configuration.drawingRefillPerSecond = 1e6;
  return EditorialInboundAdmission::create(configuration);
}

// Strokes differ only in author and id, which is what idsOf compares; the rest is fixed filler
// that the encoders accept.
StrokeData strokeOf(const std::string& author, const std::string& id) {
  StrokeData stroke;
  stroke.id = id;
  stroke.authorId = author;
  stroke.color = StrokeColor{0, 0, 1, 1};
  stroke.width = 2;
  stroke.tool = DrawingTool::pen;
  stroke.timestampMilliseconds = 7;
  stroke.points = {{0.1f, 0.2f, 1}, {0.4f, 0.5f, 1}};
  return stroke;
}

// Joins author and id because two moderators both number their history from h0: "a/h0" and "b/h0"
// show whose answer was taken. The order is kept, so comparing lists also checks the order of the
// strokes.
std::vector<std::string> idsOf(const std::vector<StrokeData>& strokes) {
  std::vector<std::string> ids;
  for (const auto& stroke : strokes) ids.push_back(stroke.authorId + "/" + stroke.id);
  return ids;
}

// Every drawing message a plain room receives, with the virtual time.
struct TimedRecorder final : platform::room::RoomDelegate {
  // The sender is empty when the room names no participant, so such a packet never counts as
  // coming from "n".
  struct Message {
    std::string sender;
    Json body;
    double at;
  };
  // The clock is passed in as a function and read on each packet, because the fixture's zero moves
  // when the newcomer attaches.
  explicit TimedRecorder(std::function<double()> now) : now(std::move(now)) {}
  void roomDidReceiveData(Room&, const std::shared_ptr<platform::room::RemoteParticipant>& from,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    // Other topics are dropped before parsing, since Json::parse throws on a payload that is not
    // JSON.
    if (topic != kDrawingTopic) return;
    messages.push_back({from ? from->identity().value_or("") : "", Json::parse(payload.begin(), payload.end()), now()});
  }
  std::function<double()> now;
  std::vector<Message> messages;
};

// One sync-request as the moderator `moderator` received it. The time is that of delivery, so a
// publish held back by the room shows later than the moment the newcomer began to send it.
struct Request {
  std::string moderator;
  double at;
  friend bool operator==(const Request&, const Request&) = default;
};

void PrintTo(const Request& request, std::ostream* out) { *out << request.moderator << "@" << request.at; }

// What a row does at a moment.
struct Action {
  // The meaning of `who`, `count` and `id` depends on the kind; perform() reads only those its
  // case needs, and rows leave the others at their defaults.
  enum class Kind {
    answerCurrent,  // `who` answers its latest request with `count` strokes
    answerLegacy,   // … without request id
    answerWrongId,  // … with another id
    connect,        // `who` joins with `role` (moderator roles set by the service)
    connectSelfDeclared,
    leave,
    localProgress,
    liveStroke,  // participant "p" commits stroke `id`
    liveUndo,    // "p" undoes its stroke `id`
    liveProgress,
    liveStrokes,  // "p" commits `count` strokes, 30 ms apart
    failNextPublish,
    delayNextPublish,  // the newcomer's next publish takes `count` seconds
    stepWall,          // the wall clock jumps by `count` hours
  };
  // Actions must stand in rising order of time, as the clock cannot run back; two with the same
  // time run one after the other without a step between them.
  double at;
  Kind kind;
  std::string who = {};
  int count = 0;
  std::string id = {};
};

// One scenario: the moderators present, what happens, and the state expected at `runUntil`.
// `requests` covers every recorder and is listed by time, so an unexpected request to anyone fails
// the row too.
struct Row {
  std::string name;
  std::vector<std::string> moderators;  // present before the attach, role "admin"
  std::vector<Action> actions;
  double runUntil;
  std::vector<Request> requests;
  State state;
  std::vector<std::string> strokes;
};

using K = Action::Kind;

// Plays a row against one real drawing service, the newcomer's. The other identities are rooms
// with a recorder and no service, so nothing answers unless an action does.
class DrawingHistorySyncTest : public ConferenceRoomTest {
 protected:
  // Reads the monotonic clock, so the rows that step the wall clock keep their time scale.
  double now() const {
    return std::chrono::duration<double>(executor.clocks().monotonicNow().time_since_epoch()).count() - start;
  }

  // Joins a participant and files its room and recorder under the identity. Joining the same
  // identity twice would replace the recorder and lose the requests it had heard.
  std::shared_ptr<Room> plain(const std::string& identity, platform::room::ParticipantAttributes attributes = {},
                              bool canUpdateMetadata = false) {
    platform::room::ParticipantPermissions permissions;
    permissions.canUpdateMetadata = canUpdateMetadata;
    // Listening from the start: the newcomer may ask a moderator as it joins.
    auto recorder = std::make_shared<TimedRecorder>([this] { return now(); });
    auto room = join(identity, std::nullopt, std::move(attributes), permissions, recorder);
    rooms[identity] = room;
    recorders[identity] = recorder;
    return room;
  }

  // Joins first and sets the zero afterwards, so time spent connecting does not count and the
  // first request falls at 0.
  void attachNewcomer() {
    newcomerRoom = join("n");
    drawing = DrawingSyncService::create(executor, roomyAdmission());
    // now() subtracts `start`, so it must be zero before the new start is read.
    start = 0;
    start = now();
    drawing->attach(newcomerRoom);
    executor.runUntilIdle();
  }

  // Publishes as the participant `from`, who must have joined through plain(), or at() throws.
  // Live events name no destination and reach the newcomer that way; answers are addressed to "n"
  // alone.
  void send(const std::string& from, const Json& body, std::vector<std::string> to = {}) {
    const auto text = body.dump();
    rooms.at(from)->localParticipant()->publishData(
        std::vector<std::uint8_t>(text.begin(), text.end()),
        {.topic = kDrawingTopic, .reliable = true, .destinationIdentities = std::move(to)}, [](auto) {});
    executor.runUntilIdle();
  }

  // Searches backwards, so a moderator asked several times answers its newest request. The result
  // is nullopt when it was never asked, and an empty string when the request carried no id.
  std::optional<std::string> latestRequestId(const std::string& moderator) const {
    const auto& messages = recorders.at(moderator)->messages;
    for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
      if (message->sender == "n" && message->body.value("type", "") == "sync-request") {
        return message->body.value("requestId", "");
      }
    }
    return std::nullopt;
  }

  // Builds the history "h0", "h1" and so on under the moderator's own name. A count of 0 gives a
  // valid empty answer, which the newcomer treats differently from silence.
  void answer(const std::string& from, int count, std::optional<std::string> requestId) {
    std::vector<StrokeData> strokes;
    for (int index = 0; index < count; ++index) strokes.push_back(strokeOf(from, "h" + std::to_string(index)));
    // The view points into `requestId`, which lives until the function returns and so outlasts the
    // encoding.
    std::optional<std::string_view> id;
    if (requestId) id = *requestId;
    const auto packet = encodeDrawingSyncEvent(strokes, id);
    ASSERT_TRUE(packet);
    send(from, Json::parse(packet->begin(), packet->end()), {"n"});
  }

  // Carries out one action at the current time and lets the loop settle, so its effects are
  // complete before the next action or the final checks.
  void perform(const Action& action) {
    switch (action.kind) {
      // For a moderator whose window has closed this still sends the right id: the answer of "a"
      // at 6 to its request of 0 is refused for being late, not for its id.
      case K::answerCurrent: answer(action.who, action.count, latestRequestId(action.who)); break;
      case K::answerLegacy: answer(action.who, action.count, std::nullopt); break;
      case K::answerWrongId: answer(action.who, action.count, "0f0e0d0c-0b0a-4908-8706-050403020100"); break;
      case K::connect: plain(action.who, {{"qel.role", "admin"}}); break;
      case K::connectSelfDeclared: plain(action.who, {{"qel.role", "owner"}}, true); break;
      // The recorder stays in the map after the room is gone, so requests heard before leaving
      // still count in the row.
      case K::leave: service->removeClient(kRoom, action.who); break;
      // Progress of the newcomer's own stroke, not a commit: the row using it expects the campaign
      // to end with no stroke in the drawing.
      case K::localProgress: drawing->sendDrawProgress(strokeOf("n", "mine")); break;
      case K::liveStroke:
      case K::liveProgress: {
        const auto type = action.kind == K::liveStroke ? kDrawingStrokeEventType : kDrawingProgressEventType;
        // Both kinds send the same stroke and differ only in the event type, so a row can tell a
        // committed stroke, which is kept, from progress, which is not.
        const auto packet = encodeDrawingStrokeEvent(strokeOf("p", action.id), type, 1200, true);
        ASSERT_TRUE(packet);
        send("p", Json::parse(packet->begin(), packet->end()));
        break;
      }
      case K::liveUndo: {
        // Without `id`: the undo of peers from before target ids.
        Json undo{{"version", 1}, {"type", "undo"}, {"participantId", "p"}};
        if (!action.id.empty()) undo["targetStrokeId"] = action.id;
        send("p", undo);
        break;
      }
      // The pause keeps each stroke clear of the receiver's 25 ms stroke gate. 513 strokes take
      // 513 × 0.03 = 15.39 s, so a row starting them at 40 is at 55.39 when they end.
      case K::liveStrokes:
        for (int index = 0; index < action.count; ++index) {
          perform({0, K::liveStroke, "", 0, "s" + std::to_string(index)});
          step(30ms);
        }
        break;
      // Hits whatever the newcomer publishes next. Set at 1, after the request to "a" went out at
      // 0, it strikes the request to "b" at 5.25.
      case K::failNextPublish: service->failNextPublishes(kRoom, "n", 1); break;
      case K::delayNextPublish: service->delayNextPublishes(kRoom, "n", 1, std::chrono::seconds(action.count)); break;
      case K::stepWall: executor.manualClocks().stepWall(std::chrono::hours(action.count)); break;
    }
    executor.runUntilIdle();
  }

  // Timers that fire during the advance may queue more work, so the loop is run until idle before
  // anyone looks at the result.
  void step(platform::Duration delta) {
    executor.advance(delta);
    executor.runUntilIdle();
  }

  // Does nothing when the moment has already passed, as for the second of two actions at 6 or
  // after a long burst of strokes.
  void runTo(double at) {
    const double remaining = at - now();
    if (remaining > 0) step(platform::durationFromSeconds(remaining));
  }

  // The moderators join before the newcomer, so they are candidates from its first request. "p"
  // joins without a role and is the source of the live events.
  void run(const Row& row) {
    SCOPED_TRACE(row.name);
    plain("p");
    for (const auto& moderator : row.moderators) plain(moderator, {{"qel.role", "admin"}});
    attachNewcomer();
    for (const auto& action : row.actions) {
      runTo(action.at);
      perform(action);
    }
    runTo(row.runUntil);

    // Collected from every recorder, "p" included, so a request sent to someone without a
    // moderator's role would show up as a surplus entry.
    std::vector<Request> requests;
    for (const auto& [identity, recorder] : recorders) {
      for (const auto& message : recorder->messages) {
        if (message.sender == "n" && message.body.value("type", "") == "sync-request") {
          // Rounding to hundredths removes the noise of floating-point subtraction, so the times
          // can be compared with == to literals such as 5.25.
          requests.push_back({identity, std::round(message.at * 100) / 100});
        }
      }
    }
    // The map yields requests grouped by recipient; sorting by time restores the order of asking.
    // The sort is not stable, so a row must not expect two requests at the same instant.
    std::ranges::sort(requests, {}, &Request::at);
    EXPECT_EQ(requests, row.requests);
    EXPECT_EQ(drawing->historySyncState(), row.state);
    EXPECT_EQ(idsOf(drawing->strokes().value()), row.strokes);
  }

  // Members are released in reverse order: the drawing service before the newcomer's room, and
  // both before the executor and the loopback service held by the base class.
  std::map<std::string, std::shared_ptr<Room>> rooms;
  std::map<std::string, std::shared_ptr<TimedRecorder>> recorders;
  std::shared_ptr<Room> newcomerRoom;
  std::shared_ptr<DrawingSyncService> drawing;
  double start = 0;
};

std::vector<Request> silentPass(double a, double b, double c) { return {{"a", a}, {"b", b}, {"c", c}}; }

// Within a pass "c" is asked at 10.75 and its window closes at 15.75; the next pass starts 5 s
// later, at 20.75. The last request goes out at 62.25 + 10.75 = 73 and expires at 78, so the
// test's end at 90 leaves room for a wrongful fifth pass to show.
std::vector<Request> fourSilentPasses() {
  std::vector<Request> all;
  for (const double pass : {0.0, 20.75, 41.5, 62.25}) {
    for (const auto& request : silentPass(pass, pass + 5.25, pass + 10.75)) all.push_back(request);
  }
  return all;
}

// One moderator "a", silent: asked at 0, 10, 20 and 30; exhausted at 35.
const std::vector<Request> kSilentA{{"a", 0}, {"a", 10}, {"a", 20}, {"a", 30}};

TEST_F(DrawingHistorySyncTest, SilentModeratorsAreAskedInTurnForFourPassesThenTheCampaignIsExhausted) {
  run({"silent", {"a", "b", "c"}, {}, 90, fourSilentPasses(), State::exhausted, {}});
}

// Gives the fixture a Row parameter, so each scenario runs as a test of its own with a fresh room,
// executor and newcomer.
class DrawingHistorySyncRows : public DrawingHistorySyncTest, public ::testing::WithParamInterface<Row> {};

TEST_P(DrawingHistorySyncRows, Run) { run(GetParam()); }

// The ids that answer() generates for `who`, in the order it sends them.
std::vector<std::string> answerIds(const std::string& who, int count) {
  std::vector<std::string> ids;
  for (int index = 0; index < count; ++index) ids.push_back(who + "/h" + std::to_string(index));
  return ids;
}

// The live strokes the drawing keeps of `count` received: the newest 500.
std::vector<std::string> newestLiveStrokes(int count) {
  // For 513 strokes the list starts at s13 and ends at s512; below 500 the lower bound stays at 0
  // and all are listed.
  std::vector<std::string> ids;
  for (int index = std::max(0, count - 500); index < count; ++index) ids.push_back("p/s" + std::to_string(index));
  return ids;
}

// Takes `left` by value, so the shared kSilentA is copied and not changed.
template <class T>
std::vector<T> concat(std::vector<T> left, const std::vector<T>& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// A request has a 5 s window. Inside a pass the pause before the next moderator doubles, 0.25,
// 0.5, then 1 s, which puts a, b, c and d at 0, 5.25, 10.75 and 16.75. An empty answer, a
// departure or a refused delivery ends the request early but keeps the pause: 1 + 0.25 = 1.25, and
// 5.25 + 0.5 = 5.75. An undo without target repeats the request with no pause. After exhaustion, a
// moderator who connects starts a new campaign.
const std::vector<Row> kRows{
    {"an answer without id is taken for the first request of a fresh campaign",
     {"a", "b"},
     {{1, K::answerLegacy, "a", 3}},
     30,
     {{"a", 0}},
     State::suppressed,
     answerIds("a", 3)},
    {"an answer with the request id is taken",
     {"a"},
     {{4.9, K::answerCurrent, "a", 2}},
     30,
     {{"a", 0}},
     State::suppressed,
     answerIds("a", 2)},
    {"B answering while A is asked, A after its window: ignored; B asked next and answering: taken",
     {"a", "b"},
     {{1, K::answerLegacy, "b", 1}, {6, K::answerCurrent, "a", 1}, {6, K::answerCurrent, "b", 2}},
     30,
     {{"a", 0}, {"b", 5.25}},
     State::suppressed,
     answerIds("b", 2)},
    {"an answer without id to a later request and one with a wrong id are ignored",
     {"a", "b"},
     {{1, K::answerWrongId, "a", 1}, {6, K::answerLegacy, "b", 1}},
     8,
     {{"a", 0}, {"b", 5.25}},
     State::awaitingAnswer,
     {}},
    {"an empty answer asks the next moderator at once after the backoff",
     {"a", "b"},
     {{1, K::answerCurrent, "a", 0}},
     3,
     {{"a", 0}, {"b", 1.25}},
     State::awaitingAnswer,
     {}},
    {"a second answer is ignored",
     {"a"},
     {{1, K::answerCurrent, "a", 1}, {2, K::answerLegacy, "a", 3}},
     5,
     {{"a", 0}},
     State::suppressed,
     answerIds("a", 1)},
    {"an undo without target during the first request asks the same moderator again, without legacy answers",
     {"a"},
     {{1, K::liveUndo}, {2, K::answerLegacy, "a", 1}},
     3,
     {{"a", 0}, {"a", 1}},
     State::awaitingAnswer,
     {}},
    {"an undo without target later suppresses",
     {"a", "b"},
     {{6, K::liveUndo}},
     30,
     {{"a", 0}, {"b", 5.25}},
     State::suppressed,
     {}},
    {"one local progress call ends the campaign",
     {"a", "b"},
     {{1, K::localProgress}},
     60,
     {{"a", 0}},
     State::suppressed,
     {}},
    {"a live stroke during the first request ends the campaign",
     {"a", "b"},
     {{1, K::liveStroke, "", 0, "s1"}},
     60,
     {{"a", 0}},
     State::suppressed,
     {"p/s1"}},
    {"progress received while exhausted suppresses",
     {"a"},
     {{40, K::liveStroke, "", 0, "s1"}, {41, K::liveProgress, "", 0, "s2"}},
     60,
     kSilentA,
     State::suppressed,
     {"p/s1"}},
    {"changes recorded after exhaustion are replayed on a later moderator's answer",
     {"a"},
     {{36, K::leave, "a"},
      {40, K::liveStroke, "", 0, "s1"},
      {41, K::liveStroke, "", 0, "s2"},
      {42, K::liveUndo, "", 0, "s1"},
      {50, K::connect, "d"},
      {51, K::answerCurrent, "d", 2}},
     60,
     concat<Request>(kSilentA, {{"d", 50}}),
     State::suppressed,
     concat<std::string>(answerIds("d", 2), {"p/s2"})},
    {"the 513th recorded change gives the record up",
     {"a"},
     {{40, K::liveStrokes, "", 513}},
     70,
     kSilentA,
     State::suppressed,
     newestLiveStrokes(513)},
    {"a moderator connecting mid-campaign is asked in turn",
     {"a"},
     {{1, K::connect, "b"}},
     7,
     {{"a", 0}, {"b", 5.25}},
     State::awaitingAnswer,
     {}},
    {"a fifth moderator is not added",
     {"a", "b", "c", "d"},
     {{1, K::connect, "e"}},
     20,
     {{"a", 0}, {"b", 5.25}, {"c", 10.75}, {"d", 16.75}},
     State::awaitingAnswer,
     {}},
    {"the moderator asked leaves: the next is asked",
     {"a", "b"},
     {{1, K::leave, "a"}},
     3,
     {{"a", 0}, {"b", 1.25}},
     State::awaitingAnswer,
     {}},
    {"a delivery the room refuses: the next is asked",
     {"a", "b", "c"},
     {{1, K::failNextPublish}},
     8,
     {{"a", 0}, {"c", 5.75}},
     State::awaitingAnswer,
     {}},
    // The window opens when the request begins to be sent (5.25), not when
    // the room delivers it: a slow room shortens the moderator's time.
    {"a request delivered late is answered within its window",
     {"a", "b"},
     {{1, K::delayNextPublish, "", 3}, {9, K::answerCurrent, "b", 1}},
     12,
     {{"a", 0}, {"b", 8.25}},
     State::suppressed,
     answerIds("b", 1)},
    {"a request delivered late and answered after its window",
     {"a", "b"},
     {{1, K::delayNextPublish, "", 3}, {10.5, K::answerCurrent, "b", 1}},
     12,
     {{"a", 0}, {"b", 8.25}},
     State::waitingForNextPass,
     {}},
    {"a self-declared owner is never asked and its answer is ignored",
     {"a"},
     {{0.5, K::connectSelfDeclared, "x"}, {1, K::answerLegacy, "x", 2}},
     40,
     kSilentA,
     State::exhausted,
     {}},
    {"a wall-clock step forward leaves the window open",
     {"a"},
     {{1, K::stepWall, "", 1}, {4, K::answerCurrent, "a", 1}},
     10,
     {{"a", 0}},
     State::suppressed,
     answerIds("a", 1)},
    {"a wall-clock step back does not block the next campaign",
     {"a"},
     {{36, K::stepWall, "", -1}, {50, K::connect, "d"}},
     52,
     concat<Request>(kSilentA, {{"a", 50}}),
     State::awaitingAnswer,
     {}},
};

// Test names may hold only letters, digits and underscores, so the index serves as name; the row's
// sentence appears through SCOPED_TRACE when a check fails.
INSTANTIATE_TEST_SUITE_P(Scenarios, DrawingHistorySyncRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return "row" + std::to_string(info.index); });

}  // namespace
}  // namespace qel::conference

namespace qel::conference {
namespace {

// ---- Answering ------------------------------------------------------------------

class DrawingHistoryAnswerTest : public DrawingHistorySyncTest {
 protected:
  // Here the identity has both a drawing service and a recorder on one room, so it can answer by
  // itself. The caller keeps the returned pointer for the length of the test.
  std::shared_ptr<DrawingSyncService> serviceFor(const std::string& identity,
                                                 platform::room::ParticipantAttributes role) {
    auto room = plain(identity, std::move(role));
    auto made = DrawingSyncService::create(executor, roomyAdmission());
    made->attach(room);
    executor.runUntilIdle();
    return made;
  }

  // Without an id the key is left out altogether, not sent as null or as an empty string.
  static Json request(std::optional<std::string> id) {
    Json body{{"version", 1}, {"type", "sync-request"}};
    if (id) body["requestId"] = *id;
    return body;
  }

  // Keeps only history answers from `from`, in the order of arrival, so answers of other services
  // to the same requester stay apart.
  std::vector<Json> answersTo(const std::string& requester, const std::string& from) const {
    std::vector<Json> answers;
    for (const auto& message : recorders.at(requester)->messages) {
      if (message.sender == from && message.body.value("type", "") == "sync") answers.push_back(message.body);
    }
    return answers;
  }
};

// Shows three limits at once: one answer without id, one answer per id, and four answers per
// requester in ten seconds. The moderator has drawn nothing, so these are empty histories, which
// are sent all the same.
TEST_F(DrawingHistoryAnswerTest, AModeratorAnswersFourRequestsPerRequesterInTenSecondsOneWithoutIdAndAParticipantNone) {
  const auto moderator = serviceFor("m", {{"qel.role", "admin"}});
  const auto participant = serviceFor("q", {});
  plain("r");
  // The second request without id and the repeat of id 2 get no answer and use up none of the
  // four. The answers go to the first without id and to 1, 2 and 3; id 4 would be the fifth.
  const std::vector<std::optional<std::string>> ids{std::nullopt,
                                                    std::nullopt,
                                                    "00000000-0000-4000-8000-000000000001",
                                                    "00000000-0000-4000-8000-000000000002",
                                                    "00000000-0000-4000-8000-000000000002",
                                                    "00000000-0000-4000-8000-000000000003",
                                                    "00000000-0000-4000-8000-000000000004"};
  // Seven requests 100 ms apart take 0.7 s, well inside one window. Each goes to both services, so
  // the silence of "q" comes from its missing role and not from never being asked.
  for (const auto& id : ids) {
    send("r", request(id), {"m", "q"});
    step(100ms);
  }
  const auto answers = answersTo("r", "m");
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_FALSE(answers[0].contains("requestId"));
  EXPECT_EQ(answers[1]["requestId"], "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(answers[2]["requestId"], "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(answers[3]["requestId"], "00000000-0000-4000-8000-000000000003");
  EXPECT_TRUE(answersTo("r", "q").empty());

  // A new window for the requester.
  step(10s);
  send("r", request("00000000-0000-4000-8000-000000000005"), {"m"});
  EXPECT_EQ(answersTo("r", "m").size(), 5u);
}

// The history is built when its turn to be sent comes, not when the request arrives.
TEST_F(DrawingHistoryAnswerTest, TheAnswerHoldsTheStrokesOfTheMomentItIsSent) {
  const auto moderator = serviceFor("m", {{"qel.role", "owner"}});
  plain("r");
  // Must be set before the first commit, so that this stroke's publish is the one held for a
  // second.
  service->delayNextPublishes(kRoom, "m", 1, 1s);
  moderator->commitStroke(strokeOf("m", "first"));
  send("r", request("00000000-0000-4000-8000-00000000000a"), {"m"});
  moderator->commitStroke(strokeOf("m", "second"));
  // Two seconds cover the one-second delay and whatever was queued behind it.
  step(2s);
  const auto answers = answersTo("r", "m");
  ASSERT_EQ(answers.size(), 1u);
  // Queued while the first stroke was still in the room's hands (the
  // drawing then empty), built once the room took it; the second stroke,
  // queued behind the answer, reaches the requester live.
  ASSERT_EQ(answers[0]["strokes"].size(), 1u);
  EXPECT_EQ(answers[0]["strokes"][0]["id"], "first");
}

}  // namespace
}  // namespace qel::conference
