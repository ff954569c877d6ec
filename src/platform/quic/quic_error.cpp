/*
 * Composes the log text of an error, its message first and then facts that are set, each after " |
 * ", and maps transport close codes to the TLS alerts they carry.
 */
#include "platform/quic/quic_error.hpp"

#include <cstring>

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace qel::platform::quic {

// Both bounds are inclusive, so the difference always fits one byte: 0x12a gives alert 42, 0x1ff
// gives 255. An application code of the same value gives nothing, as that space has its own
// numbering.
std::optional<std::uint8_t> QuicCloseCode::tlsAlert() const {
  if (space != Space::transport || code < kCryptoErrorBase || code > kCryptoErrorBase + 0xff) return std::nullopt;
  return static_cast<std::uint8_t>(code - kCryptoErrorBase);
}

std::string QuicError::description() const {
  std::string text = message;
  if (posixErrno) text += fmt::format(" | errno {} ({})", *posixErrno, std::strerror(*posixErrno));
  if (gnutlsError) {
    // Null for a code GnuTLS does not know, hence the placeholder below.
    const char* name = gnutls_strerror_name(*gnutlsError);
    text += fmt::format(" | {}: {}", name != nullptr ? name : "GNUTLS_E_?", gnutls_strerror(*gnutlsError));
  }
  if (certificateStatus) text += fmt::format(" | certificate status 0x{:x}", *certificateStatus);
  if (closeCode) {
    text +=
        fmt::format(" | QUIC {} error 0x{:x}",
                    closeCode->space == QuicCloseCode::Space::transport ? "transport" : "application", closeCode->code);
    if (auto alert = closeCode->tlsAlert()) text += fmt::format(" (TLS alert {})", *alert);
  }
  if (!reason.empty()) text += fmt::format(" | reason \"{}\"", reason);
  return text;
}

QuicError QuicError::make(QuicErrorKind kind, std::string message) {
  QuicError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

}  // namespace qel::platform::quic
