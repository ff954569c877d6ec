// Admission of received signalling envelopes: only the bound peer, in the
// expected role, addressed to us, inside the clock window, of the active
// session and never twice. An admission can be rolled back when handling
// the message fails, so the same message may be sent again.
//
// Identities and replay keys are compared in NFC: a peer's identity in two
// normal forms is one identity, and one message in two forms is one replay.
// Clocks come in as arguments.
//
// Thread note: a plain value without a lock; the hybrid transport holds it
// and gives each operation exclusive access.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/data/uuid.hpp"
#include "transport/p2p/p2p_signaling_envelope.hpp"

namespace qel::transport {

struct P2PSignalingAdmission {
  P2PSignalingEnvelope envelope;
  bool sessionStarted = false;  // this admission made the envelope's session the active one
  std::string replayKey;

  friend bool operator==(const P2PSignalingAdmission&, const P2PSignalingAdmission&) = default;
};

class P2PSignalingSessionGate {
 public:
  static constexpr std::size_t replayMemory = 1024;
  static constexpr std::uint64_t staleAfterMs = 300'000;
  static constexpr std::uint64_t futureToleranceMs = 30'000;

  // Binds the one peer whose envelopes are admitted and forgets every
  // replay key. The session: `sessionId`, else a new one when
  // `createSession`, else none until an admitted envelope starts one.
  void bind(std::optional<std::string_view> peer, std::optional<platform::Uuid> sessionId, bool createSession);

  // `role` is the sender's "qel.role" attribute; `expectsPlayerPeer` is true
  // on the host. A rejection leaves the gate unchanged.
  std::expected<P2PSignalingAdmission, P2PSignalingError> admitSignalingEnvelope(
      std::string_view bytes, std::optional<std::string_view> senderIdentity, std::optional<std::string_view> role,
      std::optional<std::string_view> localIdentity, bool expectsPlayerPeer, std::uint64_t nowMs);

  void rollback(const P2PSignalingAdmission& admission);

  const std::optional<std::string>& boundPeerId() const { return boundPeerId_; }
  const std::optional<platform::Uuid>& activeSessionId() const { return activeSessionId_; }
  const std::deque<std::string>& replayKeys() const { return replayKeys_; }
  const std::unordered_set<std::string>& replaySet() const { return replaySet_; }

 private:
  std::optional<std::string> boundPeerId_;  // NFC
  std::optional<platform::Uuid> activeSessionId_;
  std::deque<std::string> replayKeys_;  // oldest first
  std::unordered_set<std::string> replaySet_;
};

}  // namespace qel::transport
