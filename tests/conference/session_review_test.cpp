#include <gtest/gtest.h>

#include "conference/review/http_session_review_transport.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/task.hpp"

namespace qel::conference {
namespace {

// Records every request and answers with the reply it is given.
class RecordingReviewHttp final : public services::HttpTransport {
 public:
  // Completes without waiting, so an operation built on it can finish in a single run of the
  // executor. The reply is copied and can serve several requests; a test that wants another one
  // sets it before the call.
  asio::awaitable<services::HttpOutcome> send(services::HttpRequest request) override {
    requests.push_back(std::move(request));
    co_return reply;
  }

  std::vector<services::HttpRequest> requests;
  services::HttpOutcome reply = services::HttpReply{200, {{"Content-Type", "application/json"}}, "{}"};
};

class HttpSessionReviewTransportTest : public ::testing::Test {
 protected:
  // Drives the operation to its end and returns its result. It relies on the operation having
  // finished once the executor is idle, which holds because the recorder never waits.
  SessionReviewTransportResult run(asio::awaitable<SessionReviewTransportResult> operation) {
    auto task = platform::spawn(executor, std::move(operation));
    executor.runUntilIdle();
    return *task.result();
  }

  static std::string header(const services::HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
      if (key == name) return value;
    }
    // A value of its own for a missing header, so that it cannot be mistaken for one sent empty.
    // Names are compared exactly, including letter case.
    return "<absent>";
  }

  static bool isInvalidEndpoint(const SessionReviewTransportResult& result) {
    // The error type is tested before std::get, which would throw if the result held a transport
    // error.
    return !result && std::holds_alternative<SessionReviewServiceError>(result.error()) &&
           std::get<SessionReviewServiceError>(result.error()).kind() ==
               SessionReviewServiceError::Kind::invalidEndpointURL;
  }

  platform::ManualExecutor executor;
  // Must stay above transport, which is initialised from it; members are set up in the order they
  // are declared.
  std::shared_ptr<RecordingReviewHttp> http = std::make_shared<RecordingReviewHttp>();
  HttpSessionReviewTransport transport{http};
};

TEST_F(HttpSessionReviewTransportTest, RequestsCarryTheEndpointTheTokenAndNoCaching) {
  // The endpoint has white space around it and slashes at its end, and both are removed before the
  // path is added. The slash in "room/1" becomes %2F, so it stays part of the room id and does not
  // start a new path segment.
  const auto result = run(transport.fetchSnapshot(" https://api.example.com// \n", "room/1", "PA_x", "tok en"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->statusCode, 200);
  EXPECT_EQ(result->contentType, "application/json");
  EXPECT_EQ(std::string(result->data.begin(), result->data.end()), "{}");

  ASSERT_EQ(http->requests.size(), 1u);
  const auto& request = http->requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "https://api.example.com/api/v1/public/session-review/room%2F1?participant_sid=PA_x");
  // The token goes into the header as it is, with its space.
  EXPECT_EQ(header(request, "Authorization"), "Bearer tok en");
  EXPECT_EQ(header(request, "Accept"), "application/json");
  EXPECT_EQ(header(request, "Cache-Control"), "no-store");
  EXPECT_EQ(request.timeout, std::chrono::seconds(30));
  EXPECT_EQ(request.idleTimeout, std::chrono::seconds(15));
  EXPECT_EQ(request.maximumReplyBytes, 0u);
}

TEST_F(HttpSessionReviewTransportTest, EachOperationHasItsPathQueryAndAcceptHeader) {
  const std::string base = "https://api.example.com";
  const std::string room = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
  ASSERT_TRUE(run(transport.fetchNoteDetail(base, room, "note/7", "", "t")));
  ASSERT_TRUE(run(transport.fetchFrameImage(base, room, "frame&1", "PA_1", "t")));
  ASSERT_TRUE(run(transport.postCommand(base, room, "hold", "t", {'{', '}'})));

  ASSERT_EQ(http->requests.size(), 3u);
  const std::string prefix = base + "/api/v1/public/session-review/" + room;
  // An empty sid still gives the query item, with an empty value.
  EXPECT_EQ(http->requests[0].url, prefix + "/notes/note%2F7?participant_sid=");
  EXPECT_EQ(header(http->requests[0], "Accept"), "application/json");
  // The "&" in the frame id stays as it is because it has no special meaning in a path, unlike the
  // "/" in the note id above.
  EXPECT_EQ(http->requests[1].url, prefix + "/frames/frame&1?participant_sid=PA_1");
  EXPECT_EQ(header(http->requests[1], "Accept"), "image/jpeg");
  // A still stops one byte past its limit and still arrives, cut.
  EXPECT_EQ(http->requests[1].maximumReplyBytes, 524289u);
  EXPECT_TRUE(http->requests[1].deliverCutReply);
  EXPECT_FALSE(http->requests[0].deliverCutReply);
  EXPECT_EQ(http->requests[2].method, "POST");
  EXPECT_EQ(http->requests[2].url, prefix + "/hold");
  EXPECT_EQ(header(http->requests[2], "Content-Type"), "application/json");
  EXPECT_EQ(http->requests[2].body, "{}");
}

TEST_F(HttpSessionReviewTransportTest, BadEndpointsAndCommandsFailBeforeAnythingIsSent) {
  // Nothing is left of this endpoint once its spaces and slashes are removed.
  EXPECT_TRUE(isInvalidEndpoint(run(transport.fetchSnapshot(" /// ", "room", "PA_x", "t"))));
  EXPECT_TRUE(isInvalidEndpoint(run(transport.fetchSnapshot("not a url", "room", "PA_x", "t"))));
  // Commands must match a known name exactly: "hold" is accepted in the test above, while "Hold"
  // is not. An unknown command gives the same error as a bad endpoint.
  for (const char* command : {"undo", "Hold", "hold/../resume", ""}) {
    EXPECT_TRUE(isInvalidEndpoint(run(transport.postCommand("https://api.example.com", "room", command, "t", {}))))
        << command;
  }
  EXPECT_TRUE(http->requests.empty());
}

TEST_F(HttpSessionReviewTransportTest, ATokenWithALineBreakIsNeverSent) {
  // The last token contains a zero byte, so its length is given explicitly; without it the string
  // would end after "a".
  const std::string tokens[] = {"abc\r\nX-Injected: 1", "abc\n", std::string("a\0b", 3)};
  for (const auto& token : tokens) {
    const auto result = run(transport.fetchSnapshot("https://api.example.com", "room", "PA_x", token));
    ASSERT_FALSE(result);
    // Reported as an HTTP transport error, not as an invalid endpoint, although no request reaches
    // the HTTP layer.
    EXPECT_TRUE(std::holds_alternative<services::HttpTransportError>(result.error()));
  }
  EXPECT_TRUE(http->requests.empty());
}

TEST_F(HttpSessionReviewTransportTest, HttpFailuresPassThroughAndAReplyWithoutStatusIsInvalid) {
  // The failure comes back in its own type with timedOut intact, so callers can still recognise a
  // timeout.
  http->reply = std::unexpected(services::HttpTransportError{.curlCode = 28, .timedOut = true, .reason = "timeout"});
  const auto failed = run(transport.fetchSnapshot("https://api.example.com", "room", "PA_x", "t"));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(std::holds_alternative<services::HttpTransportError>(failed.error()));
  EXPECT_TRUE(std::get<services::HttpTransportError>(failed.error()).timedOut);

  // A reply with no status at all cannot be judged by the caller, so it becomes a service error
  // here.
  http->reply = services::HttpReply{std::nullopt, {}, ""};
  const auto invalid = run(transport.fetchSnapshot("https://api.example.com", "room", "PA_x", "t"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(std::get<SessionReviewServiceError>(invalid.error()).kind(),
            SessionReviewServiceError::Kind::invalidHTTPResponse);

  // Statuses are handed on, never turned into failures here.
  http->reply = services::HttpReply{404, {}, "missing"};
  const auto notFound = run(transport.fetchSnapshot("https://api.example.com", "room", "PA_x", "t"));
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->statusCode, 404);
  // Without a Content-Type header the value is absent, not an empty string.
  EXPECT_FALSE(notFound->contentType);
}

TEST(SessionReviewServiceErrorTest, UserTexts) {
  using Kind = SessionReviewServiceError::Kind;
  // A missing or empty server message falls back to the text with the status number. Any other
  // message is shown unchanged, even with its outer spaces.
  const std::pair<SessionReviewServiceError, const char*> cases[] = {
      {SessionReviewServiceError::httpStatus(503, std::nullopt), "Session review request failed (503)."},
      {SessionReviewServiceError::httpStatus(409, ""), "Session review request failed (409)."},
      {SessionReviewServiceError::httpStatus(400, " Bad frame "), " Bad frame "},
      {SessionReviewServiceError(Kind::invalidEndpointURL), "Invalid session review endpoint URL."},
      {SessionReviewServiceError(Kind::invalidHTTPResponse), "Invalid response from session review server."},
      {SessionReviewServiceError(Kind::invalidSnapshotPayload), "Session review response did not match v1 protocol."},
      {SessionReviewServiceError(Kind::invalidNoteDetailPayload),
       "Saved frame note response did not match v1 protocol."},
      {SessionReviewServiceError(Kind::roomMismatch), "Session review response did not match current room."},
      {SessionReviewServiceError(Kind::sessionMismatch),
       "Session review response did not match active review session."},
      {SessionReviewServiceError(Kind::noteMismatch), "Saved frame note response did not match requested note."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
  // Errors with the same status but different messages are not equal.
  EXPECT_NE(SessionReviewServiceError::httpStatus(404, std::nullopt),
            SessionReviewServiceError::httpStatus(404, "gone"));
}

}  // namespace
}  // namespace qel::conference
