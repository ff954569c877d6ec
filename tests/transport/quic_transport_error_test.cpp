/*
 * Builds QUIC errors by hand, passes them through transportError and checks what comes out. The
 * first test hands each converted error to QELTransportFailure::classify for the direct path and
 * compares the category with a table. The second looks at the converted error itself: its texts
 * and its close code. The errors are plain values, so no connection, socket or handshake is
 * involved.
 */
#include "transport/quic_transport_error.hpp"

#include <gtest/gtest.h>

#include <gnutls/gnutls.h>

#include <cerrno>
#include <vector>

#include "transport/qel_transport_failure.hpp"

namespace qel::transport {
namespace {

using platform::quic::QuicCloseCode;
using platform::quic::QuicError;
using platform::quic::QuicErrorKind;
using Category = QELTransportFailureCategory;

QuicError quicError(QuicErrorKind kind, std::string message) { return QuicError::make(kind, std::move(message)); }

TEST(QuicTransportError, ClassifiedByTheLayersFactsAndKind) {
  // The kind alone would only say that the certificate was rejected. GnuTLS sets the general
  // invalid bit next to the specific one, and the expired bit has to win over it. The row
  // "rejected without facts" uses the same kind without a status and expects the plain rejection.
  QuicError expired = quicError(QuicErrorKind::certificateRejected, "peer certificate rejected");
  expired.gnutlsError = GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  expired.certificateStatus = GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED;

  QuicError alertAlpn = quicError(QuicErrorKind::alpnMismatch, "handshake failed");
  // QUIC carries a TLS alert as 0x100 plus the alert number, so 0x178 is 0x100 + 120, the alert
  // no_application_protocol.
  alertAlpn.closeCode = QuicCloseCode{QuicCloseCode::Space::transport, 0x178};

  QuicError refusedSocket = quicError(QuicErrorKind::socketError, "send failed");
  refusedSocket.posixErrno = ECONNREFUSED;

  QuicError token = quicError(QuicErrorKind::closedByPeer, "closed by peer");
  token.closeCode = QuicCloseCode{QuicCloseCode::Space::application, 0x101};
  // The kind only says that the peer closed, so the expected token category has to come from the
  // close code or this text.
  token.reason = "relay token expired";

  struct Case {
    const char* label;
    QuicError error;
    Category category;
  };
  const std::vector<Case> cases{
      {"expired certificate", expired, Category::tlsCertificateExpired},
      {"rejected without facts", quicError(QuicErrorKind::certificateRejected, "verify failed"),
       Category::tlsCertificateRejected},
      {"pin mismatch", quicError(QuicErrorKind::pinMismatch, "leaf is not the pinned one"),
       Category::tlsCertificateRejected},
      {"ALPN by alert", alertAlpn, Category::alpnMismatch},
      {"ALPN without facts", quicError(QuicErrorKind::alpnMismatch, "handshake failed"), Category::alpnMismatch},
      {"idle timeout", quicError(QuicErrorKind::timedOut, "idle"), Category::timedOut},
      {"refused socket", refusedSocket, Category::unreachable},
      {"token expired reason", token, Category::tokenExpired},
      {"cancelled", quicError(QuicErrorKind::cancelled, "connect aborted by owner"), Category::cancelled},
      {"protocol error", quicError(QuicErrorKind::protocolError, "ngtcp2 failure"), Category::unknown},
  };
  for (const Case& c : cases) {
    const QELTransportFailure failure =
        QELTransportFailure::classify(transportError(c.error), QELTransportPath::direct);
    // The label and the technical detail are printed because the loop runs on after a mismatch and
    // the line number is the same for each row.
    EXPECT_EQ(failure.category, c.category) << c.label << ": " << failure.technicalDetail.value_or("");
  }
}

TEST(QuicTransportError, KeepsTheLayersTextsForTheDetail) {
  QuicError error = quicError(QuicErrorKind::closedByPeer, "closed by peer");
  error.closeCode = QuicCloseCode{QuicCloseCode::Space::application, 7};
  error.reason = "bye";
  const TransportError converted = transportError(error);
  // The kind is appended in brackets to the layer's own description, while the peer's reason goes
  // unchanged into the localized text.
  EXPECT_EQ(converted.description, error.description() + " [closedByPeer]");
  EXPECT_EQ(converted.localizedDescription, "bye");
  EXPECT_EQ(converted.quicError, (QuicErrorCode{QuicErrorCode::Space::application, 7}));
}

}  // namespace
}  // namespace qel::transport
