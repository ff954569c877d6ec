// The host's admission state for one direct-session credential: which
// connection groups may try to prove it, how many authentication streams
// each may open, whether it has been proved, and which group became the
// session's primary path.
//
// A wrong or stale proof leaves the credential usable; the first correct
// one burns it. The credential's life on the host is also held on the
// monotonic clock, capped at 300 s from installation, so moving the wall
// clock cannot lengthen it. Clocks come in as arguments.
//
// Thread note: a plain value; the direct transport changes it under its own
// lock and stores it back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/data/uuid.hpp"
#include "transport/direct/quic_direct_auth_wire.hpp"
#include "transport/direct/quic_direct_client_auth.hpp"

namespace qel::transport {

struct QUICDirectServerAuthPolicy {
  static constexpr std::size_t maximumPendingGroups = 65;
  static constexpr int maximumAuthenticationStreams = 4;
  static constexpr std::uint64_t maximumLifetimeMs = 300'000;

  QUICDirectClientAuth credential;
  std::uint64_t monotonicExpiryNs = 0;
  std::vector<platform::Uuid> pendingGroups;  // admission order
  std::unordered_map<platform::Uuid, int> authenticationStreamCounts;
  std::optional<platform::Uuid> authenticatedGroupId;
  std::optional<platform::Uuid> credentialOwnerGroupId;
  bool credentialConsumed = false;

  // A fresh policy for a credential installed at these clock readings.
  static QUICDirectServerAuthPolicy make(QUICDirectClientAuth credential, std::uint64_t nowMs,
                                         std::uint64_t nowMonotonicNs);

  using Outcome = std::expected<void, QUICDirectAuthError>;

  Outcome admitGroup(const platform::Uuid& group);
  Outcome reserveAuthenticationStream(const platform::Uuid& group);
  // The proved connection identifier; every failure leaves the policy as it was.
  std::expected<platform::Uuid, QUICDirectAuthError> verifyClientAuthPreface(std::span<const std::uint8_t> preface,
                                                                             const platform::Uuid& group,
                                                                             std::uint64_t nowMs,
                                                                             std::uint64_t nowMonotonicNs);
  Outcome promoteGroup(const platform::Uuid& group);

  bool isAuthenticatedGroup(const platform::Uuid& group) const;
  bool isCredentialOwner(const platform::Uuid& group) const;

 private:
  bool isPending(const platform::Uuid& group) const;
};

}  // namespace qel::transport
