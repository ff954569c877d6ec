// The local relay in process for the end-to-end tests of the relay clients
// (the publisher transport, the relay receiver, the development publisher):
// on a port of the system's choosing, admitting each given token in every
// room.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "relay/local_relay.hpp"

namespace qel::transport::testing {

struct AdmittedToken {
  relay::RelayRole role;
  const char* token;
};

// A queue age for cases that check every record arrives: on a loaded
// machine the relay's writer can fall more than the live half second behind,
// and the relay would then drop the oldest records (and the pictures after
// them, until a keyframe).
inline constexpr platform::Duration kKeepEveryRecordAge = std::chrono::seconds(30);

// `refuseAboveVersion`: the protocol versions above it are refused, as by a
// relay that does not know them. `queueMaxAge`: how old a record may grow in
// a subscriber's queue before the relay drops it (half a second unless
// given).
inline std::expected<std::unique_ptr<relay::LocalRelay>, std::string> startLoopbackRelay(
    std::initializer_list<AdmittedToken> tokens, std::optional<std::uint8_t> refuseAboveVersion = std::nullopt,
    std::optional<platform::Duration> queueMaxAge = std::nullopt) {
  relay::RelayOptions options;
  options.port = 0;
  options.refuseAboveVersion = refuseAboveVersion;
  if (queueMaxAge) options.queueMaxAge = *queueMaxAge;
  for (const auto& [role, token] : tokens) {
    if (auto added = options.tokens.add(role, "*", token); !added) return std::unexpected(added.error());
  }
  return relay::LocalRelay::start(std::move(options));
}

}  // namespace qel::transport::testing
