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

// How a subscriber's queue in the relay treats a slow viewer: as the live
// relay does (records older than half a second, or beyond its count and
// bytes, are dropped, and the pictures after a dropped one until a
// keyframe), or keeping every record, for cases that check every record
// arrives: on a loaded machine the relay's writer can fall well behind.
enum class LoopbackQueue { live, keepEveryRecord };

// `refuseAboveVersion`: the protocol versions above it are refused, as by a
// relay that does not know them.
inline std::expected<std::unique_ptr<relay::LocalRelay>, std::string> startLoopbackRelay(
    std::initializer_list<AdmittedToken> tokens, std::optional<std::uint8_t> refuseAboveVersion = std::nullopt,
    LoopbackQueue queue = LoopbackQueue::live) {
  relay::RelayOptions options;
  options.port = 0;
  options.refuseAboveVersion = refuseAboveVersion;
  if (queue == LoopbackQueue::keepEveryRecord) {
    options.queueMaxAge = std::chrono::seconds(30);
    options.queueCapacity = 16384;
    options.queueMaxBytes = 512u << 20;
  }
  for (const auto& [role, token] : tokens) {
    if (auto added = options.tokens.add(role, "*", token); !added) return std::unexpected(added.error());
  }
  return relay::LocalRelay::start(std::move(options));
}

}  // namespace qel::transport::testing
