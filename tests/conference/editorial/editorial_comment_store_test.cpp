// The comment store against the local service, over loopback and real TLS.
#include "conference/editorial/editorial_comment_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/chat/chat_service.hpp"
#include "conference/chat/editorial_comment_body.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/runtime/main_executor.hpp"
#include "support/future_wait.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "service/local_service.hpp"
#include "services/curl_http_transport.hpp"

namespace qel::conference {
namespace {

using platform::Json;
using service::ServiceEndpoint;
using service::ServiceFault;
using Kind = SessionReviewServiceError::Kind;

constexpr const char* kCommentRoomID = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
// Holds a slash and a blank, the characters that must be escaped to stay within one path segment.
constexpr const char* kCommentSlashedRoomID = "a/b c";
constexpr const char* kChatRoomID = "5d0c7a9e-2f41-4b6a-9c3d-0e1f2a3b4c5d";

// One name in the room and on the service, so both sides agree on it.
std::string chatName(std::string_view identity) {
  std::string name(identity);
  // The arithmetic holds only for a first letter from a to z, as in "ann" to "Ann".
  if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// Runs the tests against one service shared by the whole suite. Comments saved by one test stay
// there for the next, as SetUp clears only faults and recorded requests, so tests count against
// what is already held or use a room of their own.
class EditorialCommentStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service::LocalServiceOptions options;
    service::ServiceRoom review;
    review.key = "review";
    review.id = kCommentRoomID;
    options.rooms.rooms = {review};
    service::ServiceRoom chat;
    chat.key = "chat";
    chat.id = kChatRoomID;
    options.rooms.rooms.push_back(chat);
    // If the start fails, the assertion leaves localService null, and SetUp then fails each test
    // instead of letting it dereference null.
    auto started = service::LocalService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    // Ownership passes to the raw static pointer, so TearDownTestSuite has to delete it.
    localService = started->release();
    localService->registerRoomToken(
        "token-ann",
        {.roomName = "review", .roomKey = "review", .participantID = "ann", .role = "player", .displayName = "Ann"});
    localService->registerRoomToken(
        "token-bob",
        {.roomName = "review", .roomKey = "review", .participantID = "bob", .role = "player", .displayName = "Bob"});
    // Has no display name, to show which name the service then puts on a comment.
    localService->registerRoomToken(
        "token-sam",
        {.roomName = "review", .roomKey = "review", .participantID = "sam", .role = "player", .displayName = ""});
    // These tokens are for the service only. The loopback room knows the same people by "room-"
    // tokens, and chatName gives both sides the same name.
    for (const auto* identity : {"ann", "bob", "cat"}) {
      localService->registerRoomToken(std::string("chat-") + identity, {.roomName = "chat",
                                                                        .roomKey = "chat",
                                                                        .participantID = identity,
                                                                        .role = "player",
                                                                        .displayName = chatName(identity)});
    }
  }
  static void TearDownTestSuite() {
    delete localService;
    localService = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(localService, nullptr);
    localService->clearFaults();
    localService->clearRequests();
  }

  // Builds a store by value, so a test can change its base URL without touching another store. The
  // stores of one test share its HTTP transport.
  EditorialCommentStore store(std::string token = "token-ann", std::string roomID = kCommentRoomID) const {
    return {.apiBaseURL = localService->baseURL(),
            .roomID = std::move(roomID),
            .token = std::move(token),
            .perform = EditorialCommentStore::defaultPerform(http)};
  }

  // Blocks until the coroutine has finished. That also keeps temporaries in the caller's
  // expression alive long enough, as in run(store("token-bob").resolve(...)).
  EditorialCommentStoreResult run(asio::awaitable<EditorialCommentStoreResult> work) {
    auto task = platform::spawn(loop, std::move(work));
    task.join();
    return task.result().value();
  }

  // The body decides the request: without one send makes a GET with the participant in the query,
  // with one a POST with the participant in the JSON.
  EditorialCommentStoreResult list(const EditorialCommentStore& target) {
    return run(target.send("/comments", std::nullopt, "PA_1"));
  }
  EditorialCommentStoreResult save(const EditorialCommentStore& target, Json body) {
    return run(target.send("/comments", std::move(body), "PA_1"));
  }

  static Json note(const std::string& wireID) { return Json{{"wireId", wireID}, {"content", "note " + wireID}}; }

  service::RecordedRequest lastRequest() const {
    const auto recorded = localService->requests();
    // Calling back() on an empty list is undefined, so no request gives an empty record, which
    // then fails the caller's comparisons.
    return recorded.empty() ? service::RecordedRequest{} : recorded.back();
  }

  static inline service::LocalService* localService = nullptr;
  // The queue and the transport are new for each test, as gtest builds a fixture object per test;
  // only the service is shared.
  platform::SerialQueue loop{"qel.test.conference.comment-store"};
  std::shared_ptr<services::CurlHttpTransport> http = std::make_shared<services::CurlHttpTransport>();
};

// Null means either success or the other kind of error, so a test has to check it before use. The
// pointer leads into the result, which must outlive it.
const SessionReviewServiceError* commentServiceError(const EditorialCommentStoreResult& result) {
  return result ? nullptr : std::get_if<SessionReviewServiceError>(&result.error());
}
const services::HttpTransportError* commentTransportError(const EditorialCommentStoreResult& result) {
  return result ? nullptr : std::get_if<services::HttpTransportError>(&result.error());
}

// Follows one comment through save, list and resolve, comparing what the service received with
// what it answered.
TEST_F(EditorialCommentStoreTest, ListSaveAndResolveSendExactlyWhatTheServiceReads) {
  const std::string roomPath = std::string("/api/v1/public/session-review/") + kCommentRoomID;
  // The blanks around the text and the timecode are there on purpose: the text must arrive
  // unchanged, the timecode trimmed.
  ChatMessage marker("m1", "ann", "Ann", "participant", "  a marker ", {}, " 01:00:00:00 ", {},
                     EditorialReviewFields(true, EditorialMarkerColor::red, std::nullopt), false, std::nullopt);

  auto saved = save(store(), editorialCommentBody(marker));
  ASSERT_TRUE(saved) << static_cast<int>(saved.error().index());
  auto request = lastRequest();
  EXPECT_EQ(request.endpoint, ServiceEndpoint::sessionReviewComments);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, roomPath + "/comments");
  EXPECT_EQ(request.query, "");
  EXPECT_EQ(request.header("Authorization"), "Bearer token-ann");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The version and participantSid are added by send; the rest comes from editorialCommentBody.
  EXPECT_EQ(request.json().value(), (Json{{"wireId", "m1"},
                                          {"content", "  a marker "},
                                          {"timecode", "01:00:00:00"},
                                          {"kind", "marker"},
                                          {"markerColor", "Red"},
                                          {"version", 1},
                                          {"participantSid", "PA_1"}}));
  // Expects the review room to hold nothing else, so this test has to run before the others that
  // save there. By default gtest runs the tests of a suite in the order they are defined.
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front().authorIdentity, "ann");
  EXPECT_EQ(saved->front().authorName, "Ann");
  EXPECT_TRUE(saved->front().review.isMarker());

  const auto listed = list(store());
  ASSERT_TRUE(listed);
  // A save is answered with the whole list, so listing straight afterwards gives the same
  // comments.
  EXPECT_EQ(*listed, *saved);
  request = lastRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, roomPath + "/comments");
  EXPECT_EQ(request.query, "participant_sid=PA_1");
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);
  EXPECT_EQ(request.body, "");

  // Bob resolves a comment of Ann's, so the body names the author apart from the caller. The name
  // in resolvedBy comes from Bob's token, as the request does not carry it.
  const auto resolved = run(store("token-bob").resolve("ann", "m1", true, "PA_2"));
  ASSERT_TRUE(resolved);
  request = lastRequest();
  EXPECT_EQ(request.endpoint, ServiceEndpoint::sessionReviewCommentsResolve);
  EXPECT_EQ(request.path, roomPath + "/comments/resolve");
  EXPECT_EQ(request.json().value(), (Json{{"authorIdentity", "ann"},
                                          {"wireId", "m1"},
                                          {"resolved", true},
                                          {"version", 1},
                                          {"participantSid", "PA_2"}}));
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_TRUE(resolved->front().resolved);
  EXPECT_EQ(resolved->front().resolvedBy, "Bob");
}

TEST_F(EditorialCommentStoreTest, BaseRoomAndBodyAreNormalised) {
  auto target = store("token-sam");
  // Blanks and trailing slashes are taken off the base, or the path checked below would begin with
  // extra slashes.
  target.apiBaseURL = "  " + localService->baseURL() + "//  ";
  auto body = note("s1");
  // The store's own version and participant must win over these: 7 becomes 1 and "forged" becomes
  // "PA_1".
  body["version"] = 7;
  body["participantSid"] = "forged";
  body["authorIdentity"] = "mallory";
  const auto saved = save(target, body);
  ASSERT_TRUE(saved);
  const auto request = lastRequest();
  EXPECT_EQ(request.path, std::string("/api/v1/public/session-review/") + kCommentRoomID + "/comments");
  EXPECT_EQ(request.json().value().at("version"), 1);
  EXPECT_EQ(request.json().value().at("participantSid"), "PA_1");
  // The author is the token's participant, whatever the body says.
  const auto ofS1 = [](const std::vector<SavedEditorialComment>& comments) {
    std::vector<SavedEditorialComment> found;
    for (const auto& comment : comments) {
      if (comment.wireID == "s1") found.push_back(comment);
    }
    return found;
  };
  ASSERT_EQ(ofS1(*saved).size(), 1u);
  EXPECT_EQ(ofS1(*saved).front().authorIdentity, "sam");
  // With an empty display name on the token, the identity serves as the name.
  EXPECT_EQ(ofS1(*saved).front().authorName, "sam");

  // Saving again under the same author and wire id keeps one comment.
  EXPECT_EQ(ofS1(save(target, body).value()).size(), 1u);

  // An identifier with a slash and a blank stays one path segment (the
  // service knows no such room).
  const auto slashed = list(store("token-sam", kCommentSlashedRoomID));
  ASSERT_FALSE(slashed);
  EXPECT_EQ(std::get<SessionReviewServiceError>(slashed.error()).statusCode(), 404);
  // The slash is sent as %2F and the blank as %20. A bare slash would split the identifier into
  // two segments and ask for a different path.
  EXPECT_EQ(lastRequest().path, "/api/v1/public/session-review/a%2Fb%20c/comments");
}

TEST_F(EditorialCommentStoreTest, RepliesOtherThanAValidListAreErrors) {
  // Counts what the room holds by now, whatever earlier tests left in it; the row with the invalid
  // comment must list just these.
  const auto known = save(store(), note("r1")).value().size();
  // A row without a kind expects success and checks the number listed. A row with one expects that
  // error, and its status is compared only for httpStatus.
  struct Case {
    const char* name;
    std::optional<ServiceFault> fault;
    std::string token;
    std::string roomID;
    std::optional<Kind> kind;
    std::int64_t status;
    std::size_t listed;
  };
  // The rows with a fault change the service's reply. The last two need none, as the service
  // itself turns down the token or the room.
  const Case cases[] = {
      {"201 with a valid reply", ServiceFault::rawReply(201, R"({"version":1,"comments":[]})"), "token-ann",
       kCommentRoomID, std::nullopt, 0, 0},
      {"an invalid comment is left out", ServiceFault::withInvalidComment(), "token-ann", kCommentRoomID, std::nullopt,
       0, known},
      {"204 empty", ServiceFault::rawReply(204, ""), "token-ann", kCommentRoomID, Kind::invalidHTTPResponse, 0, 0},
      {"version 2", ServiceFault::replyVersion(2), "token-ann", kCommentRoomID, Kind::invalidHTTPResponse, 0, 0},
      {"malformed", ServiceFault::malformed(), "token-ann", kCommentRoomID, Kind::invalidHTTPResponse, 0, 0},
      {"a redirect is a status", ServiceFault::rawReply(302, ""), "token-ann", kCommentRoomID, Kind::httpStatus, 302,
       0},
      {"unknown token", std::nullopt, "token-eve", kCommentRoomID, Kind::httpStatus, 401, 0},
      {"unknown room", std::nullopt, "token-ann", "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d", Kind::httpStatus, 404, 0},
  };
  for (const auto& [name, fault, token, roomID, kind, status, listed] : cases) {
    // Limited to one request, so the fault is used up by this row's list and cannot reach the next
    // row.
    if (fault) localService->setFault(ServiceEndpoint::sessionReviewComments, fault->limitedTo(1));
    const auto result = list(store(token, roomID));
    if (!kind) {
      ASSERT_TRUE(result) << name;
      EXPECT_EQ(result->size(), listed) << name;
      continue;
    }
    // This lookup gives null for a transport error too, so the check also shows that a reply did
    // arrive and was turned down by the store.
    const auto* error = commentServiceError(result);
    ASSERT_NE(error, nullptr) << name;
    EXPECT_EQ(error->kind(), *kind) << name;
    if (*kind == Kind::httpStatus) {
      EXPECT_EQ(error->statusCode(), status) << name;
      EXPECT_EQ(error->description(), "Session review request failed (" + std::to_string(status) + ").") << name;
    }
  }
}

TEST_F(EditorialCommentStoreTest, AnUnsafeTokenIsNeverSentAndAnOversizedReplyIsRefused) {
  // A line break in the token would end the Authorization header and start another one. The list
  // fails with a transport error instead of a service error.
  const auto unsafe = list(store("token-ann\r\nX-Injected: 1"));
  ASSERT_NE(commentTransportError(unsafe), nullptr);
  // Shows that the refusal came before anything was sent; SetUp emptied the record.
  EXPECT_TRUE(localService->requests().empty());

  localService->setFault(ServiceEndpoint::sessionReviewComments, ServiceFault::oversized().limitedTo(1));
  const auto oversized = list(store());
  const auto* error = commentTransportError(oversized);
  ASSERT_NE(error, nullptr);
  // This flag tells a reply over the size limit apart from other transport errors.
  EXPECT_TRUE(error->replyTooLarge);

  auto target = store();
  // A blank base leaves no URL to build, which the store reports as its own error.
  target.apiBaseURL = "  ";
  EXPECT_EQ(commentServiceError(list(target))->kind(), Kind::invalidEndpointURL);
}

// The chats' one HTTP client, counting the saves that have been answered.
class SaveCountingTransport final : public services::HttpTransport {
 public:
  explicit SaveCountingTransport(std::shared_ptr<services::HttpTransport> inner) : inner_(std::move(inner)) {}
  asio::awaitable<services::HttpOutcome> send(services::HttpRequest request) override {
    // Read before the request is moved into the inner transport, after which its method can no
    // longer be relied on.
    const bool isSave = request.method == "POST";
    auto operation = inner_->send(std::move(request));
    auto outcome = co_await std::move(operation);
    // Counted once the outcome is in, whether the save succeeded or not, so the count tells that
    // no further answer to those saves can arrive.
    if (isSave) ++answeredSaves;
    co_return outcome;
  }
  // Atomic, so it may be read on a different thread from the one that counts.
  std::atomic<int> answeredSaves{0};

 private:
  std::shared_ptr<services::HttpTransport> inner_;
};

// Three chats of one loopback room, each room on its own strand and the
// chats on a running main loop, saving to and listing from the service.
class ChatRoomOfThree {
 public:
  // Names the loopback room only. The service knows its room by kChatRoomID, and the chats are
  // what connects the two.
  static constexpr const char* kRoom = "chat-e2e";

  explicit ChatRoomOfThree(std::shared_ptr<services::HttpTransport> http) : http_(std::move(http)) {
    rooms->createRoom(kRoom);
    // Started last, when the members are built and the room exists, as the thread works on this
    // object.
    mainThread_ = std::thread([this] { main.run(); });
  }
  ~ChatRoomOfThree() {
    // stop makes run return so that the join can end; destroying a thread that is still joinable
    // would terminate the program.
    main.stop();
    mainThread_.join();
  }

  std::shared_ptr<platform::room::Room> join(const std::string& identity) {
    platform::room::LoopbackGrant grant;
    grant.room = kRoom;
    grant.identity = identity;
    grant.name = chatName(identity);
    // Joining looks the grant up by its token, so it has to be registered before connect.
    rooms->registerGrant("room-" + identity, grant);
    auto room = platform::room::Room::create(link);
    // connect answers through a callback. The promise turns that into a wait, so the caller gets a
    // room that is already connected.
    std::promise<bool> connected;
    auto done = connected.get_future();
    room->connect(platform::room::LoopbackRoom::kUrl, "room-" + identity, {.autoSubscribe = false},
                  [&connected](platform::room::RoomResult<void> result) { connected.set_value(result.has_value()); });
    EXPECT_TRUE(test_support::awaitFuture(done));
    return room;
  }

  std::shared_ptr<ChatService> chat() {
    // The service is created on the loop it is given, not on the test's thread. Each chat has its
    // own admission and hidden senders, and neither cache nor kept history, so its lines come from
    // the room or the service. The HTTP client is shared, which lets one counter cover the three
    // chats.
    return test_support::runOnLoop(main, [this] {
      return ChatService::create({.loop = main,
                                  .admission = EditorialInboundAdmission::create(),
                                  .hiddenSenders = std::make_shared<EditorialHiddenSenders>(),
                                  .cache = nullptr,
                                  .http = http_,
                                  .persistsHistory = false});
    });
  }

  template <class F>
  auto onMain(F work) {
    // Hands the work to the main thread and gives back its result, so tests can read and change a
    // chat without racing the loop.
    return test_support::runOnLoop(main, std::move(work));
  }

  // Waits, with a bound that only a hang reaches, until `done` holds on the
  // main loop.
  template <class F>
  void waitFor(const char* what, F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!onMain(done)) {
      // ASSERT needs a function returning void and leaves only this one, so the caller goes on
      // after a timeout with the failure recorded.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool send(ChatService& chat, std::string text, std::optional<std::string> timecode, EditorialReviewFields review) {
    // Only the start of the coroutine runs inside onMain. The join is made on the test's thread,
    // which leaves the main loop free to carry the send through.
    auto task = onMain([&] { return platform::spawn(main, chat.send(std::move(text), timecode, std::move(review))); });
    task.join();
    return task.result().value();
  }

  platform::MainExecutor main;
  std::shared_ptr<platform::room::LoopbackRoom> rooms = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{rooms};

 private:
  std::shared_ptr<services::HttpTransport> http_;
  std::thread mainThread_;
};

// What every participant's copy of the room's chat must agree on. The time
// and so the order may differ: a saved comment carries the time the service
// took it, and saves of one sender may overtake each other.
std::vector<Json> agreedChat(const ChatService& chat) {
  // Reads the chat's live messages, so it has to run on the main loop.
  std::vector<Json> lines;
  for (const auto& message : chat.messages.value()) {
    auto line = toJson(message);
    line.erase("timestamp");
    lines.push_back(std::move(line));
  }
  // The order may differ between copies, so the lines are sorted by their text. Comparing two
  // results then compares contents alone, repeated lines included.
  std::ranges::sort(lines, {}, [](const Json& line) { return line.dump(); });
  return lines;
}

// Finds the first line with this text. The pointer leads into the live list, so it is used within
// the same onMain call or copied there before it leaves.
const ChatMessage* chatLineWithText(const ChatService& chat, std::string_view text) {
  for (const auto& message : chat.messages.value()) {
    if (message.text == text) return &message;
  }
  return nullptr;
}

// Takes three participants through comment, reply, marker, resolve, reaction, late arrival,
// reconnect and failures. Each step waits for the one before to show, since packets and service
// answers arrive on their own time.
TEST_F(EditorialCommentStoreTest, ThreeChatsConvergeThroughTheRoomAndTheService) {
  const auto counting = std::make_shared<SaveCountingTransport>(http);
  ChatRoomOfThree room(counting);
  const auto base = localService->baseURL();
  // Counts only the list requests made with C's token; the comparison adds 0 or 1 for each
  // recorded request.
  const auto listsOfCat = [&] {
    std::size_t count = 0;
    for (const auto& request : localService->requests()) {
      count += request.method == "GET" && request.header("Authorization") == "Bearer chat-cat";
    }
    return count;
  };
  const auto roomA = room.join("ann");
  const auto roomB = room.join("bob");
  // Has to come before the join, so that C is connected but has no sid yet.
  room.rooms->withholdLocalSid("room-cat");
  const auto roomC = room.join("cat");
  auto a = room.chat();
  auto b = room.chat();
  auto c = room.chat();
  room.onMain([&] {
    a->attach(roomA);
    a->configureCommentStore(base, kChatRoomID, "chat-ann");
    b->attach(roomB);
    b->configureCommentStore(base, kChatRoomID, "chat-bob");
  });

  // A comments; B replies and marks; A resolves.
  ASSERT_TRUE(room.send(*a, "Check the cut", "00:01:02:03", {}));
  // B needs the comment itself before it can answer, since the reply carries the comment's key.
  room.waitFor("B sees the comment", [&] { return chatLineWithText(*b, "Check the cut") != nullptr; });
  const auto comment = room.onMain([&] { return *chatLineWithText(*b, "Check the cut"); });
  ASSERT_TRUE(room.send(*b, "Fixed", std::nullopt, EditorialReviewFields(false, std::nullopt, comment.replyKey())));
  auto marker = room.onMain([&] { return b->sendMarker("00:01:05:00"); });
  marker.join();
  ASSERT_TRUE(marker.result().value());
  room.waitFor("A sees both", [&] { return a->messages.value().size() == 3; });
  // Every answer of the service is its whole list: a save answered after the
  // resolve packet arrived would show the comment open again (each store
  // answer is taken as it comes), so the resolve waits for the saves.
  room.waitFor("the three saves are answered", [&] { return counting->answeredSaves == 3; });
  // A comment is named by its sender and wire id together, the same pair the service uses to keep
  // one copy.
  room.onMain([&] { a->setResolved(true, comment.senderId, comment.wireID); });
  room.waitFor("A and B show the resolution", [&] {
    return chatLineWithText(*a, "Check the cut")->resolved && chatLineWithText(*b, "Check the cut")->resolved;
  });

  // The service keeps each comment under the participant its token names.
  std::map<std::string, SavedEditorialComment> saved;  // by content
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    // Lists as Ann, so this polling does not add to the requests counted for C.
    auto listed = list(store("chat-ann", kChatRoomID));
    ASSERT_TRUE(listed);
    saved.clear();
    for (const auto& one : *listed) saved.emplace(one.content, one);
    // The resolution may reach the service after the room has shown it, so the list is fetched
    // until both agree. The size is checked first because at throws for a missing text.
    if (saved.size() == 3 && saved.at("Check the cut").resolved) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service never held the three comments";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(saved.at("Check the cut").authorIdentity, "ann");
  EXPECT_EQ(saved.at("Check the cut").resolvedBy, "Ann");
  EXPECT_EQ(saved.at("Check the cut").timecode, "00:01:02:03");
  EXPECT_EQ(saved.at("Fixed").authorIdentity, "bob");
  EXPECT_EQ(saved.at("Fixed").review.parentKey(), comment.replyKey());
  EXPECT_EQ(saved.at("Marker").authorIdentity, "bob");
  // sendMarker was given only a timecode; the text "Marker" and the colour yellow are what it
  // fills in.
  EXPECT_EQ(saved.at("Marker").review.markerColor(), EditorialMarkerColor::yellow);

  // C, attached later, lists them once its sid arrives.
  room.onMain([&] {
    c->attach(roomC);
    c->configureCommentStore(base, kChatRoomID, "chat-cat");
  });
  // The store is configured, but listing needs the participant's sid, so no request goes out yet.
  EXPECT_EQ(listsOfCat(), 0u);
  room.rooms->assignLocalSid(ChatRoomOfThree::kRoom, "cat");
  room.waitFor("C lists the saved comments", [&] { return c->messages.value().size() == 3; });
  // The sid arriving causes exactly one list, not one for each step of the set-up.
  EXPECT_EQ(listsOfCat(), 1u);

  // Copied on the loop, as the line in C's list may be replaced while the test goes on.
  const auto reply = room.onMain([&] { return *chatLineWithText(*c, "Fixed"); });
  room.onMain([&] { c->react("\U0001F44D", reply.senderId, reply.wireID); });
  // Takes a missing line as not reacted yet, so polling goes on instead of dereferencing null.
  const auto reacted = [&](const ChatService& chat) {
    const auto* line = chatLineWithText(chat, "Fixed");
    return line && !line->reactions.empty();
  };
  room.waitFor("everyone sees the reaction", [&] { return reacted(*a) && reacted(*b) && reacted(*c); });
  room.waitFor("the lists converge",
               [&] { return agreedChat(*a) == agreedChat(*b) && agreedChat(*b) == agreedChat(*c); });
  room.onMain([&] {
    EXPECT_EQ(chatLineWithText(*c, "Check the cut")->resolvedBy, "Ann");
    EXPECT_EQ(chatLineWithText(*c, "Fixed")->review.parentKey(), comment.replyKey());
    EXPECT_EQ(chatLineWithText(*c, "Marker")->review.markerColor(), EditorialMarkerColor::yellow);
  });

  // A reconnect lists again.
  room.rooms->interruptClient(ChatRoomOfThree::kRoom, "cat");
  room.rooms->resumeClient(ChatRoomOfThree::kRoom, "cat");
  // Polls the service's record rather than a chat, so it has no need of the main loop. The count
  // was 1 before the interruption, and a second list ends the wait.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); listsOfCat() < 2;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no list after the reconnect";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // A refused publish takes the line out again.
  room.rooms->failNextPublishes(ChatRoomOfThree::kRoom, "ann", 1);
  // A failed publish, unlike a failed save further down, makes send itself return false.
  EXPECT_FALSE(room.send(*a, "Lost", std::nullopt, {}));
  room.onMain([&] {
    EXPECT_EQ(chatLineWithText(*a, "Lost"), nullptr);
    EXPECT_EQ(a->lastError.value(), "Message not sent: the service did not take the data message");
  });

  // A save refused twice is sent all the same, and says so.
  localService->setFault(ServiceEndpoint::sessionReviewComments, ServiceFault::errorCode(500, "BROKEN").limitedTo(2));
  // The packet went out through the room, so send succeeds; the failed save shows up later in
  // lastError, and the line stays in the chat.
  ASSERT_TRUE(room.send(*b, "Unsaved", std::nullopt, {}));
  room.waitFor("B learns the save failed", [&] {
    return b->lastError.value() == std::optional<std::string>("Comment sent but not saved with the session.");
  });
  room.onMain([&] { EXPECT_NE(chatLineWithText(*b, "Unsaved"), nullptr); });

  // The chats are let go on their own loop while it still runs. It has to happen here, because the
  // destructor of room stops that loop.
  room.onMain([&] {
    for (auto* chat : {&a, &b, &c}) {
      (*chat)->detach();
      chat->reset();
    }
  });
}

}  // namespace
}  // namespace qel::conference
