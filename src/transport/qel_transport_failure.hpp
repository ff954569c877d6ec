// What the user is told when a media connection fails: one sentence in
// their terms, which path failed (the direct QUIC connection to the host or
// the media relay), a category, and whether trying the same path again can
// help. The raw error text goes only to technicalDetail, for the logs.
//
// classify() turns any error of our networking stack (a TransportError,
// transport_error.hpp) into such a failure; transports also build failures
// directly for conditions they detect themselves.
//
// Thread note: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/wire_enum.hpp"

namespace qel::transport {

struct TransportError;

enum class QELTransportPath : std::uint8_t { direct, relay };

enum class QELTransportFailureCategory : std::uint8_t {
  unsupportedProtocol,
  tlsCertificateExpired,
  tlsCertificateRejected,
  alpnMismatch,
  unreachable,
  timedOut,
  authenticationRejected,
  tokenExpired,
  invalidConfiguration,
  disconnected,
  cancelled,
  unknown,
};

struct QELTransportFailure {
  QELTransportPath path = QELTransportPath::relay;
  QELTransportFailureCategory category = QELTransportFailureCategory::unknown;
  std::string message;                         // for the user
  std::optional<std::string> technicalDetail;  // for logs; classification always fills it
  bool retryable = true;

  // The user's sentence; a failure is an error in its own right.
  const std::string& description() const { return message; }

  friend bool operator==(const QELTransportFailure&, const QELTransportFailure&) = default;

  // The failure an error stands for. An error that already is a failure
  // comes back unchanged, on its own path. Never fails: what it does not
  // recognise is `unknown`, retryable, with the path's generic sentence.
  static QELTransportFailure classify(const TransportError& error, QELTransportPath path);

  // The timedOut and unreachable failures classification builds, retryable.
  static QELTransportFailure timedOut(QELTransportPath path, std::optional<std::string> technicalDetail);
  static QELTransportFailure unreachable(QELTransportPath path, std::optional<std::string> technicalDetail);
};

// The technical detail of an error: its description, its readable text,
// then the domain and code and the readable text of every error down its
// underlying chain; trimmed, empty and repeated texts dropped, joined with
// " | ".
std::string technicalDetail(const TransportError& error);

}  // namespace qel::transport

namespace qel::platform {
template <>
struct WireNames<transport::QELTransportPath> {
  static constexpr std::array<std::string_view, 2> texts{"direct", "relay"};
};
template <>
struct WireNames<transport::QELTransportFailureCategory> {
  static constexpr std::array<std::string_view, 12> texts{"unsupportedProtocol",
                                                          "tlsCertificateExpired",
                                                          "tlsCertificateRejected",
                                                          "alpnMismatch",
                                                          "unreachable",
                                                          "timedOut",
                                                          "authenticationRejected",
                                                          "tokenExpired",
                                                          "invalidConfiguration",
                                                          "disconnected",
                                                          "cancelled",
                                                          "unknown"};
};
}  // namespace qel::platform
