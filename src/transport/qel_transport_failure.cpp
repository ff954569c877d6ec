/*
 * Turns a transport error and the errors beneath it into one failure with a category, a user
 * message, a technical detail and a retry flag. classify returns a failure already attached to the
 * error; otherwise it builds the detail text, walks the cause chain and lets judge apply its rules
 * in order. Structured facts such as errno, GnuTLS codes and QUIC alerts are consulted along with
 * phrases found in the lowercased detail. Rewording the detail can therefore change the category.
 * timedOut and unreachable skip the judging for callers that already know the outcome.
 */
#include "transport/qel_transport_failure.hpp"

#include <cerrno>

#include <algorithm>
#include <initializer_list>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include "core/whitespace_trim.hpp"
#include "transport/transport_error.hpp"

namespace qel::transport {

namespace {

using Category = QELTransportFailureCategory;

// A chain longer than this is broken, not deep; the walk stops there.
constexpr std::size_t kMaxChainLength = 64;

// TLS alerts (RFC 8446) a QUIC CONNECTION_CLOSE can carry.
constexpr std::uint8_t kAlertCertificateExpired = 45;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

// The error itself, then every error it was caused by; an error met a
// second time ends the walk.
std::vector<const TransportError*> chainOf(const TransportError& error) {
  // The pointers borrow from the error passed in, so the chain must not outlive it.
  std::vector<const TransportError*> chain;
  std::unordered_set<const TransportError*> seen;
  for (const TransportError* link = &error; link != nullptr && chain.size() < kMaxChainLength;
       link = link->underlying.get()) {
    // Without this a cycle of causes would fill the chain with repeats up to the length limit.
    if (!seen.insert(link).second) break;
    chain.push_back(link);
  }
  return chain;
}

bool hasLayerFacts(const TransportError& error) {
  return error.posixErrno || error.dnsError || error.gnutlsError || error.quicError;
}

// The error whose layer facts decide: the error itself when it has any,
// else the first error beneath it that does (our QUIC layer wraps the
// socket and TLS errors that ended a connection).
const TransportError* layerError(const std::vector<const TransportError*>& chain) {
  // The chain runs from the outside in, so an outer error without facts yields to an inner one: a
  // bare wrapper around ETIMEDOUT is judged by the ETIMEDOUT.
  auto it = std::ranges::find_if(chain, [](const TransportError* link) { return hasLayerFacts(*link); });
  return it == chain.end() ? nullptr : *it;
}

std::optional<std::uint8_t> tlsAlert(const TransportError& error) {
  return error.quicError ? error.quicError->tlsAlert() : std::nullopt;
}

bool reportsExpiredCertificate(const TransportError& error) {
  // The status is a bit mask that can carry several flags at once, so the expiry bit is tested on
  // its own.
  if (error.certificateStatus && (*error.certificateStatus & GNUTLS_CERT_EXPIRED) != 0) return true;
  // An absent alert compares unequal to the constant, so no separate presence check is needed.
  return tlsAlert(error) == kAlertCertificateExpired;
}

bool reportsNoCommonProtocol(const TransportError& error) {
  return error.gnutlsError == GNUTLS_E_NO_APPLICATION_PROTOCOL || tlsAlert(error) == kAlertNoApplicationProtocol;
}

bool reportsTimeout(const TransportError& error) {
  return error.posixErrno == ETIMEDOUT || error.gnutlsError == GNUTLS_E_TIMEDOUT;
}

bool reportsUnreachable(const TransportError& error) {
  if (error.posixErrno) {
    for (int code : {ENETDOWN, ENETUNREACH, ENOTCONN, ECONNREFUSED, EHOSTUNREACH}) {
      if (*error.posixErrno == code) return true;
    }
  }
  if (error.quicError && error.quicError->space == QuicErrorCode::Space::transport &&
      error.quicError->code == QuicErrorCode::kConnectionRefused) {
    return true;
  }
  // A DNS error counts as unreachable whatever its code.
  return error.dnsError.has_value();
}

// A TLS failure: a handshake or verification error of GnuTLS, or a TLS
// alert in a QUIC close. GnuTLS's transport-level codes are not: they say
// the socket under it failed.
bool reportsTlsFailure(const TransportError& error) {
  if (tlsAlert(error)) return true;
  if (!error.gnutlsError) return false;
  // These codes are excluded one by one; a GnuTLS code not listed counts as a TLS failure.
  for (int ioCode : {GNUTLS_E_AGAIN, GNUTLS_E_INTERRUPTED, GNUTLS_E_PUSH_ERROR, GNUTLS_E_PULL_ERROR,
                     GNUTLS_E_PREMATURE_TERMINATION, GNUTLS_E_TIMEDOUT, GNUTLS_E_MEMORY_ERROR}) {
    if (*error.gnutlsError == ioCode) return false;
  }
  return true;
}

std::string asciiLowercased(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    // Only A to Z change, independent of locale, so the bytes of UTF-8 characters pass through
    // intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The phrases must be lowercase, because judge is given lowercased text.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view phrase) { return text.find(phrase) != text.npos; });
}

// The category by the rules in their order; the first that matches wins.
struct Verdict {
  Category category;
  // False only for the certificate and ALPN verdicts; the others, unknown included, allow a retry.
  bool retryable;
};

Verdict judge(const std::vector<const TransportError*>& chain, std::string_view text) {
  // Null when no error in the chain has layer facts, which leaves the decision to the text rules
  // below.
  const TransportError* layer = layerError(chain);

  // Expiry first: it is the one failure the user can name and fix.
  if (std::ranges::any_of(chain, [](const TransportError* link) { return reportsExpiredCertificate(*link); }) ||
      containsAny(text, {"certificate is expired", "certificate has expired", "not temporally valid",
                         "err_cert_date_invalid"})) {
    return {Category::tlsCertificateExpired, false};
  }
  // Has to precede the layer checks: GNUTLS_E_NO_APPLICATION_PROTOCOL is also a GnuTLS failure,
  // and reportsTlsFailure would turn it into a rejected certificate.
  if (std::ranges::any_of(chain, [](const TransportError* link) { return reportsNoCommonProtocol(*link); }) ||
      containsAny(text, {"no application protocol", "doesn't support any known protocol",
                         "does not support any known protocol", "alpn"})) {
    return {Category::alpnMismatch, false};
  }
  // Facts outrank wording here, so an ETIMEDOUT whose text mentions an untrusted certificate is
  // still a timeout. An errno that none of the three recognises, such as EPIPE, falls through to
  // the text.
  if (layer != nullptr) {
    if (reportsTimeout(*layer)) return {Category::timedOut, true};
    if (reportsUnreachable(*layer)) return {Category::unreachable, true};
    if (reportsTlsFailure(*layer)) return {Category::tlsCertificateRejected, false};
  }
  // The word certificate alone is not enough; a second word must say that it was refused.
  if (text.find("certificate") != text.npos && containsAny(text, {"verify", "trust", "rejected", "fingerprint"})) {
    return {Category::tlsCertificateRejected, false};
  }
  // The stem covers expired, expires and expiry. Tested before the authentication rule, so "auth
  // rejected: token expired" is reported as an expired token.
  if (text.find("token") != text.npos && text.find("expir") != text.npos) return {Category::tokenExpired, true};
  if (text.find("auth") != text.npos && containsAny(text, {"reject", "denied", "invalid"})) {
    return {Category::authenticationRejected, true};
  }
  if (containsAny(text, {"timed out", "timeout"})) return {Category::timedOut, true};
  if (containsAny(text, {"no network route", "network is unreachable", "host is down", "connection refused",
                         "socket is not connected", "dns", "could not connect"})) {
    return {Category::unreachable, true};
  }
  // The stem matches both cancelled and canceled.
  if (text.find("cancel") != text.npos) return {Category::cancelled, true};
  return {Category::unknown, true};
}

std::string messageFor(Category category, QELTransportPath path) {
  // A path other than relay gets the wording for a direct connection.
  const bool relay = path == QELTransportPath::relay;
  switch (category) {
    case Category::tlsCertificateExpired:
      return relay ? "The media relay certificate has expired." : "The host transport certificate has expired.";
    case Category::alpnMismatch:
      return relay ? "The media relay and Corvane do not support the same QUIC protocol."
                   : "The host and Corvane do not support the same native QUIC protocol.";
    case Category::tlsCertificateRejected:
      return relay ? "Corvane could not verify the media relay certificate."
                   : "Corvane could not verify the host transport certificate.";
    case Category::tokenExpired: return "The media transport token expired before the connection completed.";
    case Category::authenticationRejected:
      return "The media relay rejected this session. Reconnect to request a fresh token.";
    case Category::timedOut:
      return relay ? "The media relay did not respond in time."
                   : "The direct connection to the host did not respond in time.";
    case Category::unreachable:
      return relay ? "Corvane could not reach the media relay."
                   : "Corvane could not reach the host's native QUIC endpoint.";
    case Category::cancelled: return "The media transport connection was cancelled.";
    // judge can return unknown but not the three after it. They are listed so that the switch
    // needs no default, and they share the general message below.
    case Category::unknown:
    case Category::unsupportedProtocol:
    case Category::invalidConfiguration:
    case Category::disconnected: break;
  }
  return relay ? "The media relay connection failed." : "The direct connection to the host failed.";
}

}  // namespace

std::string technicalDetail(const TransportError& error) {
  std::vector<std::string> texts{error.description, error.localizedDescription};
  // The chain begins with the error itself, so its localized description is collected twice and
  // the filter below drops the repeat.
  for (const TransportError* link : chainOf(error)) {
    texts.push_back(fmt::format("{} {}", link->domain, link->code));
    texts.push_back(link->localizedDescription);
  }

  // These views point into texts, which must not change until the join is done.
  std::vector<std::string_view> kept;
  for (const std::string& text : texts) {
    const std::string_view trimmed = core::trimmingWhitespaceAndNewlines(text);
    // Compared after trimming, so two texts that differ only in surrounding whitespace are kept
    // once, at the position of the first.
    if (trimmed.empty() || std::ranges::find(kept, trimmed) != kept.end()) continue;
    kept.push_back(trimmed);
  }
  return fmt::format("{}", fmt::join(kept, " | "));
}

QELTransportFailure QELTransportFailure::classify(const TransportError& error, QELTransportPath path) {
  // Returned as it stands, with its own path rather than the argument. Only the outermost error is
  // asked; a failure attached deeper in the chain is not looked at.
  if (error.failure) return *error.failure;
  std::string detail = transport::technicalDetail(error);
  // judge reads a lowercased copy, so the detail keeps its original case and can be moved into the
  // result afterwards.
  const Verdict verdict = judge(chainOf(error), asciiLowercased(detail));
  return QELTransportFailure{path, verdict.category, messageFor(verdict.category, path), std::move(detail),
                             verdict.retryable};
}

// The detail is optional here and is stored without being searched, so its wording cannot alter
// the category.
QELTransportFailure QELTransportFailure::timedOut(QELTransportPath path, std::optional<std::string> technicalDetail) {
  return {path, Category::timedOut, messageFor(Category::timedOut, path), std::move(technicalDetail), true};
}

QELTransportFailure QELTransportFailure::unreachable(QELTransportPath path,
                                                     std::optional<std::string> technicalDetail) {
  return {path, Category::unreachable, messageFor(Category::unreachable, path), std::move(technicalDetail), true};
}

}  // namespace qel::transport
