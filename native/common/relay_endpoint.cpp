/*
 * Binds a UDP endpoint on a run loop and keeps beside it the configuration that its connections
 * start from. The builder fills in everything but the server name, which connect adds for each
 * call.
 */
#include "common/relay_endpoint.hpp"

#include <utility>

#include "common/native_transport_settings.hpp"

namespace qel::native {

using platform::quic::QuicAddress;
using platform::quic::QuicConnection;
using platform::quic::QuicEndpoint;
using platform::quic::QuicError;

std::expected<std::shared_ptr<QuicConnection>, QuicError> RelayEndpoint::connect(const QuicAddress& address,
                                                                                 const std::string& serverName) const {
  // Works on a copy, so racing attempts never see each other's server name. `endpoint` is not
  // checked here, so it must be set.
  auto configuration = this->configuration;
  configuration.serverName = serverName;
  return endpoint->connect(configuration, address);
}

void RelayEndpoint::close() const {
  if (endpoint) endpoint->close();
}

std::expected<RelayEndpoint, NativeError> build_endpoint_for_alpn(platform::RunLoop& loop, std::string alpn) {
  // One dual-stack socket reaches IPv6 and IPv4 relays alike; a host
  // without IPv6 falls back to an IPv4 socket.
  auto endpoint = QuicEndpoint::bind(loop, *QuicAddress::parse("::", 0));
  if (!endpoint) endpoint = QuicEndpoint::bind(loop, *QuicAddress::parse("0.0.0.0", 0));
  if (!endpoint) return std::unexpected(NativeError::make(endpoint.error().description()));
  RelayEndpoint relay;
  relay.endpoint = std::move(*endpoint);
  // A plain pointer: the loop must outlive the endpoint and its copies.
  relay.loop = &loop;
  relay.configuration.alpn = std::move(alpn);
  relay.configuration.trust = platform::quic::QuicTrust::systemStore();
  relay.configuration.transport = nativeTransportSettings();
  return relay;
}

}  // namespace qel::native
