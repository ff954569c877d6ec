#include "transport/quic_transport_error.hpp"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace qel::transport {

namespace {

using platform::quic::QuicErrorKind;

std::string_view kindName(QuicErrorKind kind) {
  switch (kind) {
    case QuicErrorKind::invalidArgument: return "invalidArgument";
    case QuicErrorKind::tlsSetupFailed: return "tlsSetupFailed";
    case QuicErrorKind::certificateRejected: return "certificateRejected";
    case QuicErrorKind::pinMismatch: return "pinMismatch";
    case QuicErrorKind::alpnMismatch: return "alpnMismatch";
    case QuicErrorKind::handshakeFailed: return "handshakeFailed";
    case QuicErrorKind::timedOut: return "timedOut";
    case QuicErrorKind::closedByPeer: return "closedByPeer";
    case QuicErrorKind::closedLocally: return "closedLocally";
    case QuicErrorKind::cancelled: return "cancelled";
    case QuicErrorKind::protocolError: return "protocolError";
    case QuicErrorKind::streamReset: return "streamReset";
    case QuicErrorKind::stopSending: return "stopSending";
    case QuicErrorKind::streamLimit: return "streamLimit";
    case QuicErrorKind::datagramTooLarge: return "datagramTooLarge";
    case QuicErrorKind::datagramsUnsupported: return "datagramsUnsupported";
    case QuicErrorKind::socketError: return "socketError";
    case QuicErrorKind::statelessReset: return "statelessReset";
  }
  return "unknown";
}

}  // namespace

TransportError transportError(const platform::quic::QuicError& error) {
  TransportError converted;
  converted.description = fmt::format("{} [{}]", error.description(), kindName(error.kind));
  converted.localizedDescription = error.reason.empty() ? error.message : error.reason;
  converted.domain = "QUIC";
  converted.code = static_cast<std::int64_t>(error.kind);
  converted.posixErrno = error.posixErrno;
  converted.gnutlsError = error.gnutlsError;
  converted.certificateStatus = error.certificateStatus;
  if (error.closeCode) {
    converted.quicError = QuicErrorCode{error.closeCode->space == platform::quic::QuicCloseCode::Space::transport
                                            ? QuicErrorCode::Space::transport
                                            : QuicErrorCode::Space::application,
                                        error.closeCode->code};
  }

  switch (error.kind) {
    case QuicErrorKind::timedOut:
      if (!converted.posixErrno) converted.posixErrno = ETIMEDOUT;
      break;
    case QuicErrorKind::certificateRejected:
    case QuicErrorKind::pinMismatch:
      if (!converted.gnutlsError) converted.gnutlsError = GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
      break;
    case QuicErrorKind::alpnMismatch:
      if (!converted.gnutlsError && !(converted.quicError && converted.quicError->tlsAlert())) {
        converted.gnutlsError = GNUTLS_E_NO_APPLICATION_PROTOCOL;
      }
      break;
    default: break;
  }
  return converted;
}

}  // namespace qel::transport
