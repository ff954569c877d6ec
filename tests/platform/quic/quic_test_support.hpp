// Identities and configurations shared by the QUIC layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_identity.hpp"

namespace qel::platform::quic::testing {

// Builds client and server configurations that fit together by default: same protocol, and a
// client that trusts the certificate the server presents. Both draw on serverIdentity, which is
// created once per process, while each makeIdentity call generates another identity.
inline QuicIdentity makeIdentity(QuicSelfSignedOptions options = {}) {
  // The defaults apply only when both lists are empty. Options with just an IP address therefore
  // get no "localhost" entry, the name clientConfig expects.
  if (options.dnsNames.empty() && options.ipAddresses.empty()) {
    options.dnsNames = {"localhost"};
    options.ipAddresses = {"127.0.0.1", "::1"};
  }
  auto identity = QuicIdentity::selfSigned(options);
  EXPECT_TRUE(identity.has_value()) << identity.error().description();
  // A failed creation is recorded above without stopping the test, which continues with an empty
  // identity.
  return identity.value_or(QuicIdentity{});
}

// The one server identity most tests use; its certificate is the client's
// trust anchor.
inline const QuicIdentity& serverIdentity() {
  static const QuicIdentity identity = makeIdentity();
  return identity;
}

inline QuicServerConfiguration serverConfig(std::string alpn = "qel-test") {
  QuicServerConfiguration config;
  config.alpn = std::move(alpn);
  config.identity = serverIdentity();
  return config;
}

inline QuicClientConfiguration clientConfig(std::string alpn = "qel-test") {
  QuicClientConfiguration config;
  config.alpn = std::move(alpn);
  config.serverName = "localhost";
  config.trust = QuicTrust::anchors(serverIdentity().certificatePem);
  return config;
}

// The same seed repeats the same bytes, and a shorter pattern is a prefix of a longer one.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed = 7) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly; seed 0 gives
    // 60 first.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace qel::platform::quic::testing
