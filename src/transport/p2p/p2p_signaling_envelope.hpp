// One peer-to-peer signalling message: the message type, its payload as
// JSON text, and what binds it to a sender, an addressee, a session and a
// moment. The envelope has exactly one byte form, its canonical text:
//
//   {"schemaVersion":2,"messageId":"…","sessionId":"…","type":"…",
//    "payload":"…","senderId":"…","targetId":"…","timestamp":N}
//
// with no white space and "/" left plain; a receiver accepts only bytes that
// are exactly the canonical text of a valid envelope.
//
// Payloads carry the direct session's credential, so nothing here logs an
// envelope or its payload; errors print their case names only.
//
// Thread note: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel::transport {

enum class P2PSignalingError : std::uint8_t {
  oversize,
  unauthenticated,
  unboundPeer,
  wrongRole,
  malformed,
  senderMismatch,
  wrongPeer,
  wrongTarget,
  stale,
  future,
  wrongSession,
  replay,
  sessionUnavailable,
};

std::string_view p2pSignalingErrorName(P2PSignalingError error);

inline constexpr std::size_t maximumSignalingMessageBytes = 16384;
inline constexpr std::size_t maximumSignalingPayloadBytes = 12288;
inline constexpr std::int64_t signalingSchemaVersion = 2;

// A UUID text in the form this system writes, letter case aside: version
// digit 1 to 8, variant digit 8, 9, a or b.
bool isStrictUUIDText(std::string_view text);

struct P2PSignalingEnvelope {
  std::int64_t schemaVersion = signalingSchemaVersion;
  std::string messageId;
  std::string sessionId;
  std::string type;
  std::string payload;
  std::string senderId;
  std::string targetId;
  std::uint64_t timestamp = 0;  // sender's wall clock, ms since 1970

  bool isValid() const;

  // The envelope from received bytes, only when they are its canonical text.
  static std::optional<P2PSignalingEnvelope> parseCanonical(std::string_view bytes);

  friend bool operator==(const P2PSignalingEnvelope&, const P2PSignalingEnvelope&) = default;
};

// malformed for an envelope that is not valid, oversize past 16384 bytes.
std::expected<std::string, P2PSignalingError> canonicalEnvelopeJSON(const P2PSignalingEnvelope& envelope);

}  // namespace qel::transport
