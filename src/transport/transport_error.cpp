/*
 * Builds one error value per networking layer, turning that layer's code into a printed form for
 * logs, a readable text, a domain and a number, and keeping the raw code in the optional field of
 * its own layer. The factories for errno, name resolution and GnuTLS codes share one "name: text"
 * layout, with the number standing in for a name that is not known. Links between layers are added
 * afterwards with causedBy(), which puts the cause on the heap as a constant so that copies of an
 * error share it.
 */
#include "transport/transport_error.hpp"

#include <netdb.h>

#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace qel::transport {

namespace {

// Linear lookup of the symbolic name, since gai_strerror() gives only the sentence. An unlisted
// code yields an empty view, which namedText() turns into the bare number.
std::string_view eaiName(int code) {
  struct Name {
    int code;
    std::string_view name;
  };
  static constexpr std::array<Name, 12> kNames{{
      {EAI_ADDRFAMILY, "EAI_ADDRFAMILY"},
      {EAI_AGAIN, "EAI_AGAIN"},
      {EAI_BADFLAGS, "EAI_BADFLAGS"},
      {EAI_FAIL, "EAI_FAIL"},
      {EAI_FAMILY, "EAI_FAMILY"},
      {EAI_MEMORY, "EAI_MEMORY"},
      {EAI_NODATA, "EAI_NODATA"},
      {EAI_NONAME, "EAI_NONAME"},
      {EAI_SERVICE, "EAI_SERVICE"},
      {EAI_SOCKTYPE, "EAI_SOCKTYPE"},
      {EAI_SYSTEM, "EAI_SYSTEM"},
      {EAI_OVERFLOW, "EAI_OVERFLOW"},
  }};
  for (const Name& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  return {};
}

// GnuTLS's own wording of a verification status ("The certificate is NOT
// trusted. The certificate chain uses expired certificate. ").
std::string verificationStatusText(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) return {};
  // GnuTLS allocates the text and passes ownership, so it is copied by its explicit size before
  // gnutls_free() releases it.
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

std::string namedText(std::string_view name, std::string_view text, std::int64_t code) {
  if (name.empty()) return fmt::format("{}: {}", code, text);
  return fmt::format("{}: {}", name, text);
}

}  // namespace

// The range is checked before the cast because narrowing to eight bits would turn any code into a
// plausible alert. For example, 0x12a gives 0x2a, alert 42, while the same number in the
// application space gives nothing, as those codes belong to the application protocol.
std::optional<std::uint8_t> QuicErrorCode::tlsAlert() const {
  if (space != Space::transport || code < kCryptoErrorBase || code > kCryptoErrorBase + 0xff) return std::nullopt;
  return static_cast<std::uint8_t>(code - kCryptoErrorBase);
}

TransportError TransportError::posix(int errnoValue) {
  // The glibc texts, never translated, so logs read the same everywhere.
  const char* name = strerrorname_np(errnoValue);
  const char* text = strerrordesc_np(errnoValue);
  // Both glibc lookups return null for a number they do not know; 9999 then reads "9999: Unknown
  // error 9999".
  const std::string readable = text != nullptr ? text : fmt::format("Unknown error {}", errnoValue);
  TransportError error;
  error.description = namedText(name != nullptr ? name : "", readable, errnoValue);
  error.localizedDescription = readable;
  error.domain = "POSIX";
  error.code = errnoValue;
  error.posixErrno = errnoValue;
  return error;
}

TransportError TransportError::dns(int eaiCode) {
  const std::string readable = gai_strerror(eaiCode);
  TransportError error;
  error.description = namedText(eaiName(eaiCode), readable, eaiCode);
  error.localizedDescription = readable;
  error.domain = "DNS";
  error.code = eaiCode;
  error.dnsError = eaiCode;
  return error;
}

TransportError TransportError::gnutls(int errorCode, std::optional<unsigned> certificateStatus) {
  const char* name = gnutls_strerror_name(errorCode);
  std::string readable = gnutls_strerror(errorCode);
  if (certificateStatus) {
    const std::string status = verificationStatusText(*certificateStatus);
    // The status wording goes into both texts. When it cannot be printed, only the words are left
    // out: the status bits are still stored below.
    if (!status.empty()) readable += " " + status;
  }
  TransportError error;
  error.description = namedText(name != nullptr ? name : "", readable, errorCode);
  error.localizedDescription = readable;
  error.domain = "GnuTLS";
  error.code = errorCode;
  error.gnutlsError = errorCode;
  error.certificateStatus = certificateStatus;
  return error;
}

// The summary always heads the printed form, with the peer's reason after it. The readable text is
// the reason alone when there is one, and the summary otherwise.
TransportError TransportError::quic(QuicErrorCode code, std::string_view reason) {
  const bool transportSpace = code.space == QuicErrorCode::Space::transport;
  std::string summary = fmt::format("QUIC {} error 0x{:x}", transportSpace ? "transport" : "application", code.code);
  if (auto alert = code.tlsAlert()) summary += fmt::format(" (TLS alert {})", *alert);
  TransportError error;
  error.description = reason.empty() ? summary : fmt::format("{}: {}", summary, reason);
  error.localizedDescription = reason.empty() ? summary : std::string(reason);
  error.domain = transportSpace ? "QUIC" : "QUIC application";
  // QUIC codes are 62-bit variable-length integers; larger values cannot
  // arrive, but the cast stays defined whatever the caller passes.
  error.code = static_cast<std::int64_t>(code.code & 0x3fff'ffff'ffff'ffffULL);
  // Keeps the code as passed, without the mask applied above, so tlsAlert() and comparisons work
  // on the full value.
  error.quicError = code;
  return error;
}

TransportError TransportError::other(std::string domain, std::int64_t code, std::string description,
                                     std::string localizedDescription) {
  TransportError error;
  // Must run before the next line, which moves description away while it may still be needed as
  // the fallback here.
  error.localizedDescription = localizedDescription.empty() ? description : std::move(localizedDescription);
  error.description = std::move(description);
  error.domain = std::move(domain);
  error.code = code;
  return error;
}

// The texts and category are copied out first, because the failure itself is moved into the error
// last.
TransportError TransportError::wrapping(QELTransportFailure failure) {
  TransportError error;
  error.description = failure.technicalDetail.value_or(failure.message);
  error.localizedDescription = failure.message;
  error.domain = "qel.transport.failure";
  error.code = static_cast<std::int64_t>(failure.category);
  error.failure = std::move(failure);
  return error;
}

// Leaves this error untouched and returns a copy. A cause set earlier is replaced in the copy, not
// chained beneath the new one.
TransportError TransportError::causedBy(TransportError cause) const& {
  TransportError copy = *this;
  copy.underlying = std::make_shared<const TransportError>(std::move(cause));
  return copy;
}

TransportError TransportError::causedBy(TransportError cause) && {
  underlying = std::make_shared<const TransportError>(std::move(cause));
  // Inside the method *this is an lvalue, so without std::move the strings would be copied into
  // the result.
  return std::move(*this);
}

}  // namespace qel::transport
