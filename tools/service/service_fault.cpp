#include "service/service_fault.hpp"

#include <charconv>

#include "platform/data/http_date.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::service {
namespace {

ServiceFault replyFault(ServiceErrorReply reply) {
  ServiceFault fault;
  fault.reply = std::move(reply);
  return fault;
}

template <class Integer>
std::optional<Integer> parseDecimal(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string> splitMembers(std::string_view list) {
  std::vector<std::string> members;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view member = list.substr(0, comma);
    if (!member.empty()) members.emplace_back(member);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  return members;
}

// KIND[:ARGUMENT] without the count.
std::expected<ServiceFault, std::string> parseKind(std::string_view kind, std::optional<std::string_view> argument) {
  const auto optionalText = [&]() -> std::optional<std::string> {
    if (!argument) return std::nullopt;
    return std::string(*argument);
  };
  const auto noArgument = [&](ServiceFault fault) -> std::expected<ServiceFault, std::string> {
    if (argument) return std::unexpected("fault " + std::string(kind) + " takes no argument");
    return fault;
  };
  if (kind == "rate-limited") return ServiceFault::rateLimited(optionalText());
  if (kind == "waiting-for-streamer") return ServiceFault::waitingForStreamer(optionalText());
  if (kind == "relay-unavailable") return ServiceFault::relayUnavailable(optionalText());
  if (kind == "password-required") return noArgument(ServiceFault::passwordRequired());
  if (kind == "invalid-password") return noArgument(ServiceFault::invalidPassword());
  if (kind == "watermark-required") return noArgument(ServiceFault::watermarkContractRequired());
  if (kind == "watermark-unavailable") return noArgument(ServiceFault::watermarkEnforcementUnavailable());
  if (kind == "tenant-suspended") return noArgument(ServiceFault::tenantSuspended());
  if (kind == "malformed-json") return noArgument(ServiceFault::malformed());
  if (kind == "repeat-tokens") return noArgument(ServiceFault::repeatedTokens());
  if (kind == "close") return noArgument(ServiceFault::closedWithoutReply());
  if (kind == "invalid-comment") return noArgument(ServiceFault::withInvalidComment());
  if (kind == "oversized-body") return noArgument(ServiceFault::oversized());
  if (kind == "wrong-content-type") return noArgument(ServiceFault::withWrongContentType());
  if (kind == "tampered-still") return noArgument(ServiceFault::withTamperedStill());
  if (kind == "oversized-still") return noArgument(ServiceFault::withOversizedStill());
  if (kind == "invalid-note") return noArgument(ServiceFault::withInvalidNote());
  if (kind == "new-review-session") return noArgument(ServiceFault::withNewReviewSession());
  if (kind == "server-message" || kind == "server-error" || kind == "not-json") {
    const std::string_view rest = argument.value_or("");
    const std::size_t colon = rest.find(':');
    const auto status = parseDecimal<int>(rest.substr(0, colon));
    if (!status || *status < 100 || *status > 599) {
      return std::unexpected("fault " + std::string(kind) + " needs a status from 100 to 599");
    }
    if (kind == "not-json") {
      if (colon != std::string_view::npos) return std::unexpected("fault not-json takes only a status");
      return ServiceFault::rawReply(*status, "<html>Service error</html>");
    }
    if (colon == std::string_view::npos) return std::unexpected("fault " + std::string(kind) + " needs STATUS:TEXT");
    const std::string text(rest.substr(colon + 1));
    return kind == "server-message" ? ServiceFault::serverMessage(*status, text) : ServiceFault::serverError(*status, text);
  }
  if (kind == "version") {
    const auto version = argument ? parseDecimal<int>(*argument) : std::nullopt;
    if (!version) return std::unexpected("fault version needs a whole number: version:N");
    return ServiceFault::replyVersion(*version);
  }
  if (kind == "error") {
    if (!argument) return std::unexpected("fault error needs a status: error:STATUS[:CODE]");
    const std::size_t colon = argument->find(':');
    const auto status = parseDecimal<int>(argument->substr(0, colon));
    if (!status || *status < 100 || *status > 599) return std::unexpected("fault error needs a status from 100 to 599");
    if (colon == std::string_view::npos) return ServiceFault::rawReply(*status, R"({"error":"Request refused"})");
    const std::string_view code = argument->substr(colon + 1);
    if (code.empty()) return std::unexpected("fault error has an empty code");
    return ServiceFault::errorCode(*status, std::string(code));
  }
  if (kind == "missing") {
    auto members = argument ? splitMembers(*argument) : std::vector<std::string>{};
    if (members.empty()) return std::unexpected("fault missing needs members: missing:MEMBER[,MEMBER...]");
    return ServiceFault::missing(std::move(members));
  }
  if (kind == "delay") {
    const auto milliseconds = argument ? parseDecimal<unsigned>(*argument) : std::nullopt;
    if (!milliseconds || *milliseconds > 600'000) {
      return std::unexpected("fault delay needs milliseconds from 0 to 600000: delay:MS");
    }
    return ServiceFault::delayed(std::chrono::milliseconds(*milliseconds));
  }
  return std::unexpected("unknown fault " + std::string(kind) + " (see --help)");
}

}  // namespace

ServiceErrorReply refusalBody(int status, std::string error, std::string code) {
  ServiceErrorReply reply;
  reply.status = status;
  reply.error = std::move(error);
  reply.code = std::move(code);
  return reply;
}

std::string ServiceErrorReply::body() const {
  if (rawBody) return *rawBody;
  platform::Json object = platform::Json::object();
  platform::putOptionalJsonMember(object, "error", error);
  platform::putOptionalJsonMember(object, "message", message);
  platform::putOptionalJsonMember(object, "code", code);
  platform::putOptionalJsonMember(object, "region", region);
  platform::putOptionalJsonMember(object, "reason", reason);
  return platform::dumpJson(object).value_or("{}");
}

ServiceFault ServiceFault::rateLimited(std::optional<std::string> retryAfter) {
  ServiceErrorReply reply = refusalBody(429, "Too many requests", "RATE_LIMITED");
  reply.retryAfter = std::move(retryAfter);
  return replyFault(std::move(reply));
}

ServiceFault ServiceFault::waitingForStreamer(std::optional<std::string> retryAfter) {
  ServiceErrorReply reply = refusalBody(503, "Relay unavailable", "RELAY_UNAVAILABLE");
  reply.message = "Waiting for the stream to start";
  reply.reason = "waiting_for_streamer";
  reply.retryAfter = std::move(retryAfter);
  return replyFault(std::move(reply));
}

ServiceFault ServiceFault::relayUnavailable(std::optional<std::string> region, std::optional<std::string> message) {
  ServiceErrorReply reply = refusalBody(503, "Relay unavailable", "RELAY_UNAVAILABLE");
  reply.message = std::move(message);
  reply.region = std::move(region);
  return replyFault(std::move(reply));
}

ServiceFault ServiceFault::errorCode(int status, std::string code, std::optional<std::string> message) {
  ServiceErrorReply reply = refusalBody(status, "Request refused", std::move(code));
  reply.message = std::move(message);
  return replyFault(std::move(reply));
}

ServiceFault ServiceFault::passwordRequired() {
  return replyFault(refusalBody(401, "Password required", "PASSWORD_REQUIRED"));
}

ServiceFault ServiceFault::invalidPassword() {
  return replyFault(refusalBody(401, "Invalid password", "INVALID_PASSWORD"));
}

ServiceFault ServiceFault::watermarkContractRequired() {
  return replyFault(refusalBody(400, "Watermark contract required", "WATERMARK_CONTRACT_REQUIRED"));
}

ServiceFault ServiceFault::watermarkEnforcementUnavailable() {
  return replyFault(refusalBody(503, "Watermark enforcement unavailable", "WATERMARK_ENFORCEMENT_UNAVAILABLE"));
}

ServiceFault ServiceFault::tenantSuspended() {
  return replyFault(refusalBody(403, "Workspace suspended", "TENANT_SUSPENDED"));
}

ServiceFault ServiceFault::rawReply(int status, std::string body) {
  ServiceErrorReply reply;
  reply.status = status;
  reply.rawBody = std::move(body);
  return replyFault(std::move(reply));
}

ServiceFault ServiceFault::malformed() {
  ServiceFault fault;
  fault.malformedJson = true;
  return fault;
}

ServiceFault ServiceFault::missing(std::vector<std::string> members) {
  ServiceFault fault;
  fault.missingMembers = std::move(members);
  return fault;
}

ServiceFault ServiceFault::replaced(std::map<std::string, std::string> members) {
  ServiceFault fault;
  fault.replacedMembers = std::move(members);
  return fault;
}

ServiceFault ServiceFault::repeatedTokens() {
  ServiceFault fault;
  fault.repeatTokens = true;
  return fault;
}

ServiceFault ServiceFault::delayed(std::chrono::milliseconds delay) {
  ServiceFault fault;
  fault.delay = delay;
  return fault;
}

ServiceFault ServiceFault::closedWithoutReply() {
  ServiceFault fault;
  fault.closeWithoutReply = true;
  return fault;
}

ServiceFault ServiceFault::replyVersion(int version) { return replaced({{"version", std::to_string(version)}}); }

ServiceFault ServiceFault::withInvalidComment() {
  ServiceFault fault;
  fault.invalidComment = true;
  return fault;
}

ServiceFault ServiceFault::oversized() {
  ServiceFault fault;
  fault.oversizedBody = true;
  return fault;
}

ServiceFault ServiceFault::serverMessage(int status, std::string text) {
  ServiceErrorReply reply;
  reply.status = status;
  reply.message = std::move(text);
  return replyFault(std::move(reply));
}

ServiceFault ServiceFault::serverError(int status, std::string text) {
  ServiceErrorReply reply;
  reply.status = status;
  reply.error = std::move(text);
  return replyFault(std::move(reply));
}

ServiceFault ServiceFault::withWrongContentType() {
  ServiceFault fault;
  fault.wrongContentType = true;
  return fault;
}

ServiceFault ServiceFault::withTamperedStill() {
  ServiceFault fault;
  fault.tamperedStill = true;
  return fault;
}

ServiceFault ServiceFault::withOversizedStill() {
  ServiceFault fault;
  fault.oversizedStill = true;
  return fault;
}

ServiceFault ServiceFault::withInvalidNote() {
  ServiceFault fault;
  fault.invalidNote = true;
  return fault;
}

ServiceFault ServiceFault::withNewReviewSession() {
  ServiceFault fault;
  fault.newReviewSession = true;
  return fault;
}

ServiceFault ServiceFault::limitedTo(int count) const {
  ServiceFault fault = *this;
  fault.times = count;
  return fault;
}

std::string ServiceFault::retryAfterDate(platform::SystemTime time) { return platform::formatHttpDate(time); }

std::expected<ServiceFaultAssignment, std::string> parseServiceFault(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::unexpected("a fault is given as ENDPOINT=KIND[:ARGUMENT]");
  const std::string_view endpointName = text.substr(0, equals);
  const auto endpoint = platform::fromWire<ServiceEndpoint>(endpointName);
  if (!endpoint) return std::unexpected("unknown endpoint " + std::string(endpointName) + " (see --help)");
  std::string_view faultText = text.substr(equals + 1);

  std::optional<int> times;
  if (const std::size_t star = faultText.find('*'); star != std::string_view::npos && faultText.find(':') > star) {
    times = parseDecimal<int>(faultText.substr(0, star));
    if (!times || *times < 1) return std::unexpected("a fault's count must be a whole number from 1: N*KIND");
    faultText.remove_prefix(star + 1);
  }
  const std::size_t colon = faultText.find(':');
  const std::string_view kind = faultText.substr(0, colon);
  std::optional<std::string_view> argument;
  if (colon != std::string_view::npos) argument = faultText.substr(colon + 1);
  auto fault = parseKind(kind, argument);
  if (!fault) return std::unexpected(fault.error());
  fault->times = times;
  return ServiceFaultAssignment{*endpoint, std::move(*fault)};
}

}  // namespace qel::service
