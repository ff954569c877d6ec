#include "core/viewer_watermark_policy.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "core/whitespace_trim.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::core {

namespace {

using platform::Json;
using platform::JsonError;

constexpr std::string_view visibleTraceMode = "visible-trace";
constexpr std::string_view repeatedMovingPattern = "repeated-moving";
constexpr std::string_view labelSeparator = " \xE2\x80\xA2 ";  // space, U+2022 BULLET, space

constexpr double defaultOpacity = 0.16;
constexpr double minimumOpacity = 0.08;
constexpr double maximumOpacity = 0.28;
constexpr std::int64_t defaultMovementIntervalSeconds = 15;
constexpr std::int64_t minimumMovementIntervalSeconds = 5;
constexpr std::int64_t maximumMovementIntervalSeconds = 120;

// A number that JSON text can hold; a non-finite double can only appear in a
// value built in memory, and could not have been serialised for the service.
constexpr auto finiteJsonDouble = [](const Json& value, std::string_view path) -> platform::JsonResult<double> {
  auto number = platform::readJsonDouble(value, path);
  if (number && !std::isfinite(*number)) {
    return std::unexpected(JsonError::dataCorrupted(path, "Number is not representable in JSON"));
  }
  return number;
};

bool isBlank(const std::optional<std::string>& text) { return !text || trimmingWhitespaceAndNewlines(*text).empty(); }

platform::JsonResult<ViewerWatermarkPolicy> readMembers(const Json& value) {
  ViewerWatermarkPolicy policy;
  platform::JsonObjectReader reader(value, {});
  reader.required("version", platform::jsonInteger<std::int64_t>, policy.version);
  reader.required("enabled", platform::jsonBool, policy.enabled);
  reader.required("mode", platform::jsonString, policy.mode);
  reader.optional("pattern", platform::jsonString, policy.pattern);
  reader.optional("opacity", finiteJsonDouble, policy.opacity);
  // Both spellings are accepted; the service's snake_case one wins.
  reader.optional({"viewer_label", "viewerLabel"}, platform::jsonString, policy.viewerLabel);
  reader.optional({"viewer_reference", "viewerReference"}, platform::jsonString, policy.viewerReference);
  reader.optional({"room_reference", "roomReference"}, platform::jsonString, policy.roomReference);
  reader.optional({"issued_at", "issuedAt"}, platform::jsonString, policy.issuedAt);
  reader.optional({"movement_interval_seconds", "movementIntervalSeconds"}, platform::jsonInteger<std::int64_t>,
                  policy.movementIntervalSeconds);
  reader.optional({"show_utc_timestamp", "showUtcTimestamp"}, platform::jsonBool, policy.showUTCTimestamp);
  return reader.finish(std::move(policy));
}

}  // namespace

std::string_view ViewerWatermarkPolicyError::description() const {
  switch (kind) {
    case Kind::unsupportedVersion:
    case Kind::invalidPolicy:
      return "The required viewer watermark could not be applied. Update QEL or contact the room administrator.";
    case Kind::enforcementUnavailable:
      return "Viewer watermarking is required for this session, but could not be confirmed.";
  }
  return {};
}

const ViewerWatermarkPolicy& ViewerWatermarkPolicy::disabled() {
  // A function-local static is initialised exactly once, thread-safely.
  static const ViewerWatermarkPolicy policy{};
  return policy;
}

std::expected<ViewerWatermarkPolicy, ViewerWatermarkPolicyDecodeError> ViewerWatermarkPolicy::fromJson(
    const Json& value) {
  auto read = readMembers(value);
  if (!read) return std::unexpected(ViewerWatermarkPolicyDecodeError(std::move(read.error())));
  ViewerWatermarkPolicy& policy = *read;

  if (policy.version != supportedContractVersion) {
    return std::unexpected(ViewerWatermarkPolicyError::unsupportedVersion(policy.version));
  }
  // The mode is checked even when disabled: an unknown mode means a contract
  // this player does not understand.
  if (policy.mode != visibleTraceMode) return std::unexpected(ViewerWatermarkPolicyError::invalidPolicy());
  if (policy.enabled && !policy.isEnforceable()) {
    return std::unexpected(ViewerWatermarkPolicyError::invalidPolicy());
  }
  return std::move(policy);
}

std::expected<ViewerWatermarkPolicy, ViewerWatermarkPolicyError> ViewerWatermarkPolicy::fromJsonObject(
    const Json* member, const ViewerWatermarkPolicy& fallback) {
  if (member == nullptr) return fallback;
  // A null member is a service that means to say something about the
  // watermark but says nothing readable: fail rather than fall back.
  if (!member->is_object()) return std::unexpected(ViewerWatermarkPolicyError::invalidPolicy());

  auto policy = fromJson(*member);
  if (policy) return std::move(*policy);
  if (const auto* policyError = std::get_if<ViewerWatermarkPolicyError>(&policy.error())) {
    return std::unexpected(*policyError);
  }
  return std::unexpected(ViewerWatermarkPolicyError::invalidPolicy());
}

Json ViewerWatermarkPolicy::toJson() const {
  Json out = Json::object();
  out["version"] = version;
  out["enabled"] = enabled;
  out["mode"] = mode;
  const auto put = [&out](std::string_view key, const auto& field) {
    platform::putOptionalJsonMember(out, key, field);
  };
  put("viewer_label", viewerLabel);
  put("viewer_reference", viewerReference);
  put("room_reference", roomReference);
  put("issued_at", issuedAt);
  put("pattern", pattern);
  // JSON cannot hold a non-finite opacity; leaving it out draws the default.
  if (opacity && std::isfinite(*opacity)) out["opacity"] = *opacity;
  put("movement_interval_seconds", movementIntervalSeconds);
  put("show_utc_timestamp", showUTCTimestamp);
  return out;
}

bool ViewerWatermarkPolicy::isEnforceable() const {
  if (version != supportedContractVersion || !enabled) return false;
  if (mode != visibleTraceMode) return false;
  if (pattern != repeatedMovingPattern) return false;
  if (isBlank(viewerLabel) || isBlank(viewerReference) || isBlank(roomReference)) return false;
  return showUTCTimestamp == true;
}

double ViewerWatermarkPolicy::effectiveOpacity() const {
  const double requested = opacity.value_or(defaultOpacity);
  // Written so that NaN fails the comparison and takes the floor: a trace
  // must never become invisible.
  const double raised = requested >= minimumOpacity ? requested : minimumOpacity;
  return raised <= maximumOpacity ? raised : maximumOpacity;
}

std::int64_t ViewerWatermarkPolicy::effectiveMovementIntervalSeconds() const {
  if (!movementIntervalSeconds) return defaultMovementIntervalSeconds;
  return std::clamp(*movementIntervalSeconds, minimumMovementIntervalSeconds, maximumMovementIntervalSeconds);
}

std::string ViewerWatermarkPolicy::label(std::chrono::system_clock::time_point now) const {
  // Present parts are joined even when blank: the text shows exactly what the
  // service sent.
  std::string joined;
  bool first = true;
  for (const auto* part : {&viewerLabel, &viewerReference, &roomReference}) {
    if (!*part) continue;
    if (!first) joined += labelSeparator;
    joined += **part;
    first = false;
  }
  if (showUTCTimestamp != true) return joined;

  using namespace std::chrono;
  // Split in whole seconds: near the lower end of the clock's range the
  // start of the day is not representable in the clock's own nanoseconds.
  const auto second = floor<seconds>(now);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{floor<minutes>(second - day)};
  return fmt::format("{}{}{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", joined, labelSeparator,
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count());
}

}  // namespace qel::core
