/*
 * Decides whether a received envelope may be handled, and remembers enough to refuse it a second
 * time. bind() sets the peer and clears the memory; admitSignalingEnvelope() runs its checks from
 * cheap to costly and changes state only after the last one; rollback() undoes one admission. The
 * deque holds the replay keys in order of age and the set finds them quickly, so both must hold
 * the same keys.
 */
#include "transport/p2p/p2p_signaling_session_gate.hpp"

#include <algorithm>
#include <limits>

#include "platform/data/unicode_normalization.hpp"

namespace qel::transport {
namespace {

bool isPresent(std::optional<std::string_view> text) { return text && !text->empty(); }

// Folds only `role`; `expected` must already be lower case.
bool roleIs(std::string_view role, std::string_view expected) {
  return std::ranges::equal(role, expected,
                            [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; });
}

// The NFC form, or the bytes as they are when they are no UTF-8 (such a
// text then equals only itself).
std::string normalized(std::string_view text) { return platform::nfcNormalized(text).value_or(std::string(text)); }

// The two ids have a fixed length of 36 once validated, so the key splits in one way only,
// whatever the sender's text contains.
std::string replayKeyOf(const P2PSignalingEnvelope& envelope) {
  std::string key = normalized(envelope.senderId);
  key += '\0';
  key += envelope.sessionId;
  key += '\0';
  key += envelope.messageId;
  return key;
}

}  // namespace

void P2PSignalingSessionGate::bind(std::optional<std::string_view> peer, std::optional<platform::Uuid> sessionId,
                                   bool createSession) {
  boundPeerId_ = peer ? std::optional(normalized(*peer)) : std::nullopt;
  // Without a peer no session is kept, even when `sessionId` is given.
  if (!peer) {
    activeSessionId_.reset();
  } else if (sessionId) {
    activeSessionId_ = sessionId;
  } else if (createSession) {
    activeSessionId_ = platform::Uuid::generate();
  } else {
    activeSessionId_.reset();
  }
  replayKeys_.clear();
  replaySet_.clear();
}

std::expected<P2PSignalingAdmission, P2PSignalingError> P2PSignalingSessionGate::admitSignalingEnvelope(
    std::string_view bytes, std::optional<std::string_view> senderIdentity, std::optional<std::string_view> role,
    std::optional<std::string_view> localIdentity, bool expectsPlayerPeer, std::uint64_t nowMs) {
  using enum P2PSignalingError;
  if (bytes.empty() || bytes.size() > maximumSignalingMessageBytes) return std::unexpected(oversize);
  if (!isPresent(senderIdentity)) return std::unexpected(unauthenticated);
  if (!boundPeerId_ || !isPresent(localIdentity)) return std::unexpected(unboundPeer);
  if (!role || !roleIs(*role, expectsPlayerPeer ? "player" : "streamer")) return std::unexpected(wrongRole);
  auto envelope = P2PSignalingEnvelope::parseCanonical(bytes);
  if (!envelope) return std::unexpected(malformed);

  const std::string sender = normalized(*senderIdentity);
  if (normalized(envelope->senderId) != sender) return std::unexpected(senderMismatch);
  if (sender != *boundPeerId_) return std::unexpected(wrongPeer);
  if (normalized(envelope->targetId) != normalized(*localIdentity)) return std::unexpected(wrongTarget);
  // The first test keeps the unsigned subtraction from wrapping at small clock values. With nowMs
  // 1,000,000 the oldest accepted timestamp is 700,000.
  if (nowMs > staleAfterMs && envelope->timestamp < nowMs - staleAfterMs) return std::unexpected(stale);
  // Tests for room before adding, as the sum could wrap to a small number. With nowMs 1,000,000 a
  // timestamp of 1,030,000 passes and 1,030,001 does not.
  if (nowMs > std::numeric_limits<std::uint64_t>::max() - futureToleranceMs ||
      envelope->timestamp > nowMs + futureToleranceMs) {
    return std::unexpected(future);
  }
  const auto session = platform::Uuid::parse(envelope->sessionId);
  if (!session) return std::unexpected(malformed);
  if (activeSessionId_ && *activeSessionId_ != *session) return std::unexpected(wrongSession);
  std::string key = replayKeyOf(*envelope);
  if (replaySet_.contains(key)) return std::unexpected(replay);

  replaySet_.insert(key);
  replayKeys_.push_back(key);
  // Admission 1025 drops the oldest key from both containers. A key enters only when the set lacks
  // it, so it stands in the deque once and erasing it from the set leaves no stale entry.
  while (replayKeys_.size() > replayMemory) {
    replaySet_.erase(replayKeys_.front());
    replayKeys_.pop_front();
  }
  // Must be read before the next line fills in the session, or rollback() would never learn that
  // this message started it.
  const bool started = !activeSessionId_;
  if (started) activeSessionId_ = *session;
  return P2PSignalingAdmission{std::move(*envelope), started, std::move(key)};
}

// Does nothing when the key is already gone, through bind(), eviction or an earlier rollback. A
// session started by this message is dropped only if no other key remains: after admitting A and
// then B, rolling back A keeps the session that B uses.
void P2PSignalingSessionGate::rollback(const P2PSignalingAdmission& admission) {
  if (replaySet_.erase(admission.replayKey) == 0) return;
  std::erase(replayKeys_, admission.replayKey);
  // Compared as UUID values: a session started by an upper-case id is the
  // same session, and is forgotten with the message that started it.
  if (admission.sessionStarted && replayKeys_.empty() && activeSessionId_ &&
      platform::Uuid::parse(admission.envelope.sessionId) == activeSessionId_) {
    activeSessionId_.reset();
  }
}

}  // namespace qel::transport
