/*
 * Builds one relay endpoint on a manual executor and checks both parts of the result: the bound
 * socket, and the client configuration that later connection attempts start from.
 */
#include "common/relay_endpoint.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "common/native_transport_settings.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::native {
namespace {

TEST(RelayEndpoint, DualStackSocketWithOneAlpnAndTheNativeSettings) {
  platform::ManualExecutor loop;
  auto endpoint = build_endpoint_for_alpn(loop, "qel-relay-sub");
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().chain();
  const auto& local = endpoint->endpoint->localAddress();
  EXPECT_EQ(local.family(), AF_INET6);
  // The cast reads the address storage as sockaddr_in6, which fits only the AF_INET6 family
  // expected above.
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(local.data())->sin6_addr));
  // Binding to port 0 makes the system pick a free port, so a socket that is really bound reports
  // a nonzero one.
  EXPECT_NE(local.port(), 0);
  EXPECT_EQ(endpoint->configuration.alpn, "qel-relay-sub");
  EXPECT_EQ(endpoint->configuration.trust, platform::quic::QuicTrust::systemStore());
  EXPECT_TRUE(endpoint->configuration.serverName.empty());  // given per attempt
  const auto settings = nativeTransportSettings();
  EXPECT_EQ(endpoint->configuration.transport, settings);
  EXPECT_EQ(settings.idleTimeout, std::chrono::seconds(120));
  EXPECT_EQ(settings.keepAliveInterval, std::chrono::seconds(5));
  EXPECT_EQ(settings.datagramReceiveBufferBytes, 4194304u);
  endpoint->close();
}

}  // namespace
}  // namespace qel::native
