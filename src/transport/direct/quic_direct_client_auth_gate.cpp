/*
 * Runs one acknowledgement exchange as a four-state machine in two layers. The policy checks the
 * current state before each transition, and the gate makes the same calls under its mutex.
 * acceptAcknowledgement can succeed only after beginWaitingForAcknowledgement has returned true.
 * No method here leads out of authenticated or failed, so a new attempt needs a new gate.
 */
#include "transport/direct/quic_direct_client_auth_gate.hpp"

#include "transport/direct/quic_direct_auth_wire.hpp"

namespace qel::transport {

using State = QUICDirectClientAcknowledgementPolicy::State;

bool QUICDirectClientAcknowledgementPolicy::beginWaitingForAcknowledgement() {
  if (state != State::readyToSendPreface) return false;
  state = State::waitingForAcknowledgement;
  return true;
}

bool QUICDirectClientAcknowledgementPolicy::acceptAcknowledgement(std::span<const std::uint8_t> data) {
  if (state != State::waitingForAcknowledgement) return false;
  const bool accepted = QUICDirectAuthWire::verifyClientAuthAcknowledgement(data, connectionId).has_value();
  // One bad acknowledgement is final: the state becomes failed, and a valid one that follows is
  // refused by the check above.
  state = accepted ? State::authenticated : State::failed;
  return accepted;
}

void QUICDirectClientAcknowledgementPolicy::fail() {
  // A timeout that loses the race against an accepted acknowledgement must not undo it.
  if (state != State::authenticated) state = State::failed;
}

QUICDirectClientAuthGate::QUICDirectClientAuthGate(const platform::Uuid& connectionId)
    : policy_{connectionId, State::readyToSendPreface} {}

bool QUICDirectClientAuthGate::beginWaitingForAcknowledgement() {
  const std::lock_guard guard(lock_);
  return policy_.beginWaitingForAcknowledgement();
}

bool QUICDirectClientAuthGate::acceptAcknowledgement(std::span<const std::uint8_t> data) {
  const std::lock_guard guard(lock_);
  return policy_.acceptAcknowledgement(data);
}

void QUICDirectClientAuthGate::fail() {
  const std::lock_guard guard(lock_);
  policy_.fail();
}

QUICDirectClientAcknowledgementPolicy::State QUICDirectClientAuthGate::state() const {
  const std::lock_guard guard(lock_);
  return policy_.state;
}

}  // namespace qel::transport
