// The session review transport against the local service, over loopback and
// real TLS: the exact requests the service receives, the status rules on
// its answers, replies cut at their caps, and the service's own review
// rules. Every answer it writes is read back by the player's parser.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/review/http_session_review_transport.hpp"
#include "conference/review/session_review_parser.hpp"
#include "conference/review/session_review_reply.hpp"
#include "conference/review/verified_session_review_image.hpp"
#include "../conference_room_fixture.hpp"
#include "platform/data/base64.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "review_still_fixtures.hpp"
#include "service/local_service.hpp"
#include "services/curl_http_transport.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using service::ServiceEndpoint;
using service::ServiceFault;
using Outcome = SessionReviewReplyOutcome::Kind;

// The service room takes this id in both suites here, and kPath spells the same id out literally
// instead of building it, so a change to one needs the same change in the other.
constexpr const char* kRoomID = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
constexpr const char* kPath = "/api/v1/public/session-review/0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
constexpr const char* kFrameID = "11111111-2222-4333-8444-555555555555";

std::vector<std::uint8_t> bytes(const Json& json) {
  const auto text = json.dump();
  return {text.begin(), text.end()};
}

// A complete reference for a hold. The media time travels as a string while the rate and the
// source size are numbers. The refused holds send it too, so their status comes from the role or
// the image, not from a missing reference.
Json reference() {
  return Json{{"streamId", "stream-1"},  {"streamStartTime", "2024-01-01T00:00:00Z"},
              {"sourceName", "Cam"},     {"mediaTimeUs", "1000"},
              {"rateNumerator", 25},     {"rateDenominator", 1},
              {"sourceWidth", 1920},     {"sourceHeight", 1080}};
}

// The claimed author is whatever the test wants to pretend. The default belongs to neither
// registered token, so a stroke that comes back under "owner-1" shows that the service put the
// author in itself.
Json stroke(std::string id, std::string claimedAuthor = "someone-else") {
  return Json{{"id", std::move(id)},
              {"tool", "pen"},
              {"color", "#FF0000"},
              {"width", 2.0},
              {"timestamp", 1700000000000},
              {"participantId", std::move(claimedAuthor)},
              {"points", Json::array({Json{{"x", 0.1}, {"y", 0.2}}, Json{{"x", 0.3}, {"y", 0.4}}})}};
}

// One service lives for the whole suite, because it is started once and held in a static pointer.
// The loop, the transport and the snapshot are new for each test, and SetUp wipes the shared state
// that would otherwise leak from one test into the next.
class SessionReviewServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service::LocalServiceOptions options;
    service::ServiceRoom room;
    room.key = "review";
    room.id = kRoomID;
    options.rooms.rooms = {room};
    // The notifier captures nothing, since the list and its mutex are static. The lock matters
    // because the service may call it from a thread other than the one running the test.
    options.reviewNotifier = [](const std::string& /*room*/, const std::string& topic, const std::string& payload) {
      const std::lock_guard lock(noticeMutex);
      notices.emplace_back(topic, payload);
    };
    auto started = service::LocalService::start(std::move(options));
    // A fatal assertion only returns from this function, so a failed start leaves localService
    // null. SetUp checks for that before it touches the pointer.
    ASSERT_TRUE(started) << started.error();
    // Ownership passes to the raw static pointer here, and TearDownTestSuite deletes it.
    localService = started->release();
    // Both participants share one room and differ in role. The tests rely on that split: the owner
    // may hold and clear, while the player may draw, undo its own strokes and write notes.
    const auto grant = [](std::string id, std::string role, std::string name) {
      return service::RoomGrant{.roomName = "review", .roomKey = "review", .participantID = std::move(id),
                                .role = std::move(role), .displayName = std::move(name)};
    };
    localService->registerRoomToken("token-owner", grant("owner-1", "owner", "Olive"));
    localService->registerRoomToken("token-viewer", grant("viewer-1", "player", "Vic"));
  }
  // Deleting a null pointer does nothing, so this also works when the service failed to start.
  static void TearDownTestSuite() {
    delete localService;
    localService = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(localService, nullptr);
    // Faults go first: one left unspent by an earlier test could otherwise answer the fetch below
    // in place of the new-session fault.
    localService->clearFaults();
    localService->clearRequests();
    // A fresh review for every test.
    localService->setFault(ServiceEndpoint::sessionReviewSnapshot, ServiceFault::withNewReviewSession().limitedTo(1));
    // This fetch spends the one-shot fault, so later snapshots in the test stay in the same
    // session. Its answer gives the session id and revision that the first command will carry.
    current = snapshotOf(run(transport.fetchSnapshot(localService->baseURL(), kRoomID, "PA_1", "token-owner")));
    // The setup fetch was recorded as well. Dropping it here, and the notices just below, lets a
    // test count only what it caused itself.
    localService->clearRequests();
    const std::lock_guard lock(noticeMutex);
    notices.clear();
  }

  // Blocks the test thread until the coroutine has finished on the loop. There are two layers of
  // result: value() unwraps the task's own, which is an error after a cancellation, and the
  // transport's result inside it is returned for the caller to check.
  SessionReviewTransportResult run(asio::awaitable<SessionReviewTransportResult> work) {
    auto task = platform::spawn(loop, std::move(work));
    task.join();
    return task.result().value();
  }

  // Failures are recorded without ending the test, because a function that returns a value cannot
  // use the fatal assertions. The caller then gets an empty snapshot, so one bad answer usually
  // shows up as several failed expectations; the first of them is the one to read.
  static SessionReviewSnapshot snapshotOf(const SessionReviewTransportResult& result) {
    EXPECT_TRUE(result);
    if (!result) return {};
    EXPECT_EQ(result->statusCode, 200) << std::string(result->data.begin(), result->data.end());
    auto parsed = SessionReviewParser::snapshot(result->data, kRoomID);
    EXPECT_TRUE(parsed) << std::string(result->data.begin(), result->data.end());
    return parsed.value_or(SessionReviewSnapshot{});
  }

  // A command with the common keys over the snapshot the test holds.
  SessionReviewTransportResult command(const std::string& name, Json fields, const std::string& token = "token-owner") {
    // The revision is filled in only when the test gave none. That is how a case sends a stale "0"
    // or repeats an older revision. Passing {} as the fields works too: a null JSON value contains
    // no key and becomes an object on the first assignment.
    if (!fields.contains("expectedRevision")) fields["expectedRevision"] = current.revision;
    auto body = sessionReviewCommandBody(std::move(fields), "PA_1", current.sessionId);
    EXPECT_TRUE(body);
    // The command is posted to the plain base URL and leaves `current` as it was. A test that
    // wants to go on from the new state uses apply() instead.
    return run(transport.postCommand(localService->baseURL(), kRoomID, name, token, body.value_or(std::vector<std::uint8_t>{})));
  }
  // The command, expected to succeed; the test's snapshot becomes its answer.
  void apply(const std::string& name, Json fields, const std::string& token = "token-owner") {
    // Taking over the answer is what lets commands be chained: the next one carries the revision
    // this one produced. With the old revision it would be refused as stale, with a 409.
    current = snapshotOf(command(name, std::move(fields), token));
  }
  // Puts the review on kFrameID. Tests that draw, write notes or verify a still call this first,
  // because those steps name that frame or read current.currentFrame.
  void hold() {
    apply("hold", {{"reference", reference()},
                   {"frameId", kFrameID},
                   {"imageBase64", platform::base64Encode(review_still_fixtures::progressiveJpeg8x8())}});
  }
  // A transport failure becomes -1, which equals no HTTP status, so a comparison with 403 or 409
  // fails instead of reading a missing reply.
  int statusOf(const SessionReviewTransportResult& result) { return result ? static_cast<int>(result->statusCode) : -1; }

  // With nothing recorded this returns an empty request, since back() on an empty vector is
  // undefined. The comparisons that follow then fail on their own.
  static service::RecordedRequest lastRequest() {
    const auto recorded = localService->requests();
    return recorded.empty() ? service::RecordedRequest{} : recorded.back();
  }

  static inline service::LocalService* localService = nullptr;
  static inline std::mutex noticeMutex;
  // Topic and payload in the order they were sent. Read and write it only with noticeMutex held.
  static inline std::vector<std::pair<std::string, std::string>> notices;
  platform::SerialQueue loop{"qel.test.conference.review-service"};
  // Declared before the transport, whose initialiser uses it: members are built in the order of
  // their declaration.
  std::shared_ptr<services::CurlHttpTransport> http = std::make_shared<services::CurlHttpTransport>();
  HttpSessionReviewTransport transport{http};
  // The state the test believes the service is in. command() takes the session id and the default
  // revision from here.
  SessionReviewSnapshot current;
};

TEST_F(SessionReviewServiceTest, EveryRequestArrivesExactlyAsTheTableSays) {
  // Blanks in front, two slashes and a newline behind: the expected paths below still begin with a
  // single "/api", so the transport has to tidy the base URL. The "command" row is the exception,
  // as command() uses the plain URL.
  const std::string base = "  " + localService->baseURL() + "//\n";
  hold();
  const auto heldRevision = current.revision;
  localService->clearRequests();
  struct Row {
    const char* what;
    // Each request is a callable, so it is sent inside the loop, after the recorded requests were
    // cleared, and not while the table is being built.
    std::function<SessionReviewTransportResult()> send;
    ServiceEndpoint endpoint;
    std::string method, path, query, accept;
    bool json;
  };
  // A slash inside an id must arrive as %2F, or "a/b" would turn into two path segments. An empty
  // sid still sends its parameter, with nothing after the equals sign.
  const Row rows[] = {
      {"snapshot", [&] { return run(transport.fetchSnapshot(base, kRoomID, "PA_1", "token-owner")); },
       ServiceEndpoint::sessionReviewSnapshot, "GET", kPath, "participant_sid=PA_1", "application/json", false},
      {"empty sid", [&] { return run(transport.fetchSnapshot(base, kRoomID, "", "token-owner")); },
       ServiceEndpoint::sessionReviewSnapshot, "GET", kPath, "participant_sid=", "application/json", false},
      {"note with a slash", [&] { return run(transport.fetchNoteDetail(base, kRoomID, "a/b", "PA_1", "token-owner")); },
       ServiceEndpoint::sessionReviewNote, "GET", std::string(kPath) + "/notes/a%2Fb", "participant_sid=PA_1",
       "application/json", false},
      {"frame", [&] { return run(transport.fetchFrameImage(base, kRoomID, kFrameID, "PA_1", "token-owner")); },
       ServiceEndpoint::sessionReviewFrame, "GET", std::string(kPath) + "/frames/" + kFrameID,
       "participant_sid=PA_1", "image/jpeg", false},
      {"frame with a slash", [&] { return run(transport.fetchFrameImage(base, kRoomID, "f/1", "PA_1", "token-owner")); },
       ServiceEndpoint::sessionReviewFrame, "GET", std::string(kPath) + "/frames/f%2F1", "participant_sid=PA_1",
       "image/jpeg", false},
      {"room with a slash", [&] { return run(transport.fetchSnapshot(base, "r/1", "PA_1", "token-owner")); },
       ServiceEndpoint::sessionReviewSnapshot, "GET", "/api/v1/public/session-review/r%2F1", "participant_sid=PA_1",
       "application/json", false},
      {"command", [&] { return command("resume", {}); }, ServiceEndpoint::sessionReviewCommand, "POST",
       std::string(kPath) + "/resume", "", "application/json", true},
  };
  for (const auto& row : rows) {
    // Without this, a row whose request never arrived would be compared with the request of the
    // row before it.
    localService->clearRequests();
    // This asks only that some reply came back, not that it was a 200. Room "r/1" is not among the
    // service's rooms, and the row is about the request alone.
    ASSERT_TRUE(row.send()) << row.what;
    const auto request = lastRequest();
    EXPECT_EQ(request.endpoint, row.endpoint) << row.what;
    EXPECT_EQ(request.method, row.method) << row.what;
    EXPECT_EQ(request.path, row.path) << row.what;
    EXPECT_EQ(request.query, row.query) << row.what;
    EXPECT_EQ(request.header("Authorization"), "Bearer token-owner") << row.what;
    EXPECT_EQ(request.header("Accept"), row.accept) << row.what;
    EXPECT_EQ(request.header("Cache-Control"), "no-store") << row.what;
    // A request without a body must have no Content-Type header at all, which is why the expected
    // value is nullopt and not an empty string.
    EXPECT_EQ(request.header("Content-Type"), row.json ? std::optional<std::string>("application/json") : std::nullopt)
        << row.what;
    if (row.json) {
      // The whole object is compared, so an extra key fails as surely as a missing one, while key
      // order does not matter. The common fields are all that a resume sends.
      EXPECT_EQ(request.json().value(), (Json{{"expectedRevision", heldRevision},
                                              {"version", 1},
                                              {"participantSid", "PA_1"},
                                              {"sessionId", current.sessionId}}));
    } else {
      EXPECT_EQ(request.body, "") << row.what;
    }
  }
  // An undo is a drawings command: refused before any request.
  localService->clearRequests();
  const auto undo = run(transport.postCommand(base, kRoomID, "undo", "token-owner", {}));
  ASSERT_FALSE(undo);
  // The transport's error is a variant, and std::get throws if it holds the other kind, such as a
  // network error. Reaching the comparison already shows that the transport itself refused the
  // name.
  EXPECT_EQ(std::get<SessionReviewServiceError>(undo.error()).kind(),
            SessionReviewServiceError::Kind::invalidEndpointURL);
  EXPECT_TRUE(localService->requests().empty());
}

TEST_F(SessionReviewServiceTest, AHoldAnswersTheFrameWhoseStillVerifies) {
  // Read before hold(), which replaces `current`. The commands carry the revision as `revision`;
  // revisionNumber is the form that allows the plus one below.
  const auto before = current.revisionNumber;
  hold();
  ASSERT_TRUE(current.currentFrame);
  EXPECT_EQ(current.mode, SessionReviewMode::held);
  EXPECT_EQ(current.currentFrame->frameId, kFrameID);
  // hold() sends no name, so "Olive" can only come from the grant behind token-owner.
  EXPECT_EQ(current.currentFrame->capturedByDisplayName, "Olive");
  EXPECT_EQ(current.revisionNumber, before + 1);
  EXPECT_TRUE(current.canPresent);

  const auto still = run(transport.fetchFrameImage(localService->baseURL(), kRoomID, kFrameID, "PA_1", "token-owner"));
  ASSERT_TRUE(still);
  EXPECT_EQ(readSessionReviewReply(SessionReviewRequestKind::frameImage, *still).kind, Outcome::success);
  EXPECT_EQ(still->contentType, "image/jpeg");
  EXPECT_FALSE(still->bodyCut);
  // The snapshot carries the frame's record and the picture is fetched separately. Verification
  // ties the two together, so it needs the record from the same hold.
  const auto verified = VerifiedSessionReviewImage::verify(still->data, still->contentType, *current.currentFrame);
  EXPECT_TRUE(verified);

  // A viewer sees the same frame but may not present.
  const auto seen = snapshotOf(run(transport.fetchSnapshot(localService->baseURL(), kRoomID, "PA_2", "token-viewer")));
  EXPECT_FALSE(seen.canPresent);
  EXPECT_EQ(seen.currentFrame, current.currentFrame);
}

TEST_F(SessionReviewServiceTest, NotesAreIdempotentOnTheirIdAndReadBackWithTheirStrokes) {
  hold();
  // The stroke is drawn before the note is written. The note itself mentions no strokes, so its
  // drawingCount of 1 shows that the service attached what was on the frame at that moment.
  apply("drawings", {{"type", "stroke"}, {"frameId", kFrameID}, {"stroke", stroke("s1")}});
  const Json note{{"id", "22222222-3333-4444-8555-666666666666"}, {"frameId", kFrameID}, {"content", "Too dark"}};
  const auto startedFrom = current.revision;
  apply("notes", note, "token-viewer");
  const auto revision = current.revision;
  ASSERT_EQ(current.notes.size(), 1u);
  EXPECT_EQ(current.notes[0].createdByParticipantId, "viewer-1");
  EXPECT_EQ(current.notes[0].drawingCount, 1);

  // The retry carries the revision its first attempt started from.
  auto retry = note;
  // For a new command this revision would be stale and answered with 409. apply() expects a 200,
  // so the known note id has to be recognised before the revision is judged.
  retry["expectedRevision"] = startedFrom;
  apply("notes", retry, "token-viewer");
  EXPECT_EQ(current.notes.size(), 1u);
  // The repeat must not count as a change: an unchanged revision means other clients' pending
  // commands do not go stale because of a retry.
  EXPECT_EQ(current.revision, revision);

  const auto detail = run(
      transport.fetchNoteDetail(localService->baseURL(), kRoomID, note["id"], "PA_1", "token-owner"));
  ASSERT_TRUE(detail);
  const auto parsed = SessionReviewParser::noteDetail(detail->data, kRoomID, current.sessionId);
  ASSERT_TRUE(parsed) << std::string(detail->data.begin(), detail->data.end());
  EXPECT_EQ(parsed->drawings.size(), 1u);
  // The stroke claimed "someone-else" as its author, so the note's stored copy also carries the
  // author taken from the token.
  EXPECT_EQ(parsed->drawings[0].authorParticipantId, "owner-1");
}

TEST_F(SessionReviewServiceTest, CommandsAreJudgedInTheNameOfTheTokensParticipant) {
  hold();
  // A forged author is replaced by the token's participant.
  apply("drawings", {{"type", "stroke"}, {"frameId", kFrameID}, {"stroke", stroke("mine", "viewer-1")}});
  ASSERT_EQ(current.drawings.size(), 1u);
  EXPECT_EQ(current.drawings[0].authorParticipantId, "owner-1");

  struct Case {
    const char* what;
    std::string name;
    Json fields;
    std::string token;
    int status;
  };
  // The order of the checks shows in the two bad holds. The viewer's gets 403 although its image
  // is far too short to be a picture, so the role is judged first; the owner gets past that check
  // and is refused with 400 for the image.
  const Case refused[] = {
      {"stale revision", "resume", {{"expectedRevision", "0"}}, "token-owner", 409},
      {"another author's undo", "drawings", {{"type", "undo"}, {"frameId", kFrameID}, {"targetStrokeId", "mine"}},
       "token-viewer", 403},
      {"forged undo", "drawings",
       {{"type", "undo"}, {"frameId", kFrameID}, {"targetStrokeId", "mine"}, {"participantId", "owner-1"}},
       "token-viewer", 403},
      {"clear by a viewer", "drawings", {{"type", "clear"}, {"frameId", kFrameID}}, "token-viewer", 403},
      {"hold by a viewer", "hold", {{"reference", reference()}, {"imageBase64", "AA=="}}, "token-viewer", 403},
      {"note on another frame", "notes",
       {{"id", "22222222-3333-4444-8555-666666666666"}, {"frameId", "99999999-3333-4444-8555-666666666666"},
        {"content", ""}},
       "token-viewer", 409},
      {"hold of no JPEG", "hold", {{"reference", reference()}, {"imageBase64", "AAAA"}}, "token-owner", 400},
  };
  for (const auto& c : refused) {
    // command() and not apply(): apply() would expect a 200 and overwrite `current` with an empty
    // snapshot. As refused commands change nothing, the same revision serves each row.
    const auto result = command(c.name, c.fields, c.token);
    EXPECT_EQ(statusOf(result), c.status) << c.what;
  }
  const auto stale = command("resume", {{"expectedRevision", "0"}});
  ASSERT_TRUE(stale);
  // A 409 means a conflict when it answers a command. The same status on a snapshot request is an
  // ordinary failure, as the status table further down expects.
  EXPECT_EQ(readSessionReviewReply(SessionReviewRequestKind::command, *stale).kind, Outcome::conflict);

  // The author's own undo goes through; a presenter's clear too.
  apply("drawings", {{"type", "stroke"}, {"frameId", kFrameID}, {"stroke", stroke("theirs")}}, "token-viewer");
  apply("drawings", {{"type", "undo"}, {"frameId", kFrameID}, {"targetStrokeId", "theirs"}}, "token-viewer");
  // The viewer's undo took away "theirs" alone, leaving the owner's "mine" for the clear to
  // remove.
  ASSERT_EQ(current.drawings.size(), 1u);
  apply("drawings", {{"type", "clear"}, {"frameId", kFrameID}});
  EXPECT_TRUE(current.drawings.empty());
}

TEST_F(SessionReviewServiceTest, EveryChangeSendsOneSenderlessNotice) {
  hold();
  // The refused command sits between two accepted ones, so the count of two further down also
  // proves that a refusal sends no notice.
  EXPECT_EQ(statusOf(command("resume", {{"expectedRevision", "0"}})), 409);
  apply("resume", {});
  // Taken after the last command: the notifier needs the same mutex, and holding it while a
  // command runs would block the notice.
  const std::lock_guard lock(noticeMutex);
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& [topic, payload] : notices) {
    EXPECT_EQ(topic, "editorial/review");
    const std::vector<std::uint8_t> data(payload.begin(), payload.end());
    const auto notice = SessionReviewParser::invalidation(data, std::nullopt);
    ASSERT_TRUE(notice) << payload;
    // A resume stays in the same review session, so the notices of both the hold and the resume
    // name the id in `current`.
    EXPECT_EQ(notice->sessionId, current.sessionId);
  }
}

TEST_F(SessionReviewServiceTest, StatusesAndServerMessagesFollowTheCallersRules) {
  const auto base = localService->baseURL();
  struct Case {
    const char* what;
    ServiceEndpoint endpoint;
    ServiceFault fault;
    SessionReviewRequestKind request;
    Outcome outcome;
    std::string description;
  };
  // The same 404 reads differently by request: on the snapshot it means the review is unavailable,
  // on a note it is a plain failure. For the text, a message of blanks falls through to "error",
  // and a body without either gives the generic sentence with the status.
  const Case cases[] = {
      {"review off 404", ServiceEndpoint::sessionReviewSnapshot, ServiceFault::rawReply(404, "{}"),
       SessionReviewRequestKind::snapshot, Outcome::reviewUnavailable, ""},
      {"review off 405", ServiceEndpoint::sessionReviewSnapshot, ServiceFault::rawReply(405, ""),
       SessionReviewRequestKind::snapshot, Outcome::reviewUnavailable, ""},
      {"review off 501", ServiceEndpoint::sessionReviewSnapshot, ServiceFault::rawReply(501, ""),
       SessionReviewRequestKind::snapshot, Outcome::reviewUnavailable, ""},
      {"note 404", ServiceEndpoint::sessionReviewNote, ServiceFault::rawReply(404, "{}"),
       SessionReviewRequestKind::noteDetail, Outcome::failed, "Session review request failed (404)."},
      {"snapshot 409", ServiceEndpoint::sessionReviewSnapshot, ServiceFault::rawReply(409, "{}"),
       SessionReviewRequestKind::snapshot, Outcome::failed, "Session review request failed (409)."},
      {"5xx message", ServiceEndpoint::sessionReviewSnapshot, ServiceFault::serverMessage(503, "Maintenance"),
       SessionReviewRequestKind::snapshot, Outcome::failed, "Maintenance"},
      {"blank message, error", ServiceEndpoint::sessionReviewSnapshot,
       ServiceFault::rawReply(500, R"({"message":"  ","error":"Store down"})"), SessionReviewRequestKind::snapshot,
       Outcome::failed, "Store down"},
      {"not JSON", ServiceEndpoint::sessionReviewNote, ServiceFault::rawReply(502, "<html>bad gateway</html>"),
       SessionReviewRequestKind::noteDetail, Outcome::failed, "Session review request failed (502)."},
      {"redirect", ServiceEndpoint::sessionReviewFrame, ServiceFault::rawReply(302, ""),
       SessionReviewRequestKind::frameImage, Outcome::failed, "Session review request failed (302)."},
  };
  for (const auto& c : cases) {
    // Each fault is good for one reply, so it is used up by its own row and cannot answer a later
    // one.
    localService->setFault(c.endpoint, c.fault.limitedTo(1));
    SessionReviewTransportResult result;
    if (c.request == SessionReviewRequestKind::snapshot) {
      result = run(transport.fetchSnapshot(base, kRoomID, "PA_1", "token-owner"));
    } else if (c.request == SessionReviewRequestKind::noteDetail) {
      // The note "n" and the frame "f" do not exist. They need not, because the fault supplies the
      // reply.
      result = run(transport.fetchNoteDetail(base, kRoomID, "n", "PA_1", "token-owner"));
    } else {
      result = run(transport.fetchFrameImage(base, kRoomID, "f", "PA_1", "token-owner"));
    }
    ASSERT_TRUE(result) << c.what;
    const auto read = readSessionReviewReply(c.request, *result);
    EXPECT_EQ(read.kind, c.outcome) << c.what;
    // Replies read without an error have no text to compare, which is why the rows for an
    // unavailable review leave the description empty.
    if (read.error) EXPECT_EQ(read.error->description(), c.description) << c.what;
  }
}

TEST_F(SessionReviewServiceTest, OversizedRepliesStopEarly) {
  hold();
  const auto base = localService->baseURL();
  // A 2 MiB still arrives cut one byte past the limit and is refused by size.
  localService->setFault(ServiceEndpoint::sessionReviewFrame, ServiceFault::withOversizedStill().limitedTo(1));
  const auto still = run(transport.fetchFrameImage(base, kRoomID, kFrameID, "PA_1", "token-owner"));
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->bodyCut);
  // 512 KiB is 524288 bytes, and one more makes 524289. The extra byte is what tells a still that
  // is too large from one that exactly fills the limit.
  EXPECT_EQ(still->data.size(), 524289u);
  const auto verified = VerifiedSessionReviewImage::verify(still->data, still->contentType, *current.currentFrame);
  ASSERT_FALSE(verified);
  // The cut bytes could not match the frame's record either. Expecting imageTooLarge fixes the
  // order: size is judged before content.
  EXPECT_EQ(verified.error().kind(), SessionReviewImageVerificationError::Kind::imageTooLarge);

  // A 9 MiB JSON body ends at the transport's own cap.
  localService->setFault(ServiceEndpoint::sessionReviewSnapshot, ServiceFault::oversized().limitedTo(1));
  const auto snapshot = run(transport.fetchSnapshot(base, kRoomID, "PA_1", "token-owner"));
  ASSERT_FALSE(snapshot);
  // Unlike the still, which comes back as a reply marked as cut, an oversized JSON body yields no
  // reply at all, only a transport error with this flag set.
  EXPECT_TRUE(std::get<services::HttpTransportError>(snapshot.error()).replyTooLarge);
}

TEST_F(SessionReviewServiceTest, FaultsReachTheParserAndVerification) {
  hold();
  const auto base = localService->baseURL();
  localService->setFault(ServiceEndpoint::sessionReviewSnapshot, ServiceFault::withInvalidNote().limitedTo(1));
  const auto invalid = run(transport.fetchSnapshot(base, kRoomID, "PA_1", "token-owner"));
  ASSERT_TRUE(invalid);
  // One invalid note makes the parser refuse the whole snapshot; it does not drop the note and
  // keep the rest.
  EXPECT_FALSE(SessionReviewParser::snapshot(invalid->data, kRoomID));

  localService->setFault(ServiceEndpoint::sessionReviewFrame, ServiceFault::withTamperedStill().limitedTo(1));
  const auto tampered = run(transport.fetchFrameImage(base, kRoomID, kFrameID, "PA_1", "token-owner"));
  ASSERT_TRUE(tampered);
  EXPECT_FALSE(VerifiedSessionReviewImage::verify(tampered->data, tampered->contentType, *current.currentFrame));

  localService->setFault(ServiceEndpoint::sessionReviewFrame, ServiceFault::withWrongContentType().limitedTo(1));
  const auto wrongType = run(transport.fetchFrameImage(base, kRoomID, kFrameID, "PA_1", "token-owner"));
  ASSERT_TRUE(wrongType);
  // The transport hands the type on as the service sent it and still reports success. Judging it
  // is left to whoever reads the reply.
  EXPECT_EQ(wrongType->contentType, "text/plain");

  localService->setFault(ServiceEndpoint::sessionReviewSnapshot, ServiceFault::withNewReviewSession().limitedTo(1));
  // Kept apart from `current`, so the new session can be compared with the one in which the frame
  // was held.
  const auto fresh = snapshotOf(run(transport.fetchSnapshot(base, kRoomID, "PA_1", "token-owner")));
  EXPECT_NE(fresh.sessionId, current.sessionId);
  EXPECT_FALSE(fresh.currentFrame);
}

// The reply is held for a minute; cancelling the awaiting task ends the
// transfer long before it.
TEST_F(SessionReviewServiceTest, CancellingTheAwaitingTaskAbortsTheTransfer) {
  localService->setFault(ServiceEndpoint::sessionReviewSnapshot, ServiceFault::delayed(60s).limitedTo(1));
  const auto started = std::chrono::steady_clock::now();
  // Spawned directly instead of through run(), which would block until the reply came and leave no
  // task to cancel.
  auto task = platform::spawn(loop, transport.fetchSnapshot(localService->baseURL(), kRoomID, "PA_1", "token-owner"));
  // Waits until the service has recorded the request, so the cancellation meets a transfer under
  // way and not a task that has yet to start. The 30 seconds keep a request that never arrives
  // from hanging the test.
  while (localService->requests(ServiceEndpoint::sessionReviewSnapshot).empty() &&
         std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(10ms);
  }
  task.cancel();
  task.join();
  // The bound lies between the two other times: above the 30 seconds the wait may take, below the
  // 60 seconds of the delay. If cancelling did not end the transfer, the join would last the full
  // minute and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
  // A cancellation shows in the task's own result, the outer layer that run() unwraps, and not as
  // a transport error inside it.
  ASSERT_FALSE(task.result().has_value());
  EXPECT_TRUE(platform::isCancellation(task.result().error()));
}

// The in-process service publishes its notices into a loopback room, where
// they arrive as the service's own (no sender) and pass the player's parser.
class SessionReviewNoticeRoomTest : public ConferenceRoomTest {};

TEST_F(SessionReviewNoticeRoomTest, NoticesReachRoomClientsWithoutASender) {
  service::LocalServiceOptions options;
  service::ServiceRoom room;
  room.key = "review";
  room.id = kRoomID;
  options.rooms.rooms = {room};
  // This lambda is the only link between the two services: a notice about the review room is sent
  // into kRoom, the fixture's own loopback room.
  options.reviewNotifier = [rooms = service](const std::string& /*room*/, const std::string& topic,
                                             const std::string& payload) {
    rooms->sendData(kRoom, std::vector<std::uint8_t>(payload.begin(), payload.end()), topic);
  };
  auto started = service::LocalService::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  auto& localService = **started;
  localService.registerRoomToken("token-owner", {.roomName = "review", .roomKey = "review",
                                                 .participantID = "owner-1", .role = "owner", .displayName = ""});
  // The viewer joins and starts recording before the command is sent, so that the notice finds it
  // in the room.
  auto viewer = join("viewer-1");
  auto packets = record(*viewer);

  platform::SerialQueue loop{"qel.test.conference.review-notice"};
  HttpSessionReviewTransport transport{std::make_shared<services::CurlHttpTransport>()};
  const auto send = [&](asio::awaitable<SessionReviewTransportResult> work) {
    auto task = platform::spawn(loop, std::move(work));
    task.join();
    return task.result().value();
  };
  const auto snapshot = SessionReviewParser::snapshot(
      send(transport.fetchSnapshot(localService.baseURL(), kRoomID, "PA_1", "token-owner"))->data, kRoomID);
  ASSERT_TRUE(snapshot);
  // No frame is held here. The resume is accepted all the same and counts as a change, which is
  // enough to cause one notice.
  auto body = sessionReviewCommandBody({{"expectedRevision", snapshot->revision}}, "PA_1", snapshot->sessionId);
  ASSERT_TRUE(body);
  const auto resumed = send(transport.postCommand(localService.baseURL(), kRoomID, "resume", "token-owner", *body));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->statusCode, 200);
  // Lets the room's queued work run, so the packet has reached the recorder before it is counted.
  executor.runUntilIdle();

  ASSERT_EQ(packets->packets.size(), 1u);
  const auto& packet = packets->packets[0];
  EXPECT_EQ(packet.sender, std::nullopt);
  EXPECT_EQ(packet.topic, "editorial/review");
  // The packet's own sender is passed on, so the parser judges the notice exactly as it arrived in
  // the room.
  const auto notice = SessionReviewParser::invalidation(packet.payload, packet.sender);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->sessionId, snapshot->sessionId);
}

}  // namespace
}  // namespace qel::conference
