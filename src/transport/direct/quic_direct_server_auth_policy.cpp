/*
 * Takes one credential through a fixed order of calls: a group is admitted, reserves a stream,
 * proves the credential with a preface and is then promoted. Each step tests state left by the one
 * before, so a call out of order returns an error. The first good proof records the owner, and
 * from then on no group is admitted and no other preface is accepted.
 */
#include "transport/direct/quic_direct_server_auth_policy.hpp"

#include <algorithm>
#include <limits>

namespace qel::transport {

QUICDirectServerAuthPolicy QUICDirectServerAuthPolicy::make(QUICDirectClientAuth credential, std::uint64_t nowMs,
                                                            std::uint64_t nowMonotonicNs) {
  QUICDirectServerAuthPolicy policy;
  policy.monotonicExpiryNs = nowMonotonicNs;  // already expired unless the credential lives on
  if (credential.expiresAtMs > nowMs) {
    // The cap comes before the multiplication, so the product is at most 300,000 * 1,000,000 ns
    // and cannot overflow. A credential with 600,000 ms left gets 300 s.
    const std::uint64_t remainingNs = std::min(credential.expiresAtMs - nowMs, maximumLifetimeMs) * 1'000'000;
    // The sum stops at the largest value, since a wrapped one would be small and look already
    // expired.
    const std::uint64_t headroom = std::numeric_limits<std::uint64_t>::max() - nowMonotonicNs;
    policy.monotonicExpiryNs =
        remainingNs > headroom ? std::numeric_limits<std::uint64_t>::max() : nowMonotonicNs + remainingNs;
  }
  policy.credential = std::move(credential);
  return policy;
}

bool QUICDirectServerAuthPolicy::isPending(const platform::Uuid& group) const {
  return std::ranges::find(pendingGroups, group) != pendingGroups.end();
}

QUICDirectServerAuthPolicy::Outcome QUICDirectServerAuthPolicy::admitGroup(const platform::Uuid& group) {
  if (credentialOwnerGroupId || authenticatedGroupId) {
    return std::unexpected(QUICDirectAuthError::groupNotAuthenticated);
  }
  // Tested before the limit, so a repeated admission succeeds even when the list is full and takes
  // no second slot.
  if (isPending(group)) return {};
  if (pendingGroups.size() >= maximumPendingGroups) return std::unexpected(QUICDirectAuthError::groupLimitReached);
  pendingGroups.push_back(group);
  return {};
}

QUICDirectServerAuthPolicy::Outcome QUICDirectServerAuthPolicy::reserveAuthenticationStream(
    const platform::Uuid& group) {
  if (!isPending(group)) return std::unexpected(QUICDirectAuthError::unknownGroup);
  // The first reservation creates the count at zero. No method here lowers it, so the limit covers
  // all reservations a group ever makes.
  int& count = authenticationStreamCounts[group];
  if (count >= maximumAuthenticationStreams) return std::unexpected(QUICDirectAuthError::primaryStreamLimitReached);
  ++count;
  return {};
}

std::expected<platform::Uuid, QUICDirectAuthError> QUICDirectServerAuthPolicy::verifyClientAuthPreface(
    std::span<const std::uint8_t> preface, const platform::Uuid& group, std::uint64_t nowMs,
    std::uint64_t nowMonotonicNs) {
  using E = QUICDirectAuthError;
  if (!isPending(group)) return std::unexpected(E::unknownGroup);
  const auto streams = authenticationStreamCounts.find(group);
  if (streams == authenticationStreamCounts.end() || streams->second <= 0) return std::unexpected(E::unknownGroup);
  if (credentialConsumed || authenticatedGroupId) return std::unexpected(E::credentialConsumed);
  const auto secret = decodeClientAuthSecret(credential.secret);
  if (credential.version != 1 || !secret) return std::unexpected(E::invalidCredential);
  // Either clock can end the credential, and the exact moment of expiry already counts as expired.
  if (credential.expiresAtMs <= nowMs || monotonicExpiryNs <= nowMonotonicNs) return std::unexpected(E::expired);
  auto decoded = QUICDirectAuthWire::decodeClientAuthPreface(preface);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->connectionId != credential.connectionId) return std::unexpected(E::connectionMismatch);
  if (!QUICDirectAuthWire::constantTimeEquals(decoded->secret, *secret)) return std::unexpected(E::secretMismatch);
  // Reached only after all checks have passed, so a failed attempt can be repeated.
  credentialConsumed = true;
  credentialOwnerGroupId = group;
  return credential.connectionId;
}

QUICDirectServerAuthPolicy::Outcome QUICDirectServerAuthPolicy::promoteGroup(const platform::Uuid& group) {
  // The group stays pending after promotion, so promoting the owner again also succeeds.
  if (!credentialConsumed || credentialOwnerGroupId != group || !isPending(group)) {
    return std::unexpected(QUICDirectAuthError::groupNotAuthenticated);
  }
  authenticatedGroupId = group;
  return {};
}

bool QUICDirectServerAuthPolicy::isAuthenticatedGroup(const platform::Uuid& group) const {
  return authenticatedGroupId == group;
}

bool QUICDirectServerAuthPolicy::isCredentialOwner(const platform::Uuid& group) const {
  // Already true between proof and promotion, when isAuthenticatedGroup still says no.
  return credentialConsumed && credentialOwnerGroupId == group;
}

}  // namespace qel::transport
