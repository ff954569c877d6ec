/*
 * Turns seconds into bounded timer intervals and log text, and builds the QUIC configurations for
 * both ends of a direct path. Server and client start from the same transport settings and the
 * same ALPN; the listener then adds its provisional limits. The functions share no mutable state,
 * so they may be called in any order.
 */
#include "transport/direct/quic_direct_options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "transport/direct/quic_direct_tls_identity.hpp"

namespace qel::transport {

double clampedAuthenticationDeadline(double seconds) {
  // NaN compares false with both bounds, so without this test it would fall through and be
  // returned.
  if (std::isnan(seconds)) return minimumAuthenticationDeadlineSeconds;
  if (seconds < minimumAuthenticationDeadlineSeconds) return minimumAuthenticationDeadlineSeconds;
  if (seconds > maximumAuthenticationDeadlineSeconds) return maximumAuthenticationDeadlineSeconds;
  return seconds;
}

std::chrono::milliseconds deadlineInterval(double seconds) {
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  // A day is far beyond any deadline of the path; it keeps the cast defined.
  constexpr double longest = 86'400'000.0;
  // For example 2.0 gives 2000 ms, and infinity is held to 86,400,000 ms. 0.0002 rounds to 0 and
  // is then raised to 1 ms below.
  const double milliseconds = std::min(std::round(seconds * 1000.0), longest);
  return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(milliseconds)));
}

std::string secondsText(double seconds) {
  char buffer[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same value;
  // 2.0 comes out as "2" and gets its ".0" below.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string text(buffer, written.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

platform::quic::QuicTransportSettings directTransportSettings() {
  platform::quic::QuicTransportSettings settings;
  settings.maxDatagramFrameSize = 1200;
  settings.datagramReceiveBufferBytes = 0;
  settings.maxStreamsUni = 100;
  settings.maxStreamsBidi = 256;
  settings.initialMaxData = 16u << 20;
  settings.initialMaxStreamData = 4u << 20;
  // The ceilings are raised where needed, never lowered, so neither lies below its initial window
  // of 16 MiB or 4 MiB.
  settings.maxConnectionWindow = std::max<std::uint64_t>(settings.maxConnectionWindow, settings.initialMaxData);
  settings.maxStreamWindow = std::max<std::uint64_t>(settings.maxStreamWindow, settings.initialMaxStreamData);
  return settings;
}

platform::quic::QuicTransportSettings directListenerSettings() {
  platform::quic::QuicTransportSettings settings = directTransportSettings();
  settings.provisional = platform::quic::QuicProvisionalLimits{
      .maxData = 16u << 10, .maxStreamsBidi = 8, .maxStreamsUni = 0, .datagramReceiveBufferBytes = 0};
  return settings;
}

platform::quic::QuicServerConfiguration directServerConfiguration(const platform::quic::QuicIdentity& identity) {
  platform::quic::QuicServerConfiguration configuration;
  configuration.alpn = std::string(directAlpn);
  configuration.identity = identity;
  configuration.transport = directListenerSettings();
  configuration.maxConnections = directListenerMaxConnections;
  return configuration;
}

platform::quic::QuicClientConfiguration directClientConfiguration(std::string_view expectedFingerprint) {
  platform::quic::QuicClientConfiguration configuration;
  configuration.alpn = std::string(directAlpn);
  // An all-zero pin matches no certificate: an unusable fingerprint fails
  // the handshake as a rejected certificate, as the pin check would.
  configuration.trust =
      platform::quic::QuicTrust::pinnedLeaf(pinnedFingerprint(expectedFingerprint).value_or(platform::quic::QuicFingerprint{}));
  configuration.transport = directTransportSettings();
  return configuration;
}

}  // namespace qel::transport
