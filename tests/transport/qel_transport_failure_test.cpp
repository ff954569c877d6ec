/*
 * Checks how transport errors from sockets, name resolution, GnuTLS, QUIC and the program's own
 * layers are sorted into failure categories with a user message, a retry flag and a technical
 * detail. Tables of cases go through one shared checker, which classifies each error for both the
 * relay and the direct path. Codes, nested causes and message texts can each decide the category,
 * so many cases pin down which one takes precedence. The last tests cover the technical detail
 * text, which joins the parts of an error and its causes.
 */
#include "transport/qel_transport_failure.hpp"

#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <netdb.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "transport/transport_error.hpp"

namespace qel::transport {
namespace {

using Category = QELTransportFailureCategory;
using Path = QELTransportPath;

// The same category is worded differently for the relay and for a direct connection to the host.
struct Messages {
  const char* relay;
  const char* direct;
};

// Token, authentication and cancellation texts are the same on both paths. Categories without a
// case of their own, unknown among them, share the general failure text.
Messages messagesFor(Category category) {
  switch (category) {
    case Category::tlsCertificateExpired:
      return {"The media relay certificate has expired.", "The host transport certificate has expired."};
    case Category::alpnMismatch:
      return {"The media relay and Corvane do not support the same QUIC protocol.",
              "The host and Corvane do not support the same native QUIC protocol."};
    case Category::tlsCertificateRejected:
      return {"Corvane could not verify the media relay certificate.",
              "Corvane could not verify the host transport certificate."};
    case Category::tokenExpired:
      return {"The media transport token expired before the connection completed.",
              "The media transport token expired before the connection completed."};
    case Category::authenticationRejected:
      return {"The media relay rejected this session. Reconnect to request a fresh token.",
              "The media relay rejected this session. Reconnect to request a fresh token."};
    case Category::timedOut:
      return {"The media relay did not respond in time.", "The direct connection to the host did not respond in time."};
    case Category::unreachable:
      return {"Corvane could not reach the media relay.", "Corvane could not reach the host's native QUIC endpoint."};
    case Category::cancelled:
      return {"The media transport connection was cancelled.", "The media transport connection was cancelled."};
    default: return {"The media relay connection failed.", "The direct connection to the host failed."};
  }
}

struct Case {
  const char* label;
  TransportError error;
  Category category;
};

// Runs each case on both paths, because the path may change the message but must not change the
// category, the retry flag or the detail.
void expectClassified(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (Path path : {Path::relay, Path::direct}) {
      const QELTransportFailure failure = QELTransportFailure::classify(c.error, path);
      EXPECT_EQ(failure.category, c.category) << c.label << " / " << failure.technicalDetail.value_or("");
      EXPECT_EQ(failure.path, path) << c.label;
      const Messages messages = messagesFor(c.category);
      EXPECT_EQ(failure.message, path == Path::relay ? messages.relay : messages.direct) << c.label;
      // Expired or rejected certificates and a protocol mismatch are the only categories in these
      // tables that must not be retried. Unknown failures stay retryable.
      const bool retryable = c.category != Category::tlsCertificateExpired &&
                             c.category != Category::tlsCertificateRejected && c.category != Category::alpnMismatch;
      EXPECT_EQ(failure.retryable, retryable) << c.label;
      // The failure must carry exactly the text that technicalDetail builds for the same error, so
      // the two cannot drift apart.
      EXPECT_EQ(failure.technicalDetail, technicalDetail(c.error)) << c.label;
    }
  }
}

// Codes in the transport space include TLS alerts, which QUIC carries as 0x100 plus the alert
// number.
TransportError quicError(std::uint64_t code, std::string_view reason = {}) {
  return TransportError::quic({QuicErrorCode::Space::transport, code}, reason);
}

// Codes in the application space are defined by the peer's protocol, so the same number has no TLS
// meaning here.
TransportError applicationClose(std::uint64_t code, std::string_view reason) {
  return TransportError::quic({QuicErrorCode::Space::application, code}, reason);
}

// Domain and code are the same for every such error, so only its text or an added cause can make a
// difference to the category.
TransportError component(std::string_view text) { return TransportError::other("qel.quic", 1, std::string(text)); }

TEST(QELTransportFailure, SocketErrors) {
  // Only some codes map to a category directly. EHOSTDOWN and ECANCELED get theirs from the
  // system's error text, while reset, aborted and broken-pipe errors match nothing and stay
  // unknown.
  expectClassified({
      {"ETIMEDOUT", TransportError::posix(ETIMEDOUT), Category::timedOut},
      {"ECONNREFUSED", TransportError::posix(ECONNREFUSED), Category::unreachable},
      {"ENETUNREACH", TransportError::posix(ENETUNREACH), Category::unreachable},
      {"EHOSTUNREACH", TransportError::posix(EHOSTUNREACH), Category::unreachable},
      {"ENETDOWN", TransportError::posix(ENETDOWN), Category::unreachable},
      {"ENOTCONN", TransportError::posix(ENOTCONN), Category::unreachable},
      {"EHOSTDOWN (by its text)", TransportError::posix(EHOSTDOWN), Category::unreachable},
      {"ECONNRESET", TransportError::posix(ECONNRESET), Category::unknown},
      {"ECONNABORTED", TransportError::posix(ECONNABORTED), Category::unknown},
      {"EPIPE", TransportError::posix(EPIPE), Category::unknown},
      {"EADDRNOTAVAIL", TransportError::posix(EADDRNOTAVAIL), Category::unknown},
      {"ECANCELED (by its text)", TransportError::posix(ECANCELED), Category::cancelled},
  });
}

TEST(QELTransportFailure, NameResolutionErrors) {
  // A temporary resolver failure such as EAI_AGAIN is treated like a name that does not exist:
  // both mean that the endpoint could not be reached.
  expectClassified({
      {"EAI_NONAME", TransportError::dns(EAI_NONAME), Category::unreachable},
      {"EAI_AGAIN", TransportError::dns(EAI_AGAIN), Category::unreachable},
      {"EAI_FAIL", TransportError::dns(EAI_FAIL), Category::unreachable},
  });
}

TEST(QELTransportFailure, TlsErrors) {
  // The second argument holds the certificate status bits. GNUTLS_CERT_INVALID is set in all three
  // verification cases, so the more specific bit has to decide: the expired bit gives expiry, the
  // other two give rejection. A pull error only says that the socket below failed, so it names no
  // TLS category.
  expectClassified({
      {"expired certificate",
       TransportError::gnutls(GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR, GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED),
       Category::tlsCertificateExpired},
      {"untrusted certificate",
       TransportError::gnutls(GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR,
                              GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND),
       Category::tlsCertificateRejected},
      {"wrong host name",
       TransportError::gnutls(GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR,
                              GNUTLS_CERT_INVALID | GNUTLS_CERT_UNEXPECTED_OWNER),
       Category::tlsCertificateRejected},
      {"no common ALPN", TransportError::gnutls(GNUTLS_E_NO_APPLICATION_PROTOCOL), Category::alpnMismatch},
      {"fatal alert", TransportError::gnutls(GNUTLS_E_FATAL_ALERT_RECEIVED), Category::tlsCertificateRejected},
      {"certificate error", TransportError::gnutls(GNUTLS_E_CERTIFICATE_ERROR), Category::tlsCertificateRejected},
      {"TLS timeout", TransportError::gnutls(GNUTLS_E_TIMEDOUT), Category::timedOut},
      {"pull error is the socket's", TransportError::gnutls(GNUTLS_E_PULL_ERROR), Category::unknown},
  });
}

TEST(QELTransportFailure, QuicErrors) {
  // Subtracting 0x100 gives the alert: 0x178 is 120 (no_application_protocol), 0x12d is 45
  // (certificate_expired), 0x12a is 42 and 0x128 is 40. The last case uses 0x178 in the
  // application space and must stay unknown, so the space has to be looked at before the number.
  expectClassified({
      {"alert no_application_protocol", quicError(0x178), Category::alpnMismatch},
      {"alert certificate_expired", quicError(0x12d), Category::tlsCertificateExpired},
      {"alert bad_certificate", quicError(0x12a), Category::tlsCertificateRejected},
      {"alert handshake_failure", quicError(0x128), Category::tlsCertificateRejected},
      {"CONNECTION_REFUSED", quicError(0x02), Category::unreachable},
      {"PROTOCOL_VIOLATION", quicError(0x0a), Category::unknown},
      {"relay token", applicationClose(0x101, "token expired"), Category::tokenExpired},
      {"relay auth", applicationClose(0x102, "Authentication rejected"), Category::authenticationRejected},
      {"application code 0x178 is no TLS alert", applicationClose(0x178, ""), Category::unknown},
  });
}

TEST(QELTransportFailure, LayerErrorsBeneathOurOwn) {
  // The category may come from a cause at any depth shown here, as with the expiry two levels
  // down. An outer text about ALPN or expiry still wins over a refused socket beneath it. EPIPE
  // has no category of its own, so the outer "auth denied" decides in that case.
  expectClassified({
      {"handshake over an expired certificate",
       component("QUIC handshake failed")
           .causedBy(TransportError::gnutls(GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR, GNUTLS_CERT_EXPIRED)),
       Category::tlsCertificateExpired},
      {"idle timeout", component("connection closed").causedBy(TransportError::posix(ETIMEDOUT)), Category::timedOut},
      {"expiry two levels down",
       component("relay connect failed")
           .causedBy(
               component("handshake")
                   .causedBy(TransportError::gnutls(GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR, GNUTLS_CERT_EXPIRED))),
       Category::tlsCertificateExpired},
      {"ALPN text before a refused socket",
       component("no application protocol").causedBy(TransportError::posix(ECONNREFUSED)), Category::alpnMismatch},
      {"expiry text before a refused socket",
       component("peer certificate has expired").causedBy(TransportError::posix(ECONNREFUSED)),
       Category::tlsCertificateExpired},
      {"EPIPE falls through to the texts", component("auth denied").causedBy(TransportError::posix(EPIPE)),
       Category::authenticationRejected},
  });
}

TEST(QELTransportFailure, TextRules) {
  // Rules are tried in order and ignore case, so texts that fit two rules show the ranking: expiry
  // before timeout, token before authentication, timeout before DNS. The words "certificate" and
  // "auth" are too general alone and need a second word such as "trusted" or "rejected"; without
  // it the result is unknown.
  expectClassified({
      {"expiry before timeout", component("certificate has expired; request timed out"),
       Category::tlsCertificateExpired},
      {"not temporally valid", component("Certificate is not temporally valid"), Category::tlsCertificateExpired},
      {"browser-style date text", component("net::ERR_CERT_DATE_INVALID"), Category::tlsCertificateExpired},
      {"ALPN in capitals", component("ALPN negotiation failed"), Category::alpnMismatch},
      {"unknown protocol", component("the server does not support any known protocol"), Category::alpnMismatch},
      {"certificate and trust", component("Certificate chain not trusted"), Category::tlsCertificateRejected},
      {"certificate fingerprint", component("certificate fingerprint mismatch"), Category::tlsCertificateRejected},
      {"certificate alone", component("certificate problem"), Category::unknown},
      {"token before auth", component("token expired: auth invalid"), Category::tokenExpired},
      {"auth and reject", component("Auth rejected by relay"), Category::authenticationRejected},
      {"auth alone", component("auth"), Category::unknown},
      {"timeout", component("handshake timeout"), Category::timedOut},
      {"dns and timed out", component("DNS query timed out"), Category::timedOut},
      {"dns in any case", component("DnS failure"), Category::unreachable},
      {"could not connect", component("Could not connect to server"), Category::unreachable},
      {"BSD socket text", component("Socket is not connected"), Category::unreachable},
      {"cancel", component("Operation was cancelled"), Category::cancelled},
      {"nothing known", component("something odd"), Category::unknown},
  });
}

TEST(QELTransportFailure, AFailureComesBackUnchangedOnItsOwnPath) {
  // Uses a category that the tables above never produce and a retry flag of false, so a failure
  // that was classified afresh would be noticed.
  const QELTransportFailure relayFailure{Path::relay, Category::disconnected, "The relay went away.", std::nullopt,
                                         false};
  // Classification is asked for the direct path, yet the wrapped failure keeps its relay path
  // along with its message and flag.
  EXPECT_EQ(QELTransportFailure::classify(TransportError::wrapping(relayFailure), Path::direct), relayFailure);
  EXPECT_EQ(relayFailure.description(), "The relay went away.");
}

TEST(QELTransportFailure, BuildersOfTimedOutAndUnreachable) {
  // The builders give the same messages as classification does and mark the failure retryable. The
  // detail is passed through as given, including when there is none.
  EXPECT_EQ(QELTransportFailure::timedOut(Path::direct, "probe"),
            (QELTransportFailure{Path::direct, Category::timedOut,
                                 "The direct connection to the host did not respond in time.", "probe", true}));
  EXPECT_EQ(QELTransportFailure::unreachable(Path::relay, std::nullopt),
            (QELTransportFailure{Path::relay, Category::unreachable, "Corvane could not reach the media relay.",
                                 std::nullopt, true}));
}

TEST(QELTransportFailure, CategoryAndPathTexts) {
  EXPECT_EQ(platform::toWire(Path::direct), "direct");
  EXPECT_EQ(platform::toWire(Path::relay), "relay");
  const auto categories = platform::allWireCases<Category>();
  // The count and the last index depend on the full set of categories, so adding or reordering one
  // means changing these lines too.
  ASSERT_EQ(categories.size(), 12u);
  EXPECT_EQ(platform::toWire(categories[0]), "unsupportedProtocol");
  EXPECT_EQ(platform::toWire(categories[11]), "unknown");
  EXPECT_EQ(platform::fromWire<Category>("tokenExpired"), Category::tokenExpired);
  // Names are matched by exact case: a capital T is enough to find nothing. Unknown names give an
  // empty result, not the unknown category.
  EXPECT_EQ(platform::fromWire<Category>("TokenExpired"), std::nullopt);
  EXPECT_EQ(platform::fromWire<Path>("p2p"), std::nullopt);
}

TEST(TechnicalDetail, TrimsDropsRepeatsAndWalksTheChain) {
  // The first text equals the second once its spaces and newline are trimmed, so it appears only
  // once in the result.
  const TransportError error = TransportError::other("qel.quic", 7, "  Connection lost\n", "Connection lost")
                                   .causedBy(TransportError::posix(ECONNRESET));
  // The outer error lists its text before its domain and code. A cause is appended the other way
  // round, code first and then text.
  EXPECT_EQ(technicalDetail(error),
            fmt::format("Connection lost | qel.quic 7 | POSIX {} | Connection reset by peer", ECONNRESET));
  // A text that is blank after trimming adds no part and no separator, which leaves only the
  // domain and code.
  EXPECT_EQ(technicalDetail(TransportError::other("d", 0, " \t", "")), "d 0");
}

TEST(TechnicalDetail, LayerTexts) {
  // Repeats are dropped only when a whole part is equal. "ECONNREFUSED: Connection refused" merely
  // contains the shorter text, so both stay.
  EXPECT_EQ(technicalDetail(TransportError::posix(ECONNREFUSED)),
            fmt::format("ECONNREFUSED: Connection refused | Connection refused | POSIX {}", ECONNREFUSED));
  // The code appears in hex and again in decimal: 0x178 is 376, and 376 - 256 gives alert 120.
  // With no reason given, there is no part for it.
  EXPECT_EQ(technicalDetail(quicError(0x178)), "QUIC transport error 0x178 (TLS alert 120) | QUIC 376");
  // The reason appears twice, once inside the description and once as its own part. 0x101 is 257
  // in decimal, and the application space is named in both forms.
  EXPECT_EQ(technicalDetail(applicationClose(0x101, "token expired")),
            "QUIC application error 0x101: token expired | token expired | QUIC application 257");
  // For resolver and GnuTLS errors only the symbolic name and colon are checked, which leaves the
  // wording of those libraries open.
  EXPECT_NE(technicalDetail(TransportError::dns(EAI_NONAME)).find("EAI_NONAME: "), std::string::npos);
  EXPECT_NE(technicalDetail(TransportError::gnutls(GNUTLS_E_NO_APPLICATION_PROTOCOL))
                .find("GNUTLS_E_NO_APPLICATION_PROTOCOL: "),
            std::string::npos);
}

TEST(TechnicalDetail, AnErrorMetTwiceEndsTheWalk) {
  // Shared pointers let each error be the cause of the other, which closes the loop that the walk
  // has to get out of.
  auto first = std::make_shared<TransportError>(TransportError::other("a", 1, "first"));
  auto second = std::make_shared<TransportError>(TransportError::other("b", 2, "second"));
  first->underlying = second;
  second->underlying = first;
  // Each error is listed once; coming back to the first one ends the walk.
  EXPECT_EQ(technicalDetail(*first), "first | a 1 | b 2 | second");
  // Classification follows the causes as well, so it must also finish on a loop, and neither text
  // matches a rule.
  EXPECT_EQ(QELTransportFailure::classify(*first, Path::relay).category, Category::unknown);
  second->underlying.reset();  // break the cycle so nothing leaks
}

}  // namespace
}  // namespace qel::transport
