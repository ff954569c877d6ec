// The certificate every loopback relay and server in the tests presents:
// self-signed for localhost, 127.0.0.1 and ::1, made once per process (key
// generation is slow under the sanitizers), and trusted through this
// process's own anchor file.
#pragma once

#include "platform/quic/quic_identity.hpp"
#include "support/trust_anchor_file.hpp"

namespace qel::testing {

inline const platform::quic::QuicIdentity& relayIdentity() {
  static const platform::quic::QuicIdentity identity = [] {
    platform::quic::QuicSelfSignedOptions options;
    options.dnsNames = {"localhost"};
    options.ipAddresses = {"127.0.0.1", "::1"};
    return platform::quic::QuicIdentity::selfSigned(options).value();
  }();
  return identity;
}

// Makes the system store trust the test relay (call before connecting).
inline void trustRelayIdentity() { trustForThisProcess(relayIdentity().certificatePem); }

}  // namespace qel::testing
