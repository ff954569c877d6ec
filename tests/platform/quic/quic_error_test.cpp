/*
 * Checks how a QUIC error turns into facts a person can read: the TLS alert inside a close code,
 * and the text that joins the message with the facts that are set.
 */
#include "platform/quic/quic_error.hpp"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace qel::platform::quic {
namespace {

TEST(QuicErrorTest, TlsAlertIsReadOnlyFromTransportCryptoCodes) {
  using Space = QuicCloseCode::Space;
  // The alert is the code less 0x100, so 0x178 gives 0x78, which is 120. The range ends at 0x1ff,
  // and alert 0 is still a value, not an absent one.
  EXPECT_EQ((QuicCloseCode{Space::transport, 0x178}.tlsAlert()), 120);
  EXPECT_EQ((QuicCloseCode{Space::transport, 0x100}.tlsAlert()), 0);
  EXPECT_EQ((QuicCloseCode{Space::transport, 0x1ff}.tlsAlert()), 255);
  EXPECT_FALSE((QuicCloseCode{Space::transport, 0x200}.tlsAlert()));
  EXPECT_FALSE((QuicCloseCode{Space::transport, 0x0a}.tlsAlert()));
  EXPECT_FALSE((QuicCloseCode{Space::application, 0x178}.tlsAlert()));
}

TEST(QuicErrorTest, DescriptionNamesEveryFactThatIsSet) {
  QuicError error = QuicError::make(QuicErrorKind::certificateRejected, "server certificate verification failed");
  EXPECT_EQ(error.description(), "server certificate verification failed");
  error.posixErrno = ETIMEDOUT;
  error.gnutlsError = GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  error.certificateStatus = GNUTLS_CERT_INVALID;
  error.closeCode = QuicCloseCode{QuicCloseCode::Space::transport, 0x12a};
  error.reason = "bye";
  const std::string text = error.description();
  // With Linux numbering ETIMEDOUT prints as 110, and 0x12a less 0x100 is 0x2a, the alert 42.
  for (const char* part : {"errno 110", "GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR", "certificate status 0x2",
                           "QUIC transport error 0x12a (TLS alert 42)", "reason \"bye\""}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  // An unknown GnuTLS code still prints.
  error.gnutlsError = -100000;
  EXPECT_NE(error.description().find("GNUTLS_E_?"), std::string::npos);
}

}  // namespace
}  // namespace qel::platform::quic
