// The QUIC client endpoint of one relay session: one UDP socket ("[::]:0",
// dual-stack, else "0.0.0.0:0") and the client configuration every attempt
// of that session uses (the platform's trusted roots, exactly one ALPN, the
// native transport settings). The TLS server name is given per attempt.
//
// Threads: built, used and closed on its loop's thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/native_error.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::native {

struct RelayEndpoint {
  std::shared_ptr<platform::quic::QuicEndpoint> endpoint;
  platform::quic::QuicClientConfiguration configuration;  // serverName set per attempt
  platform::RunLoop* loop = nullptr;

  // Starts a connection to `address`, checking the certificate against
  // `serverName` (a host text without brackets).
  std::expected<std::shared_ptr<platform::quic::QuicConnection>, platform::quic::QuicError> connect(
      const platform::quic::QuicAddress& address, const std::string& serverName) const;

  // Cancels every connection and closes the socket.
  void close() const;
};

// `alpn`: "qel-relay" (publishers) or "qel-relay-sub" (subscribers).
// Error: the bind error's own text.
std::expected<RelayEndpoint, NativeError> build_endpoint_for_alpn(platform::RunLoop& loop, std::string alpn);

}  // namespace qel::native
