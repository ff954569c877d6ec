// The state of a connection as the player shows it: connecting, connected,
// reconnecting (with the attempt), failed (with the reason) or
// disconnected. Apart from reconnection_state_machine.hpp, which drives it,
// so that the many headers that only show a state need no run loop.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

namespace qel::core {

class ConnectionState {
 public:
  enum class Kind : std::uint8_t { reconnecting, failed, disconnected, connecting, connected };

  ConnectionState() = default;  // disconnected

  static ConnectionState reconnecting(std::int64_t attempt) { return {Kind::reconnecting, attempt, {}}; }
  static ConnectionState failed(std::string reason) { return {Kind::failed, 0, std::move(reason)}; }
  static ConnectionState disconnected() { return {}; }
  static ConnectionState connecting() { return {Kind::connecting, 0, {}}; }
  static ConnectionState connected() { return {Kind::connected, 0, {}}; }

  Kind kind() const { return kind_; }
  // The attempt now being made (from 1) while reconnecting; 0 otherwise.
  std::int64_t attempt() const { return attempt_; }
  // Why reconnecting failed; empty for every other case.
  const std::string& reason() const { return reason_; }

  // For logs: "reconnecting(3)", "failed(<reason>)", "connected", ...
  std::string description() const;

  // Payloads of other cases are always zero/empty, so this compares case and
  // payload.
  bool operator==(const ConnectionState&) const = default;

 private:
  ConnectionState(Kind kind, std::int64_t attempt, std::string reason)
      : kind_(kind), attempt_(attempt), reason_(std::move(reason)) {}

  Kind kind_ = Kind::disconnected;
  std::int64_t attempt_ = 0;
  std::string reason_;
};

std::ostream& operator<<(std::ostream& out, const ConnectionState& state);

}  // namespace qel::core
