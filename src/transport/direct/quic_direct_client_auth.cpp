/*
 * Turns the direct session's credential and endpoint into JSON text and back, and the credential's
 * secret into base64url text and back. Reading goes in layers: decodeWith parses the text, then a
 * reader function fills the struct field by field, and a failure at either layer gives an empty
 * result. The JSON readers check only presence, type and range. Whether the secret decodes and the
 * version is supported is judged apart from that, by isWellFormed, so a credential that was read
 * may still be unusable.
 */
#include "transport/direct/quic_direct_client_auth.hpp"

#include <algorithm>

#include "platform/data/base64.hpp"
#include "platform/data/json_object_reader.hpp"
#include "transport/direct/quic_direct_json.hpp"

namespace qel::transport {
namespace {

// The base64url alphabet only. "+", "/" and "=" are refused, so text in the standard alphabet or
// with padding does not read.
bool isSecretCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Two separate failures: a value that is not a string keeps the reader's own error, while a string
// that is no UUID is reported as corrupted data at the same path.
platform::JsonResult<platform::Uuid> readUuidText(const platform::Json& value, std::string_view path) {
  auto text = platform::readJsonString(value, path);
  if (!text) return std::unexpected(text.error());
  auto uuid = platform::Uuid::parse(*text);
  if (!uuid) return std::unexpected(platform::JsonError::dataCorrupted(path, "not a UUID"));
  return *uuid;
}

// T has to match the reader's result type. The error details of both steps are dropped, so callers
// learn only that the text did not read.
template <class T>
std::optional<T> decodeWith(std::string_view text,
                            platform::JsonResult<T> (*read)(const platform::Json&, std::string_view)) {
  auto json = platform::parseJson(text);
  if (!json) return std::nullopt;
  auto value = read(*json, "");
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// 32 bytes make 44 characters of base64: 30 bytes give 40, and the last two give three letters and
// one "=". Without the padding, 43 remain.
std::string encodeClientAuthSecret(const ClientAuthSecret& secret) {
  std::string text = platform::base64Encode(secret);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::optional<ClientAuthSecret> decodeClientAuthSecret(std::string_view text) {
  // Checking the length first also bounds the work done on text from outside.
  if (text.size() != clientAuthSecretTextLength) return std::nullopt;
  if (!std::ranges::all_of(text, isSecretCharacter)) return std::nullopt;
  std::string standard(text);
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  // Back to 44 characters, a multiple of four, as padded base64 needs.
  standard.push_back('=');
  auto bytes = platform::base64Decode(standard);
  // The size check must come before the copy below, which writes into a fixed array of 32 bytes.
  if (!bytes || bytes->size() != clientAuthSecretByteCount) return std::nullopt;
  ClientAuthSecret secret{};
  std::ranges::copy(*bytes, secret.begin());
  // The decoder ignores unused low bits; a second spelling of the same bytes
  // would be a second credential text, so only the canonical one reads.
  if (encodeClientAuthSecret(secret) != text) return std::nullopt;
  // Example of the rule above: 43 times "A" reads as 32 zero bytes. The 43 letters carry 258 bits
  // for 256, so with "B" as the last letter only a spare bit differs, and that text is refused.
  return secret;
}

// An expiry of 0 is the field's default, so it counts as never set.
bool QUICDirectClientAuth::isWellFormed() const {
  return version == 1 && decodeClientAuthSecret(secret).has_value() && expiresAtMs != 0;
}

std::vector<std::string> advertisedDirectCapabilities() {
  return {std::string(clientAuthCapability), std::string(singleBidiCarrierCapability),
          std::string(mediaCreditStreamCapability)};
}

platform::Json quicDirectClientAuthJSON(const QUICDirectClientAuth& auth) {
  return platform::Json{{"version", auth.version},
                        {"connectionId", auth.connectionId.lowercaseString()},
                        {"secret", auth.secret},
                        {"expiresAtMs", auth.expiresAtMs}};
}

platform::JsonResult<QUICDirectClientAuth> readQUICDirectClientAuth(const platform::Json& value,
                                                                    std::string_view path) {
  QUICDirectClientAuth auth;
  platform::JsonObjectReader reader(value, path);
  // Any value that fits eight bits is read; version 2 gets through here and is refused later by
  // isWellFormed.
  reader.required("version", platform::jsonInteger<std::uint8_t>, auth.version);
  reader.required("connectionId", readUuidText, auth.connectionId);
  reader.required("secret", platform::jsonString, auth.secret);
  reader.required("expiresAtMs", platform::jsonInteger<std::uint64_t>, auth.expiresAtMs);
  return reader.finish(std::move(auth));
}

platform::Json quicDirectEndpointJSON(const QUICDirectEndpoint& endpoint) {
  platform::Json json{{"host", endpoint.host},
                      {"port", endpoint.port},
                      {"tlsFingerprint", endpoint.tlsFingerprint},
                      {"localPort", endpoint.localPort},
                      {"protocol", endpoint.protocolHint},
                      {"capabilities", endpoint.capabilities}};
  // Without a credential the key is left out, not written as null.
  if (endpoint.clientAuth) json["clientAuth"] = quicDirectClientAuthJSON(*endpoint.clientAuth);
  return json;
}

platform::JsonResult<QUICDirectEndpoint> readQUICDirectEndpoint(const platform::Json& value, std::string_view path) {
  QUICDirectEndpoint endpoint;
  // Read into optionals first, so that an absent key can be told from a present one and given its
  // default below.
  std::optional<std::string> protocol;
  std::optional<std::vector<std::string>> capabilities;
  platform::JsonObjectReader reader(value, path);
  reader.required("host", platform::jsonString, endpoint.host);
  reader.required("port", platform::jsonInteger<std::uint16_t>, endpoint.port);
  reader.required("tlsFingerprint", platform::jsonString, endpoint.tlsFingerprint);
  reader.required("localPort", platform::jsonInteger<std::uint16_t>, endpoint.localPort);
  reader.optional("protocol", platform::jsonString, protocol);
  reader.optional("capabilities", platform::jsonArrayOf(platform::jsonString), capabilities);
  reader.optional("clientAuth", jsonQUICDirectClientAuth, endpoint.clientAuth);
  // An endpoint without these keys still reads: the protocol becomes "unknown" and the capability
  // list empty. Such an endpoint is then refused by beginConnect, which needs two of the
  // capabilities.
  endpoint.protocolHint = protocol.value_or(std::string(unknownProtocolHint));
  endpoint.capabilities = std::move(capabilities).value_or(std::vector<std::string>{});
  return reader.finish(std::move(endpoint));
}

std::optional<std::string> encodeQUICDirectClientAuthJSON(const QUICDirectClientAuth& auth) {
  return platform::dumpJson(quicDirectClientAuthJSON(auth));
}

std::optional<QUICDirectClientAuth> decodeQUICDirectClientAuthJSON(std::string_view text) {
  return decodeWith<QUICDirectClientAuth>(text, readQUICDirectClientAuth);
}

std::optional<std::string> encodeQUICDirectEndpointJSON(const QUICDirectEndpoint& endpoint) {
  return platform::dumpJson(quicDirectEndpointJSON(endpoint));
}

std::optional<QUICDirectEndpoint> decodeQUICDirectEndpointJSON(std::string_view text) {
  return decodeWith<QUICDirectEndpoint>(text, readQUICDirectEndpoint);
}

}  // namespace qel::transport
