#include "conference/review/session_review_reply.hpp"

#include "core/whitespace_trim.hpp"

namespace qel::conference {

namespace {

bool isReviewAbsentStatus(std::int64_t status) { return status == 404 || status == 405 || status == 501; }

std::optional<std::string> nonBlankText(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (core::trimmingWhitespaceAndNewlines(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

SessionReviewReplyOutcome readSessionReviewReply(SessionReviewRequestKind request,
                                                 const SessionReviewHTTPResponse& response) {
  using Kind = SessionReviewReplyOutcome::Kind;
  const auto status = response.statusCode;
  if (status >= 200 && status <= 299) return {Kind::success, std::nullopt};
  if (request == SessionReviewRequestKind::snapshot && isReviewAbsentStatus(status)) {
    return {Kind::reviewUnavailable, std::nullopt};
  }
  if (request == SessionReviewRequestKind::command && status == 409) return {Kind::conflict, std::nullopt};
  return {Kind::failed, SessionReviewServiceError::httpStatus(status, serverErrorMessage(response.data))};
}

std::optional<std::string> serverErrorMessage(std::span<const std::uint8_t> body) {
  const auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  if (auto message = nonBlankText(parsed, "message")) return message;
  return nonBlankText(parsed, "error");
}

std::optional<std::vector<std::uint8_t>> sessionReviewCommandBody(nlohmann::json fields,
                                                                  std::string_view participantSid,
                                                                  std::string_view sessionId) {
  if (!fields.is_object()) return std::nullopt;
  fields["version"] = 1;
  fields["participantSid"] = std::string(participantSid);
  fields["sessionId"] = std::string(sessionId);
  try {
    const auto text = fields.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  } catch (const nlohmann::json::type_error&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return std::nullopt;
  }
}

}  // namespace qel::conference
