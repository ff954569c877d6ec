// The comment store against the local service, over loopback and real TLS.
#include "conference/editorial/editorial_comment_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/chat/editorial_comment_body.hpp"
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
constexpr const char* kCommentSlashedRoomID = "a/b c";

class EditorialCommentStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service::LocalServiceOptions options;
    service::ServiceRoom review;
    review.key = "review";
    review.id = kCommentRoomID;
    options.rooms.rooms = {review};
    auto started = service::LocalService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    localService = started->release();
    localService->registerRoomToken(
        "token-ann",
        {.roomName = "review", .roomKey = "review", .participantID = "ann", .role = "player", .displayName = "Ann"});
    localService->registerRoomToken(
        "token-bob",
        {.roomName = "review", .roomKey = "review", .participantID = "bob", .role = "player", .displayName = "Bob"});
    localService->registerRoomToken(
        "token-sam",
        {.roomName = "review", .roomKey = "review", .participantID = "sam", .role = "player", .displayName = ""});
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

  EditorialCommentStore store(std::string token = "token-ann", std::string roomID = kCommentRoomID) const {
    return {.apiBaseURL = localService->baseURL(),
            .roomID = std::move(roomID),
            .token = std::move(token),
            .perform = EditorialCommentStore::defaultPerform(http)};
  }

  EditorialCommentStoreResult run(asio::awaitable<EditorialCommentStoreResult> work) {
    auto task = platform::spawn(loop, std::move(work));
    task.join();
    return task.result().value();
  }

  EditorialCommentStoreResult list(const EditorialCommentStore& target) {
    return run(target.send("/comments", std::nullopt, "PA_1"));
  }
  EditorialCommentStoreResult save(const EditorialCommentStore& target, Json body) {
    return run(target.send("/comments", std::move(body), "PA_1"));
  }

  static Json note(const std::string& wireID) { return Json{{"wireId", wireID}, {"content", "note " + wireID}}; }

  service::RecordedRequest lastRequest() const {
    const auto recorded = localService->requests();
    return recorded.empty() ? service::RecordedRequest{} : recorded.back();
  }

  static inline service::LocalService* localService = nullptr;
  platform::SerialQueue loop{"qel.test.conference.comment-store"};
  std::shared_ptr<services::CurlHttpTransport> http = std::make_shared<services::CurlHttpTransport>();
};

const SessionReviewServiceError* commentServiceError(const EditorialCommentStoreResult& result) {
  return result ? nullptr : std::get_if<SessionReviewServiceError>(&result.error());
}
const services::HttpTransportError* commentTransportError(const EditorialCommentStoreResult& result) {
  return result ? nullptr : std::get_if<services::HttpTransportError>(&result.error());
}

TEST_F(EditorialCommentStoreTest, ListSaveAndResolveSendExactlyWhatTheServiceReads) {
  const std::string roomPath = std::string("/api/v1/public/session-review/") + kCommentRoomID;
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
  EXPECT_EQ(request.json().value(), (Json{{"wireId", "m1"},
                                          {"content", "  a marker "},
                                          {"timecode", "01:00:00:00"},
                                          {"kind", "marker"},
                                          {"markerColor", "Red"},
                                          {"version", 1},
                                          {"participantSid", "PA_1"}}));
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front().authorIdentity, "ann");
  EXPECT_EQ(saved->front().authorName, "Ann");
  EXPECT_TRUE(saved->front().review.isMarker());

  const auto listed = list(store());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, *saved);
  request = lastRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, roomPath + "/comments");
  EXPECT_EQ(request.query, "participant_sid=PA_1");
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);
  EXPECT_EQ(request.body, "");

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
  target.apiBaseURL = "  " + localService->baseURL() + "//  ";
  auto body = note("s1");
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
  EXPECT_EQ(ofS1(*saved).front().authorName, "sam");

  // Saving again under the same author and wire id keeps one comment.
  EXPECT_EQ(ofS1(save(target, body).value()).size(), 1u);

  // An identifier with a slash and a blank stays one path segment (the
  // service knows no such room).
  const auto slashed = list(store("token-sam", kCommentSlashedRoomID));
  ASSERT_FALSE(slashed);
  EXPECT_EQ(std::get<SessionReviewServiceError>(slashed.error()).statusCode(), 404);
  EXPECT_EQ(lastRequest().path, "/api/v1/public/session-review/a%2Fb%20c/comments");
}

TEST_F(EditorialCommentStoreTest, RepliesOtherThanAValidListAreErrors) {
  const auto known = save(store(), note("r1")).value().size();
  struct Case {
    const char* name;
    std::optional<ServiceFault> fault;
    std::string token;
    std::string roomID;
    std::optional<Kind> kind;
    std::int64_t status;
    std::size_t listed;
  };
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
    if (fault) localService->setFault(ServiceEndpoint::sessionReviewComments, fault->limitedTo(1));
    const auto result = list(store(token, roomID));
    if (!kind) {
      ASSERT_TRUE(result) << name;
      EXPECT_EQ(result->size(), listed) << name;
      continue;
    }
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
  const auto unsafe = list(store("token-ann\r\nX-Injected: 1"));
  ASSERT_NE(commentTransportError(unsafe), nullptr);
  EXPECT_TRUE(localService->requests().empty());

  localService->setFault(ServiceEndpoint::sessionReviewComments, ServiceFault::oversized().limitedTo(1));
  const auto oversized = list(store());
  const auto* error = commentTransportError(oversized);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->replyTooLarge);

  auto target = store();
  target.apiBaseURL = "  ";
  EXPECT_EQ(commentServiceError(list(target))->kind(), Kind::invalidEndpointURL);
}

}  // namespace
}  // namespace qel::conference
