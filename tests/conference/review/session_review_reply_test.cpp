/*
 * Checks how a finished HTTP reply is judged and how a command body is written, with plain
 * function calls and no controller or transport. The request kind and the status together decide
 * the outcome, and for a failure the body may supply the error text. Command bodies are built the
 * other way round: the caller's keys go in first, and the common keys replace those of the same
 * name.
 */
#include <gtest/gtest.h>

#include "conference/review/session_review_reply.hpp"

namespace qel::conference {
namespace {

using Outcome = SessionReviewReplyOutcome::Kind;
using Request = SessionReviewRequestKind;

SessionReviewHTTPResponse reply(std::int64_t status, std::string_view body = "") {
  return {.statusCode = status, .contentType = "application/json", .data = {body.begin(), body.end()}};
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(SessionReviewReplyTest, StatusRulesDependOnTheRequest) {
  struct Case {
    Request request;
    std::int64_t status;
    Outcome outcome;
  };
  // The codes 404, 405 and 501 mean unavailable for a snapshot but plain failure for the other
  // kinds, and 409 is a conflict for a command alone. The values 199, 299 and 300 pin the edges of
  // the success range.
  const Case cases[] = {
      {Request::snapshot, 200, Outcome::success},       {Request::command, 299, Outcome::success},
      {Request::frameImage, 204, Outcome::success},     {Request::snapshot, 404, Outcome::reviewUnavailable},
      {Request::snapshot, 405, Outcome::reviewUnavailable}, {Request::snapshot, 501, Outcome::reviewUnavailable},
      {Request::noteDetail, 404, Outcome::failed},      {Request::frameImage, 501, Outcome::failed},
      {Request::command, 405, Outcome::failed},         {Request::command, 409, Outcome::conflict},
      {Request::snapshot, 409, Outcome::failed},        {Request::snapshot, 199, Outcome::failed},
      {Request::command, 300, Outcome::failed},         {Request::snapshot, 302, Outcome::failed},
      {Request::noteDetail, 500, Outcome::failed},
  };
  for (const auto& [request, status, outcome] : cases) {
    const auto read = readSessionReviewReply(request, reply(status));
    EXPECT_EQ(read.kind, outcome) << static_cast<int>(request) << " " << status;
    // An error comes with the failed outcome only. Conflict and unavailable are told by their kind
    // and carry none.
    EXPECT_EQ(read.error.has_value(), outcome == Outcome::failed) << status;
    if (read.error) EXPECT_EQ(*read.error, SessionReviewServiceError::httpStatus(status, std::nullopt));
  }
}

TEST(SessionReviewReplyTest, AFailureCarriesTheServerMessage) {
  const auto read = readSessionReviewReply(Request::noteDetail, reply(503, R"({"message":"  Busy \n"})"));
  ASSERT_TRUE(read.error);
  // Trimming is used to decide whether a message is blank, not to change it: the spaces and the
  // newline reach the description as sent.
  EXPECT_EQ(read.error->description(), "  Busy \n");
  const auto plain = readSessionReviewReply(Request::snapshot, reply(500, "<html>oops</html>"));
  ASSERT_TRUE(plain.error);
  EXPECT_EQ(plain.error->description(), "Session review request failed (500).");
}

TEST(SessionReviewReplyTest, ServerMessagePrefersANonBlankMessageThenAnError) {
  // A message that is blank or not a string, such as 7, lets the error key be tried. Bodies that
  // do not parse, or whose top level is not an object, give no message and do not throw.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"({"message":"Frame gone","error":"x"})", "Frame gone"},
      {R"({"message":" \n\t","error":"conflict"})", "conflict"},
      {R"({"message":7,"error":" kept as sent "})", " kept as sent "},
      {R"({"message":"","error":"  "})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"(["message"])", std::nullopt},
      {R"("message")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"message":"cut)", std::nullopt},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(serverErrorMessage(bytes(body)), message) << body;
}

TEST(SessionReviewReplyTest, CommandBodiesCarryTheCommonKeysOverTheirOwn) {
  // The caller tries to set version, participantSid and sessionId, and all three are replaced. The
  // expectedRevision is not a common key, so it passes through unchanged, even as a string.
  const auto body = sessionReviewCommandBody(
      {{"type", "undo"}, {"version", 9}, {"participantSid", "forged"}, {"sessionId", 3}, {"expectedRevision", "4"}},
      "PA_local", "0f8e2c4a-1b2c-4d3e-8f90-123456789abc");
  ASSERT_TRUE(body);
  const auto written = nlohmann::json::parse(*body);
  EXPECT_EQ(written, (nlohmann::json{{"type", "undo"},
                                     {"version", 1},
                                     {"participantSid", "PA_local"},
                                     {"sessionId", "0f8e2c4a-1b2c-4d3e-8f90-123456789abc"},
                                     {"expectedRevision", "4"}}));
  // None of the values contains a space, so one found here could come only from formatting.
  EXPECT_EQ(std::string(body->begin(), body->end()).find(' '), std::string::npos);  // compact

  // An array has no place for the common keys, and the bytes in the second case are not valid
  // UTF-8, which JSON text cannot carry. Both give no body instead of a broken one.
  EXPECT_FALSE(sessionReviewCommandBody(nlohmann::json::array(), "PA", "s"));
  EXPECT_FALSE(sessionReviewCommandBody({{"content", std::string("\xff\xfe")}}, "PA", "s"));
}

}  // namespace
}  // namespace qel::conference
