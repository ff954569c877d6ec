// A misbehaviour of the local service on one endpoint, so that clients'
// failure paths can be tested against a real server: a refusal with an
// error body and perhaps a Retry-After header, a broken or incomplete
// success reply, relay tokens that do not rotate, a delay, or a connection
// closed without any reply.
//
// A fault applies to the next `times` requests of its endpoint (unlimited
// when absent); several faults queued on one endpoint apply in turn.
//
// Text form (the program's --fault, and parseServiceFault):
//   ENDPOINT=[N*]KIND[:ARGUMENT]
// KIND:
//   rate-limited[:RETRY_AFTER]           429, Retry-After as given (seconds or an HTTP date)
//   waiting-for-streamer[:RETRY_AFTER]   503 RELAY_UNAVAILABLE, reason waiting_for_streamer
//   relay-unavailable[:REGION]           503 RELAY_UNAVAILABLE with that region
//   password-required | invalid-password 401 PASSWORD_REQUIRED / INVALID_PASSWORD
//   watermark-required                   400 WATERMARK_CONTRACT_REQUIRED
//   watermark-unavailable                503 WATERMARK_ENFORCEMENT_UNAVAILABLE
//   tenant-suspended                     403 TENANT_SUSPENDED
//   error:STATUS[:CODE]                  that status, with that code when given
//   malformed-json                       200 with a body that is not JSON
//   missing:MEMBER[,MEMBER...]           the usual reply without those members
//   repeat-tokens                        refreshes hand back the relay token already held
//   delay:MILLISECONDS                   the usual reply, that much later
//   close                                the connection closes without a reply
//   version:N                            the usual reply with "version" N
//   invalid-comment                      a saved-comments reply with one comment that breaks its rules
//   oversized-body                       the usual reply padded beyond 9 MiB
//   server-message:STATUS:TEXT           that status with {"message": TEXT}
//   server-error:STATUS:TEXT             that status with {"error": TEXT}
//   not-json:STATUS                      that status with a body that is not JSON
//   wrong-content-type                   the usual reply as "text/plain"
//   tampered-still                       a still with one byte changed
//   oversized-still                      a still of 2 MiB
//   invalid-note                         a snapshot with one note that breaks its rules
//   new-review-session                   the room's review starts afresh first
// e.g. "connect=2*rate-limited:5", "refresh-token=missing:expires_at".
//
// Thread note: plain values.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/calendar_fields.hpp"
#include "service/service_endpoint.hpp"

namespace qel::service {

// A reply that replaces the endpoint's own. Members left absent are not
// written; `rawBody`, when set, is sent instead of the JSON error body.
struct ServiceErrorReply {
  int status = 500;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<std::string> code;
  std::optional<std::string> region;
  std::optional<std::string> reason;
  std::optional<std::string> retryAfter;  // the header's text, verbatim
  std::optional<std::string> rawBody;

  // The JSON error body (or the raw one).
  std::string body() const;
};

// A refusal with "error" and "code" set.
ServiceErrorReply refusalBody(int status, std::string error, std::string code);

struct ServiceFault {
  // Waited before anything else (a server stop cuts it short).
  std::chrono::milliseconds delay{0};
  bool closeWithoutReply = false;
  std::optional<ServiceErrorReply> reply;
  bool malformedJson = false;
  // Taken out of a successful reply.
  std::vector<std::string> missingMembers;
  // Put into a successful reply: member name to a JSON text ("5", "\"p2p\"").
  std::map<std::string, std::string> replacedMembers;
  // The refresh endpoints hand back the relay token the session holds.
  bool repeatTokens = false;
  // Saved-comments replies: one comment without content added to the list.
  bool invalidComment = false;
  // The reply padded with a member of 9 MiB.
  bool oversizedBody = false;
  // Session review: the reply's Content-Type "text/plain"; a still with a
  // byte changed, or one of 2 MiB; a snapshot with an invalid note; a new
  // review session before the answer.
  bool wrongContentType = false;
  bool tamperedStill = false;
  bool oversizedStill = false;
  bool invalidNote = false;
  bool newReviewSession = false;
  std::optional<int> times;  // requests it applies to; absent: all

  static ServiceFault rateLimited(std::optional<std::string> retryAfter = {});
  static ServiceFault waitingForStreamer(std::optional<std::string> retryAfter = {});
  static ServiceFault relayUnavailable(std::optional<std::string> region = {}, std::optional<std::string> message = {});
  static ServiceFault errorCode(int status, std::string code, std::optional<std::string> message = {});
  static ServiceFault passwordRequired();
  static ServiceFault invalidPassword();
  static ServiceFault watermarkContractRequired();
  static ServiceFault watermarkEnforcementUnavailable();
  static ServiceFault tenantSuspended();
  // Any status with any body (not necessarily JSON).
  static ServiceFault rawReply(int status, std::string body);
  static ServiceFault malformed();
  static ServiceFault missing(std::vector<std::string> members);
  static ServiceFault replaced(std::map<std::string, std::string> members);
  static ServiceFault repeatedTokens();
  static ServiceFault delayed(std::chrono::milliseconds delay);
  static ServiceFault closedWithoutReply();
  static ServiceFault replyVersion(int version);
  static ServiceFault withInvalidComment();
  static ServiceFault oversized();
  // {"message": text} or {"error": text} with that status.
  static ServiceFault serverMessage(int status, std::string text);
  static ServiceFault serverError(int status, std::string text);
  static ServiceFault withWrongContentType();
  static ServiceFault withTamperedStill();
  static ServiceFault withOversizedStill();
  static ServiceFault withInvalidNote();
  static ServiceFault withNewReviewSession();

  // The same fault for the next `count` requests only.
  ServiceFault limitedTo(int count) const;

  // A Retry-After text holding `time` as an HTTP date.
  static std::string retryAfterDate(platform::SystemTime time);
};

struct ServiceFaultAssignment {
  ServiceEndpoint endpoint;
  ServiceFault fault;
};

// The text form above. Errors are one line.
std::expected<ServiceFaultAssignment, std::string> parseServiceFault(std::string_view text);

}  // namespace qel::service
