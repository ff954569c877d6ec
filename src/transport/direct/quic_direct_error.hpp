// The errors the direct transport's own operations throw to its owner (the
// start operations), with their user-facing descriptions. Failures of an
// established path are never errors of this kind: they are reported as
// QELTransportFailure values through the failure callback.
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transport/qel_transport_failure.hpp"

namespace qel::transport {

struct QUICDirectError {
  enum class Kind : std::uint8_t {
    wrongRole,
    invalidState,
    listenerFailed,
    connectionFailed,
    tlsGenerationFailed,
    transport,
    connectionTimeout,
    cancelled,
    peerDisconnected,
  };

  Kind kind = Kind::cancelled;
  std::string text;                           // the five kinds with a text
  std::optional<QELTransportFailure> failure;  // transport

  static QUICDirectError wrongRole(std::string text) { return {Kind::wrongRole, std::move(text), {}}; }
  static QUICDirectError invalidState(std::string text) { return {Kind::invalidState, std::move(text), {}}; }
  static QUICDirectError listenerFailed(std::string text) { return {Kind::listenerFailed, std::move(text), {}}; }
  static QUICDirectError connectionFailed(std::string text) { return {Kind::connectionFailed, std::move(text), {}}; }
  static QUICDirectError tlsGenerationFailed(std::string text) {
    return {Kind::tlsGenerationFailed, std::move(text), {}};
  }
  static QUICDirectError transport(QELTransportFailure failure) { return {Kind::transport, {}, std::move(failure)}; }
  static QUICDirectError connectionTimeout() { return {Kind::connectionTimeout, {}, {}}; }
  static QUICDirectError cancelled() { return {Kind::cancelled, {}, {}}; }
  static QUICDirectError peerDisconnected() { return {Kind::peerDisconnected, {}, {}}; }

  // "Wrong role: startServer requires .server role", the carried failure's
  // message, "QUIC P2P connection timed out", ...
  std::string description() const;

  friend bool operator==(const QUICDirectError&, const QUICDirectError&) = default;
};

}  // namespace qel::transport
