// The viewer watermark policy: what the service requires a viewer's picture
// to carry (a visible, moving trace naming the viewer), read from the room
// information the service returns on connect and token refresh.
//
// A policy that cannot be honoured is an error, never silently ignored: the
// connect fails, so no picture is shown without a required trace. The policy
// is an immutable value, safe to read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/data/json.hpp"

namespace qel::core {

struct ViewerWatermarkPolicyError {
  enum class Kind : std::uint8_t { unsupportedVersion, invalidPolicy, enforcementUnavailable };

  Kind kind = Kind::invalidPolicy;
  std::int64_t version = 0;  // the received version; set for unsupportedVersion only

  static ViewerWatermarkPolicyError unsupportedVersion(std::int64_t received) {
    return {Kind::unsupportedVersion, received};
  }
  static ViewerWatermarkPolicyError invalidPolicy() { return {Kind::invalidPolicy, 0}; }
  static ViewerWatermarkPolicyError enforcementUnavailable() { return {Kind::enforcementUnavailable, 0}; }

  // The text the user sees.
  std::string_view description() const;

  friend bool operator==(const ViewerWatermarkPolicyError&, const ViewerWatermarkPolicyError&) = default;
};

struct ViewerWatermarkPolicy;

// Reading a policy fails either as JSON (a key missing or of the wrong type)
// or as a policy the player cannot honour.
using ViewerWatermarkPolicyDecodeError = std::variant<platform::JsonError, ViewerWatermarkPolicyError>;

struct ViewerWatermarkPolicy {
  // The room information member holding the policy, and the request member
  // (with its value) by which the client announces the contract it knows.
  static constexpr std::string_view roomInformationKey = "viewer_watermark_policy";
  static constexpr std::string_view contractRequestKey = "watermark_contract";
  static constexpr std::int64_t supportedContractVersion = 1;

  std::int64_t version = 1;
  bool enabled = false;
  std::string mode = "visible-trace";
  std::optional<std::string> viewerLabel;
  std::optional<std::string> viewerReference;
  std::optional<std::string> roomReference;
  std::optional<std::string> issuedAt;  // carried, never interpreted
  std::optional<std::string> pattern;
  std::optional<double> opacity;
  std::optional<std::int64_t> movementIntervalSeconds;
  std::optional<bool> showUTCTimestamp;

  // Version 1, not enabled, mode "visible-trace", nothing else; built once.
  static const ViewerWatermarkPolicy& disabled();

  // The policy in the room information member `member` (a pointer to the
  // member's value exactly as found, JSON null included; nullptr when the
  // room information has no such member):
  //   no member                       -> `fallback`
  //   not an object (null included)   -> invalidPolicy
  //   a JSON error while reading      -> invalidPolicy
  //   a policy error while reading    -> that error (unsupportedVersion keeps its version)
  // Do not look the member up with findJsonMember: it hides a null member,
  // which must fail rather than fall back.
  static std::expected<ViewerWatermarkPolicy, ViewerWatermarkPolicyError> fromJsonObject(
      const platform::Json* member, const ViewerWatermarkPolicy& fallback);

  // Reads a policy object. Multi-word fields are read under their snake_case
  // key, then (when that is absent or null) under their camelCase key. The
  // version must be 1 and the mode "visible-trace"; an enabled policy must be
  // enforceable.
  static std::expected<ViewerWatermarkPolicy, ViewerWatermarkPolicyDecodeError> fromJson(const platform::Json& value);

  // snake_case keys only; absent optional fields are left out.
  platform::Json toJson() const;

  // Enabled, version 1, mode "visible-trace", pattern "repeated-moving",
  // non-blank viewer label, viewer reference and room reference, and the UTC
  // timestamp flag set.
  bool isEnforceable() const;

  // Opacity to draw with, in [0.08, 0.28]; 0.16 when none was requested.
  double effectiveOpacity() const;

  // Seconds between moves, in [5, 120]; 15 when none was requested.
  std::int64_t effectiveMovementIntervalSeconds() const;

  // The trace text: the present label, viewer and room references joined
  // with " • ", followed by " • YYYY-MM-DD HH:MM UTC" of `now` when the UTC
  // timestamp flag is set.
  std::string label(std::chrono::system_clock::time_point now) const;

  friend bool operator==(const ViewerWatermarkPolicy&, const ViewerWatermarkPolicy&) = default;
};

}  // namespace qel::core
