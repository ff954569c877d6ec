// The player's side of one authentication attempt: the preface is sent at
// most once, the host's acknowledgement is accepted at most once, and the
// attempt's racing handlers all see one state through the gate.
//
// Thread note: QUICDirectClientAcknowledgementPolicy is a plain value;
// QUICDirectClientAuthGate guards one with its mutex (a leaf lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "platform/data/uuid.hpp"

namespace qel::transport {

struct QUICDirectClientAcknowledgementPolicy {
  enum class State : std::uint8_t { readyToSendPreface, waitingForAcknowledgement, authenticated, failed };

  platform::Uuid connectionId;  // the credential's
  State state = State::readyToSendPreface;

  // readyToSendPreface -> waitingForAcknowledgement; false from any other
  // state, so the caller sends the preface only on true.
  bool beginWaitingForAcknowledgement();
  // Verifies the host's bytes while waiting: authenticated or failed.
  bool acceptAcknowledgement(std::span<const std::uint8_t> data);
  // The stream failed or the attempt timed out; authenticated stays.
  void fail();
};

class QUICDirectClientAuthGate {
 public:
  explicit QUICDirectClientAuthGate(const platform::Uuid& connectionId);

  bool beginWaitingForAcknowledgement();
  bool acceptAcknowledgement(std::span<const std::uint8_t> data);
  void fail();
  QUICDirectClientAcknowledgementPolicy::State state() const;

 private:
  mutable std::mutex lock_;
  QUICDirectClientAcknowledgementPolicy policy_;
};

}  // namespace qel::transport
