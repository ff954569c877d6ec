/*
 * Writes and reads the signalling envelope so that one valid envelope has one text.
 * canonicalEnvelopeJSON() validates the fields and writes them by hand in a fixed order;
 * parseCanonical() reads received bytes, validates them the same way, then writes the result again
 * and compares. Both directions therefore depend on the same writer, and a change to its output
 * changes what is accepted.
 */
#include "transport/p2p/p2p_signaling_envelope.hpp"

#include <array>

#include "platform/data/json_object_reader.hpp"
#include "platform/data/utf8_validation.hpp"
#include "platform/data/uuid.hpp"
#include "platform/data/json_string_escape.hpp"

namespace qel::transport {
namespace {

// The complete key set: parseCanonical() demands this many members and each of these names, so a
// ninth key or a missing one is refused.
constexpr std::array<std::string_view, 8> envelopeKeys{"schemaVersion", "messageId", "sessionId", "type",
                                                       "payload",       "senderId",  "targetId",  "timestamp"};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Checks the shape only, 1 to 64 characters starting with a letter: "lan-probe" passes, "Lan" and
// "2x" fail. A well-formed name that no message type uses still passes here.
bool isTypeName(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (text[0] < 'a' || text[0] > 'z') return false;
  for (char c : text.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The limit counts bytes, not characters, so 128 two-byte letters (256 bytes) are too long.
bool isIdentity(std::string_view text) { return !text.empty() && text.size() <= 255 && platform::isValidUtf8(text); }

void appendMember(std::string& out, std::string_view key, std::string_view text) {
  out += '"';
  out += key;
  out += "\":";
  platform::appendJsonString(out, text, platform::JsonSlash::plain);
}

}  // namespace

std::string_view p2pSignalingErrorName(P2PSignalingError error) {
  // Indexed by the enum's value, so the order must follow P2PSignalingError; at() throws for a
  // value past the end.
  static constexpr std::array<std::string_view, 13> names{
      "oversize",    "unauthenticated", "unboundPeer", "wrongRole",    "malformed", "senderMismatch",    "wrongPeer",
      "wrongTarget", "stale",           "future",      "wrongSession", "replay",    "sessionUnavailable"};
  return names.at(std::size_t(error));
}

bool isStrictUUIDText(std::string_view text) {
  // Every accepted character is ASCII, so lower-casing ASCII letters is the
  // whole of the lower-casing that matters; a non-ASCII text fails below.
  if (text.size() != 36) return false;
  // Hyphens at 8, 13, 18 and 23 give groups of 8, 4, 4, 4 and 12 digits, which puts the version
  // digit at 14 and the variant digit at 19, the first of their groups.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = asciiLower(text[i]);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c < '1' || c > '8') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!isHexDigit(c)) {
      return false;
    }
  }
  return platform::Uuid::parse(text).has_value();
}

bool P2PSignalingEnvelope::isValid() const {
  return schemaVersion == signalingSchemaVersion && isStrictUUIDText(messageId) && isStrictUUIDText(sessionId) &&
         isTypeName(type) && payload.size() <= maximumSignalingPayloadBytes && platform::isValidUtf8(payload) &&
         isIdentity(senderId) && isIdentity(targetId);
}

// The payload limit applies before escaping and the message limit after it. A payload of 12288
// quote characters is valid, yet each takes two bytes when escaped, so the text passes 16384 bytes
// and the result is oversize.
std::expected<std::string, P2PSignalingError> canonicalEnvelopeJSON(const P2PSignalingEnvelope& envelope) {
  if (!envelope.isValid()) return std::unexpected(P2PSignalingError::malformed);
  std::string out;
  out.reserve(128 + envelope.payload.size() + envelope.senderId.size() + envelope.targetId.size());
  out += "{\"schemaVersion\":";
  out += std::to_string(envelope.schemaVersion);
  out += ',';
  appendMember(out, "messageId", envelope.messageId);
  out += ',';
  appendMember(out, "sessionId", envelope.sessionId);
  out += ',';
  appendMember(out, "type", envelope.type);
  out += ',';
  appendMember(out, "payload", envelope.payload);
  out += ',';
  appendMember(out, "senderId", envelope.senderId);
  out += ',';
  appendMember(out, "targetId", envelope.targetId);
  out += ",\"timestamp\":";
  out += std::to_string(envelope.timestamp);
  out += '}';
  if (out.size() > maximumSignalingMessageBytes) return std::unexpected(P2PSignalingError::oversize);
  return out;
}

std::optional<P2PSignalingEnvelope> P2PSignalingEnvelope::parseCanonical(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > maximumSignalingMessageBytes) return std::nullopt;
  auto json = platform::parseJson(bytes);
  // The right count together with every expected key leaves no room for an unknown one.
  if (!json || !json->is_object() || json->size() != envelopeKeys.size()) return std::nullopt;
  for (std::string_view key : envelopeKeys) {
    if (!json->contains(key)) return std::nullopt;
  }
  P2PSignalingEnvelope envelope;
  platform::JsonObjectReader reader(*json, "");
  reader.required("schemaVersion", platform::jsonInteger<std::int64_t>, envelope.schemaVersion);
  reader.required("messageId", platform::jsonString, envelope.messageId);
  reader.required("sessionId", platform::jsonString, envelope.sessionId);
  reader.required("type", platform::jsonString, envelope.type);
  reader.required("payload", platform::jsonString, envelope.payload);
  reader.required("senderId", platform::jsonString, envelope.senderId);
  reader.required("targetId", platform::jsonString, envelope.targetId);
  reader.required("timestamp", platform::jsonInteger<std::uint64_t>, envelope.timestamp);
  // Read failures are asked for once, after all fields; the envelope may be half filled until
  // then.
  if (!reader.ok() || !envelope.isValid()) return std::nullopt;
  auto canonical = canonicalEnvelopeJSON(envelope);
  // Catches what parsing forgives: white space, another key order, a repeated key or an escaped
  // "/". The ids are written back as they came, so upper-case UUID letters survive the comparison.
  if (!canonical || *canonical != bytes) return std::nullopt;
  return envelope;
}

}  // namespace qel::transport
