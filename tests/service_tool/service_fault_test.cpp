// Faults of the local service: their text form, and what each does to a
// real request over TLS.
#include "service/service_fault.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/data/http_date.hpp"
#include "service_tool/service_tool_test_support.hpp"

namespace qel::service_tool_test {
namespace {

using platform::Json;
using service::ServiceEndpoint;
using service::ServiceFault;

// One row of the parse table: the command-line text and the parts of the parsed fault the loop
// compares. Kinds that set a flag or a delay instead of a reply are checked here for endpoint and
// count; most of them have their own field checked after the loop.
struct ParsedFaultCase {
  const char* text;
  ServiceEndpoint endpoint;
  int status;  // 0: no reply of its own
  // Empty when the reply carries no code, as with error:500. Comparing optionals makes an
  // unexpected code fail as surely as a wrong one.
  std::optional<std::string> code;
  // Kept as text, because the argument may be a number of seconds or an HTTP date.
  std::optional<std::string> retryAfter;
  // The N of N*KIND. Empty means the text gave no count, which is different from a count of 1.
  std::optional<int> times;
};

TEST(ServiceFaultText, EachKindReadsIntoItsFault) {
  // What follows the colon depends on the kind: rate-limited:7 gives a Retry-After of 7, while
  // relay-unavailable:eu-west gives a region, so that row expects no Retry-After. The date row has
  // colons and a comma inside its argument and must come through whole, so the parser may not
  // split it at a later colon.
  const ParsedFaultCase cases[] = {
      {"connect=rate-limited", ServiceEndpoint::connect, 429, "RATE_LIMITED", std::nullopt, std::nullopt},
      {"connect=2*rate-limited:7", ServiceEndpoint::connect, 429, "RATE_LIMITED", "7", 2},
      {"connect=rate-limited:Wed, 21 Oct 2026 07:28:00 GMT", ServiceEndpoint::connect, 429, "RATE_LIMITED",
       "Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"connect=waiting-for-streamer:5", ServiceEndpoint::connect, 503, "RELAY_UNAVAILABLE", "5", std::nullopt},
      {"refresh-token=relay-unavailable:eu-west", ServiceEndpoint::refreshToken, 503, "RELAY_UNAVAILABLE", std::nullopt,
       std::nullopt},
      {"connect=password-required", ServiceEndpoint::connect, 401, "PASSWORD_REQUIRED", std::nullopt, std::nullopt},
      {"connect=invalid-password", ServiceEndpoint::connect, 401, "INVALID_PASSWORD", std::nullopt, std::nullopt},
      {"connect=watermark-required", ServiceEndpoint::connect, 400, "WATERMARK_CONTRACT_REQUIRED", std::nullopt,
       std::nullopt},
      {"streamer-connect=watermark-unavailable", ServiceEndpoint::streamerConnect, 503,
       "WATERMARK_ENFORCEMENT_UNAVAILABLE", std::nullopt, std::nullopt},
      {"refresh-token=tenant-suspended", ServiceEndpoint::refreshToken, 403, "TENANT_SUSPENDED", std::nullopt,
       std::nullopt},
      {"login=error:500", ServiceEndpoint::login, 500, std::nullopt, std::nullopt, std::nullopt},
      {"streamer-rooms=error:403:INVALID_PASSWORD", ServiceEndpoint::streamerRooms, 403, "INVALID_PASSWORD",
       std::nullopt, std::nullopt},
      {"room-preview=3*malformed-json", ServiceEndpoint::roomPreview, 0, std::nullopt, std::nullopt, 3},
      {"live-session=close", ServiceEndpoint::liveSession, 0, std::nullopt, std::nullopt, std::nullopt},
      {"session-quality=delay:250", ServiceEndpoint::sessionQuality, 0, std::nullopt, std::nullopt, std::nullopt},
      {"streamer-refresh-token=repeat-tokens", ServiceEndpoint::streamerRefreshToken, 0, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const ParsedFaultCase& expected : cases) {
    // Names the row in a failure message, since the same assertions run for the whole table.
    SCOPED_TRACE(expected.text);
    auto parsed = service::parseServiceFault(expected.text);
    // Stops the test on a parse error, printing its text, because the lines below read through the
    // result.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->endpoint, expected.endpoint);
    EXPECT_EQ(parsed->fault.times, expected.times);
    // Rows with status 0 must have no reply at all. The continue also keeps the checks below from
    // reading a reply that is absent.
    if (expected.status == 0) {
      EXPECT_FALSE(parsed->fault.reply);
      continue;
    }
    ASSERT_TRUE(parsed->fault.reply);
    EXPECT_EQ(parsed->fault.reply->status, expected.status);
    EXPECT_EQ(parsed->fault.reply->code, expected.code);
    EXPECT_EQ(parsed->fault.reply->retryAfter, expected.retryAfter);
  }

  // The argument is split at its commas and the names keep the order in which they were given.
  auto missing = service::parseServiceFault("refresh-token=missing:expires_at,token");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->fault.missingMembers, (std::vector<std::string>{"expires_at", "token"}));
  // From here each kind is checked through the field it sets, which the table above has no column
  // for.
  EXPECT_EQ(service::parseServiceFault("connect=delay:250")->fault.delay, std::chrono::milliseconds(250));
  EXPECT_TRUE(service::parseServiceFault("connect=close")->fault.closeWithoutReply);
  EXPECT_TRUE(service::parseServiceFault("connect=malformed-json")->fault.malformedJson);
  EXPECT_TRUE(service::parseServiceFault("refresh-token=repeat-tokens")->fault.repeatTokens);
  // The table row for this text can show only that no Retry-After was set; the region itself is
  // checked here.
  EXPECT_EQ(service::parseServiceFault("refresh-token=relay-unavailable:eu-west")->fault.reply->region, "eu-west");

  // version:N has no field of its own: it becomes a replacement of the member "version" by the
  // text 2, the same mechanism that ServiceFault::replaced uses.
  const auto version = service::parseServiceFault("session-review-comments=version:2");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->endpoint, ServiceEndpoint::sessionReviewComments);
  EXPECT_EQ(version->fault.replacedMembers, (std::map<std::string, std::string>{{"version", "2"}}));
  const auto invalid = service::parseServiceFault("session-review-comments-resolve=invalid-comment");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->endpoint, ServiceEndpoint::sessionReviewCommentsResolve);
  EXPECT_TRUE(invalid->fault.invalidComment);
  EXPECT_TRUE(service::parseServiceFault("session-review-comments=oversized-body")->fault.oversizedBody);

  // The argument divides at its first colon only: 503 is the status and "Down: back soon" stays
  // whole, with its own colon.
  const auto message = service::parseServiceFault("session-review-snapshot=server-message:503:Down: back soon");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->endpoint, ServiceEndpoint::sessionReviewSnapshot);
  EXPECT_EQ(message->fault.reply->status, 503);
  // server-message and server-error differ in the member that carries the text, "message" or
  // "error". Neither body has a code, so the whole string is compared.
  EXPECT_EQ(message->fault.reply->body(), R"({"message":"Down: back soon"})");
  EXPECT_EQ(service::parseServiceFault("session-review-note=server-error:500:x")->fault.reply->body(),
            R"({"error":"x"})");
  EXPECT_EQ(service::parseServiceFault("session-review-command=not-json:502")->fault.reply->status, 502);
  // The still and note kinds take no argument; each one turns on a flag of its own.
  EXPECT_TRUE(service::parseServiceFault("session-review-frame=tampered-still")->fault.tamperedStill);
  EXPECT_TRUE(service::parseServiceFault("session-review-frame=oversized-still")->fault.oversizedStill);
  EXPECT_TRUE(service::parseServiceFault("session-review-frame=wrong-content-type")->fault.wrongContentType);
  EXPECT_TRUE(service::parseServiceFault("session-review-snapshot=invalid-note")->fault.invalidNote);
  EXPECT_TRUE(service::parseServiceFault("session-review-snapshot=new-review-session")->fault.newReviewSession);
}

// The messages are compared word for word, because qel_service prints them after "--fault: " on
// its command line. Changing a message means changing this table, and for an unknown kind the
// program test as well.
TEST(ServiceFaultText, MistakesAreOneLineErrors) {
  // Several rows sit just outside a limit: a count of 0, a status of 99, a delay of 600001. Others
  // separate near neighbours: error:500 is valid but error:500: has an empty code, and missing:,
  // has a separator but no name, so it reads like missing with no argument.
  const std::pair<const char*, const char*> cases[] = {
      {"connect", "a fault is given as ENDPOINT=KIND[:ARGUMENT]"},
      {"elsewhere=close", "unknown endpoint elsewhere (see --help)"},
      {"connect=explode", "unknown fault explode (see --help)"},
      {"connect=0*close", "a fault's count must be a whole number from 1: N*KIND"},
      {"connect=x*close", "a fault's count must be a whole number from 1: N*KIND"},
      {"connect=close:now", "fault close takes no argument"},
      {"connect=error", "fault error needs a status: error:STATUS[:CODE]"},
      {"connect=error:99", "fault error needs a status from 100 to 599"},
      {"connect=error:500:", "fault error has an empty code"},
      {"connect=missing", "fault missing needs members: missing:MEMBER[,MEMBER...]"},
      {"connect=missing:,", "fault missing needs members: missing:MEMBER[,MEMBER...]"},
      {"connect=delay:soon", "fault delay needs milliseconds from 0 to 600000: delay:MS"},
      {"connect=delay:600001", "fault delay needs milliseconds from 0 to 600000: delay:MS"},
      {"session-review-comments=version:two", "fault version needs a whole number: version:N"},
      {"session-review-comments=oversized-body:1", "fault oversized-body takes no argument"},
      {"session-review-snapshot=server-message:503", "fault server-message needs STATUS:TEXT"},
      {"session-review-snapshot=server-error", "fault server-error needs a status from 100 to 599"},
      {"session-review-snapshot=not-json:502:x", "fault not-json takes only a status"},
      {"session-review-frame=tampered-still:1", "fault tampered-still takes no argument"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto parsed = service::parseServiceFault(text);
    // Must hold before error() is read on the next line, since a parsed fault has no error to
    // give.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), error);
  }
}

// One row of the reply table: a fault and the complete HTTP answer it must produce.
struct FaultReplyCase {
  const char* name;
  ServiceFault fault;
  int status;
  // Compared as a whole object, so a member too many fails just like one that is missing.
  Json body;
  std::string retryAfter;  // empty: no header
};

TEST(ServiceFaultReplies, ErrorFaultsAnswerWithTheirStatusBodyAndRetryAfter) {
  auto service = startService();
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);
  // Made once and used both in the fault and as the expected header. Two separate calls could fall
  // on either side of a second and give different dates.
  const std::string inAnHour = ServiceFault::retryAfterDate(std::chrono::system_clock::now() + std::chrono::hours(1));
  // The optional members appear where their fault has something to say: "reason" for the waiting
  // streamer, "region" where one was given, "message" where there is a text. The last row shows
  // that a blank message of two spaces is passed on unchanged.
  const FaultReplyCase cases[] = {
      {"429 without Retry-After", ServiceFault::rateLimited(), 429,
       Json{{"error", "Too many requests"}, {"code", "RATE_LIMITED"}}, ""},
      {"429 in seconds", ServiceFault::rateLimited("120"), 429,
       Json{{"error", "Too many requests"}, {"code", "RATE_LIMITED"}}, "120"},
      {"429 as a date", ServiceFault::rateLimited(inAnHour), 429,
       Json{{"error", "Too many requests"}, {"code", "RATE_LIMITED"}}, inAnHour},
      {"waiting for the streamer", ServiceFault::waitingForStreamer("5"), 503,
       Json{{"error", "Relay unavailable"},
            {"message", "Waiting for the stream to start"},
            {"code", "RELAY_UNAVAILABLE"},
            {"reason", "waiting_for_streamer"}},
       "5"},
      {"relay unavailable in a region", ServiceFault::relayUnavailable("eu-west", "Relay full"), 503,
       Json{{"error", "Relay unavailable"},
            {"message", "Relay full"},
            {"code", "RELAY_UNAVAILABLE"},
            {"region", "eu-west"}},
       ""},
      {"password required", ServiceFault::passwordRequired(), 401,
       Json{{"error", "Password required"}, {"code", "PASSWORD_REQUIRED"}}, ""},
      {"invalid password", ServiceFault::invalidPassword(), 401,
       Json{{"error", "Invalid password"}, {"code", "INVALID_PASSWORD"}}, ""},
      {"watermark contract", ServiceFault::watermarkContractRequired(), 400,
       Json{{"error", "Watermark contract required"}, {"code", "WATERMARK_CONTRACT_REQUIRED"}}, ""},
      {"watermark enforcement", ServiceFault::watermarkEnforcementUnavailable(), 503,
       Json{{"error", "Watermark enforcement unavailable"}, {"code", "WATERMARK_ENFORCEMENT_UNAVAILABLE"}}, ""},
      {"tenant suspended", ServiceFault::tenantSuspended(), 403,
       Json{{"error", "Workspace suspended"}, {"code", "TENANT_SUSPENDED"}}, ""},
      {"any code", ServiceFault::errorCode(403, "INVALID_PASSWORD", "  "), 403,
       Json{{"error", "Request refused"}, {"message", "  "}, {"code", "INVALID_PASSWORD"}}, ""},
  };
  for (const FaultReplyCase& expected : cases) {
    SCOPED_TRACE(expected.name);
    // These faults have no count and would stay in force, so the loop relies on setFault replacing
    // the previous row's fault instead of queueing behind it.
    service->setFault(ServiceEndpoint::connect, expected.fault);
    // The request itself is a good one, answered with 200 when no fault is set, so the status seen
    // here comes from the fault.
    auto reply = probe.post("/api/v1/public/p2p/connect", connectBody("open"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, expected.status);
    EXPECT_EQ(reply->json(), expected.body);
    EXPECT_EQ(reply->header("Retry-After"), expected.retryAfter);
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
  }
  // The date form is a date the client's reader takes.
  EXPECT_TRUE(platform::parseHttpDate(inAnHour));

  // A raw reply is sent as it is.
  service->setFault(ServiceEndpoint::roomPreview, ServiceFault::rawReply(500, "<html>oops</html>"));
  // Body and status are compared directly, without json(), because the body is HTML.
  auto raw = probe.get("/api/v1/public/rooms/open");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 500);
  EXPECT_EQ(raw->body, "<html>oops</html>");
}

// Shows the difference between addFault, which queues behind earlier faults, and setFault, which
// replaces them, and how faults end: by using up their count or by being cleared.
TEST(ServiceFaultReplies, CountedFaultsApplyInTurnThenTheEndpointAnswersAgain) {
  auto service = startService();
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);
  // Two limited replies and then one waiting reply cover three requests, so the fourth finds the
  // queue empty.
  service->addFault(ServiceEndpoint::connect, ServiceFault::rateLimited("3").limitedTo(2));
  service->addFault(ServiceEndpoint::connect, ServiceFault::waitingForStreamer().limitedTo(1));
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(probe.post("/api/v1/public/p2p/connect", connectBody("open"))->status);
  // Requests one and two use up the first fault, three takes the second, and four gets the normal
  // answer.
  EXPECT_EQ(statuses, (std::vector<int>{429, 429, 503, 200}));
  // Other endpoints were never touched.
  EXPECT_EQ(probe.get("/api/v1/public/rooms/open")->status, 200);

  // This fault has no count, so it cannot run out by itself; the 200 that follows must come from
  // clearFault.
  service->setFault(ServiceEndpoint::connect, ServiceFault::rateLimited());
  service->clearFault(ServiceEndpoint::connect);
  EXPECT_EQ(probe.post("/api/v1/public/p2p/connect", connectBody("open"))->status, 200);
  service->setFault(ServiceEndpoint::roomPreview, ServiceFault::tenantSuspended());
  // Takes no endpoint, unlike clearFault, yet the fault set on the room preview must be gone.
  service->clearFaults();
  EXPECT_EQ(probe.get("/api/v1/public/rooms/open")->status, 200);
}

// These faults spoil a successful reply instead of replacing it with an error. Each is limited to
// one request, so the steps do not affect one another and a plain request works again after them.
TEST(ServiceFaultReplies, BrokenSuccessRepliesAndRepeatedTokens) {
  auto service = startService();
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);

  service->setFault(ServiceEndpoint::connect, ServiceFault::malformed().limitedTo(1));
  auto malformed = probe.post("/api/v1/public/p2p/connect", connectBody("open"));
  ASSERT_TRUE(malformed);
  // The status stays 200 while the body does not parse, so a client cannot learn of this fault
  // from the status alone.
  EXPECT_EQ(malformed->status, 200);
  EXPECT_FALSE(platform::parseJson(malformed->body));

  service->setFault(ServiceEndpoint::connect,
                    ServiceFault::missing({"server_url", "relay_subscriber_token"}).limitedTo(1));
  auto missing = probe.post("/api/v1/public/p2p/connect", connectBody("open"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 200);
  EXPECT_FALSE(missing->json().contains("server_url"));
  EXPECT_FALSE(missing->json().contains("relay_subscriber_token"));
  // The control: a member that was not named is still there, so the reply was trimmed and not
  // emptied.
  EXPECT_TRUE(missing->json().contains("token"));

  // A replacement is read as JSON where it is JSON, and otherwise taken as a string. The quoted
  // "p2p" gives the string p2p, 5 gives a number, and 2026-05-01 is no JSON value, so it arrives
  // as that text.
  service->setFault(
      ServiceEndpoint::connect,
      ServiceFault::replaced({{"room_type", "\"p2p\""}, {"token", "5"}, {"expires_at", "2026-05-01"}}).limitedTo(1));
  auto replaced = probe.post("/api/v1/public/p2p/connect", connectBody("open"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->json()["room_type"], "p2p");
  EXPECT_EQ(replaced->json()["token"], 5);
  EXPECT_EQ(replaced->json()["expires_at"], "2026-05-01");

  // The counted faults above are used up, so this is an ordinary reply. Its session values go into
  // the refresh request, and its relay token is the one both refreshes are compared with.
  auto connected = probe.post("/api/v1/public/p2p/connect", connectBody("open"));
  ASSERT_TRUE(connected);
  const Json description = connected->json();
  const Json refresh{{"room_key", "open"},
                     {"role", "player"},
                     {"room_name", description["room_name"]},
                     {"session_secret", description["session_secret"]},
                     {"participant_id", description["participant_id"]},
                     {"watermark_contract", 1}};
  service->setFault(ServiceEndpoint::refreshToken, ServiceFault::repeatedTokens().limitedTo(1));
  auto repeated = probe.post("/api/v1/public/p2p/refresh-token", refresh);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->json()["relay_subscriber_token"], description["relay_subscriber_token"]);
  // The same request once more, now without a fault, must bring a new token. This shows that the
  // equal token above was the fault's doing and not how refreshing normally works.
  auto rotated = probe.post("/api/v1/public/p2p/refresh-token", refresh);
  ASSERT_TRUE(rotated);
  EXPECT_NE(rotated->json()["relay_subscriber_token"], description["relay_subscriber_token"]);
}

// Covers both sides of a dropped connection: the client sees a transport error and no reply, and
// the service still records the request.
TEST(ServiceFaultReplies, AClosedConnectionGivesTheClientNoReplyAndIsRecordedAsSuch) {
  auto service = startService();
  ASSERT_TRUE(service);
  HttpsProbe probe(*service);
  service->setFault(ServiceEndpoint::connect, ServiceFault::closedWithoutReply().limitedTo(1));
  EXPECT_FALSE(probe.post("/api/v1/public/p2p/connect", connectBody("open")));
  EXPECT_NE(probe.lastError, httplib::Error::Success);
  // Exactly one entry also means that the client did not silently send the request again. The
  // check guards the index on the next line.
  ASSERT_EQ(service->requests(ServiceEndpoint::connect).size(), 1u);
  // A status of -1 marks a request that was never answered, so it cannot be mistaken for an HTTP
  // status.
  EXPECT_EQ(service->requests(ServiceEndpoint::connect)[0].status, -1);
  // The service itself carries on.
  auto next = probe.post("/api/v1/public/p2p/connect", connectBody("open"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(ServiceFaultReplies, ADelayedReplyStillArrivesAndStoppingCutsALongDelayShort) {
  auto service = startService();
  ASSERT_TRUE(service);
  service->setFault(ServiceEndpoint::roomPreview, ServiceFault::delayed(std::chrono::milliseconds(20)).limitedTo(1));
  {
    // The block ends this probe before the long delay is set up.
    HttpsProbe probe(*service);
    auto delayed = probe.get("/api/v1/public/rooms/open");
    ASSERT_TRUE(delayed);
    EXPECT_EQ(delayed->status, 200);
  }

  // A reply held for ten minutes would hold up the stop that long; the stop
  // ends it instead, without a reply.
  service->setFault(ServiceEndpoint::roomPreview, ServiceFault::delayed(std::chrono::minutes(10)));
  // The call blocks until the service stops, so it runs on a thread of its own with its own probe.
  // The loop after it waits for two recorded requests, the 20 ms one and this one, so that stop()
  // is not called before the held request has arrived. That works because a request is recorded
  // before its delay is over.
  auto pending = std::async(std::launch::async, [&] {
    HttpsProbe probe(*service);
    return probe.get("/api/v1/public/rooms/open").has_value();
  });
  while (service->requests(ServiceEndpoint::roomPreview).size() < 2) std::this_thread::yield();
  // Meanwhile the other endpoints answer as usual.
  {
    // Needs a probe of its own, since the other one is busy on its thread. An answer here shows
    // that a held reply does not block the service.
    HttpsProbe other(*service);
    auto live = other.get("/api/v1/public/rooms/open/session?live_only=true");
    // No reply counts as 0, so a failed request fails the comparison instead of reading an empty
    // result.
    EXPECT_EQ(live ? live->status : 0, 200);
  }
  service->stop();
  // Waits for the thread. False means the held request ended without a reply; if stop() did not
  // cut the delay short, the test would hang for up to ten minutes.
  EXPECT_FALSE(pending.get());
}

}  // namespace
}  // namespace qel::service_tool_test
