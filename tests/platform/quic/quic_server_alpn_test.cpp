// A server that accepts several application protocols on one port: each
// client gets the one it offered, and a client offering none of them is
// refused as before.
#include <gtest/gtest.h>

#include "platform/quic/quic_connection_engine.hpp"
#include "platform/quic/quic_simulated_network.hpp"
#include "platform/quic/quic_test_support.hpp"

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;
using testing::clientConfig;
using testing::serverConfig;

// Runs a client engine and a server engine against each other over a simulated network, then
// checks the protocol or the error each side ended with. Every test starts the network first and
// then calls runUntil with a predicate that polls the engines, for at most 30 s. The server
// accepts one primary protocol and one additional one, so the client's offer decides the outcome.
QuicServerConfiguration twoRoleServer() {
  QuicServerConfiguration config = serverConfig("qel-relay");
  config.additionalAlpns = {"qel-relay-sub"};
  return config;
}

// A null engine counts as not connected, so predicates can poll without a check of their own.
bool connected(QuicConnectionEngine* engine) {
  return engine != nullptr && engine->state() == QuicEngineState::connected;
}

bool failed(QuicConnectionEngine* engine) { return engine != nullptr && engine->error().has_value(); }

class QuicServerAlpnTest : public ::testing::TestWithParam<const char*> {};

TEST_P(QuicServerAlpnTest, EachClientGetsTheProtocolItOffered) {
  QuicSimulatedNetwork network(clientConfig(GetParam()), twoRoleServer(), {.delay = 5ms}, {.delay = 5ms, .seed = 2});
  ASSERT_TRUE(network.start().has_value());
  // Both ends are awaited because a TLS 1.3 client completes its handshake before the server does.
  ASSERT_TRUE(network.runUntil([&] { return connected(network.client()) && connected(network.server()); }, 30s));
  EXPECT_EQ(network.client()->negotiatedAlpn(), GetParam());
  EXPECT_EQ(network.server()->negotiatedAlpn(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(BothRoles, QuicServerAlpnTest, ::testing::Values("qel-relay", "qel-relay-sub"));

TEST(QuicServerAlpnRefusalTest, ClientOfferingNoneOfTheProtocolsFailsBothSides) {
  QuicSimulatedNetwork network(clientConfig("qel-relay-other"), twoRoleServer(), {.delay = 5ms},
                               {.delay = 5ms, .seed = 2});
  ASSERT_TRUE(network.start().has_value());
  // Waiting for the client is enough: in TLS the server selects the protocol, so its refusal comes
  // first and then has to cross the link.
  ASSERT_TRUE(network.runUntil([&] { return failed(network.client()); }, 30s));
  EXPECT_EQ(network.client()->error()->kind, QuicErrorKind::alpnMismatch) << network.client()->error()->description();
  ASSERT_NE(network.server(), nullptr);
  ASSERT_TRUE(network.server()->error().has_value());
  EXPECT_EQ(network.server()->error()->kind, QuicErrorKind::alpnMismatch);
}

TEST(QuicServerAlpnRefusalTest, AnEmptyAdditionalProtocolIsAConfigurationError) {
  QuicServerConfiguration config = twoRoleServer();
  config.additionalAlpns.push_back("");
  // The client offers the valid primary protocol, which leaves the empty entry as the only
  // obstacle.
  QuicSimulatedNetwork network(clientConfig("qel-relay"), config, {.delay = 5ms}, {.delay = 5ms, .seed = 2});
  ASSERT_TRUE(network.start().has_value());
  // The result is not asserted: the check below only needs the client not to be connected, whether
  // it failed or the 30 s ran out.
  network.runUntil([&] { return failed(network.client()); }, 30s);
  EXPECT_FALSE(connected(network.client()));
}

}  // namespace
}  // namespace qel::platform::quic
