/*
 * Builds and checks the two fixed-layout messages of the direct connection's authentication: the
 * client's preface, carrying connection id and secret, and the acknowledgement, which carries the
 * id back. Both start with a marker byte and a version byte. Decoders check length, marker and
 * version in that order and report the first mismatch. Decoding the preface only extracts its
 * fields; whether the secret matches is not decided there.
 */
#include "transport/direct/quic_direct_auth_wire.hpp"

#include <algorithm>
#include <array>

namespace qel::transport {

std::string_view quicDirectAuthErrorName(QUICDirectAuthError error) {
  static constexpr std::array<std::string_view, 12> names{"invalidCredential",
                                                          "invalidLength",
                                                          "invalidMarker",
                                                          "unsupportedVersion",
                                                          "connectionMismatch",
                                                          "secretMismatch",
                                                          "expired",
                                                          "credentialConsumed",
                                                          "unknownGroup",
                                                          "primaryStreamLimitReached",
                                                          "groupLimitReached",
                                                          "groupNotAuthenticated"};
  // The error's numeric value is the index, so the names must stay in the enum's order; a value
  // past the table makes at() throw std::out_of_range.
  return names.at(std::size_t(error));
}

namespace QUICDirectAuthWire {
namespace {

// The caller must have checked the length: subspan has undefined behaviour when offset plus the
// id's size runs past the data.
platform::Uuid identifierAt(std::span<const std::uint8_t> data, std::size_t offset) {
  platform::Uuid uuid;
  std::ranges::copy(data.subspan(offset, uuid.bytes.size()), uuid.bytes.begin());
  return uuid;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, QUICDirectAuthError> encodeClientAuthPreface(
    const QUICDirectClientAuth& credential) {
  auto secret = decodeClientAuthSecret(credential.secret);
  // Nothing is written unless the version is 1 and the secret text decodes, so a caller never gets
  // a partial preface.
  if (credential.version != 1 || !secret) return std::unexpected(QUICDirectAuthError::invalidCredential);
  std::vector<std::uint8_t> out;
  out.reserve(prefaceLength);
  out.push_back(prefaceMarker);
  out.push_back(wireVersion);
  out.insert(out.end(), credential.connectionId.bytes.begin(), credential.connectionId.bytes.end());
  out.insert(out.end(), secret->begin(), secret->end());
  return out;
}

std::expected<Preface, QUICDirectAuthError> decodeClientAuthPreface(std::span<const std::uint8_t> data) {
  // The exact length is checked first because the fixed offsets below are read without further
  // bounds checks.
  if (data.size() != prefaceLength) return std::unexpected(QUICDirectAuthError::invalidLength);
  if (data[0] != prefaceMarker) return std::unexpected(QUICDirectAuthError::invalidMarker);
  if (data[1] != wireVersion) return std::unexpected(QUICDirectAuthError::unsupportedVersion);
  // The secret starts at 18: one marker byte, one version byte and the 16 bytes of the connection
  // id.
  const auto secret = data.subspan(18, clientAuthSecretByteCount);
  return Preface{1, identifierAt(data, 2), std::vector<std::uint8_t>(secret.begin(), secret.end())};
}

std::vector<std::uint8_t> encodeClientAuthAcknowledgement(const platform::Uuid& connectionId) {
  std::vector<std::uint8_t> out{acknowledgementMarker, wireVersion};
  out.insert(out.end(), connectionId.bytes.begin(), connectionId.bytes.end());
  return out;
}

std::expected<void, QUICDirectAuthError> verifyClientAuthAcknowledgement(std::span<const std::uint8_t> data,
                                                                         const platform::Uuid& connectionId) {
  if (data.size() != acknowledgementLength) return std::unexpected(QUICDirectAuthError::invalidLength);
  if (data[0] != acknowledgementMarker) return std::unexpected(QUICDirectAuthError::invalidMarker);
  if (data[1] != wireVersion) return std::unexpected(QUICDirectAuthError::unsupportedVersion);
  // Compared last, so a mismatch here means a well-formed acknowledgement for another connection.
  if (identifierAt(data, 2) != connectionId) return std::unexpected(QUICDirectAuthError::connectionMismatch);
  return {};
}

// Visits every position of the longer input and gathers differences instead of stopping at the
// first, so the loop count depends on the lengths and not on where the bytes differ.
bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Volatile keeps the compiler from turning the loop into an early exit.
  volatile std::size_t difference = a.size() ^ b.size();
  // The shorter input is read as if padded with zeros. {1, 2} and {1, 2, 0} then agree in every
  // byte, but the sizes 2 and 3 have already set difference to 1, so the result is false.
  const std::size_t length = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t left = i < a.size() ? a[i] : 0;
    const std::uint8_t right = i < b.size() ? b[i] : 0;
    difference = difference | std::size_t(left ^ right);
  }
  return difference == 0;
}

}  // namespace QUICDirectAuthWire
}  // namespace qel::transport
