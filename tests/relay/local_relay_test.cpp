// The in-process relay of the tests: a restart keeps the port, the identity
// and the trust anchor, so clients that knew the old server find the new one.
#include "relay/local_relay.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "relay_test_support.hpp"

namespace qel::relay {
namespace {

using namespace testing;

TEST(LocalRelayTest, RestartServesTheSamePortIdentityAndAnchor) {
  RelayOptions options = relayOptions();
  auto started = LocalRelay::start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error();
  LocalRelay& relay = **started;
  const std::uint16_t port = relay.port();
  const std::string anchor = std::getenv(platform::quic::kExtraTrustAnchorsVariable);

  platform::SerialQueue queue{"local-relay-test"};
  const auto authenticate = [&] {
    return runOn(queue, [&]() -> asio::awaitable<std::optional<std::uint8_t>> {
      // Trusting what a client of the relay's URL trusts: the system store
      // and the anchor the relay named.
      auto client = co_await RelayTestClient::connect(queue, port, kPublisherAlpn, relayTransportSettings(),
                                                      platform::quic::QuicTrust::systemStore());
      co_return co_await client->authenticate(3, "pub-secret", "room1");
    }());
  };
  EXPECT_EQ(authenticate(), std::optional<std::uint8_t>(1));

  relay.stop();
  EXPECT_TRUE(std::filesystem::exists(anchor));
  ASSERT_TRUE(relay.restart().has_value());
  EXPECT_EQ(relay.port(), port);
  EXPECT_EQ(authenticate(), std::optional<std::uint8_t>(1));
  EXPECT_EQ(relay.counters().authAccepted, 1u);  // the new server's own count

  started->reset();
  EXPECT_FALSE(std::filesystem::exists(anchor));
}

// Served from another address (as from another namespace): the certificate
// names what it is given, and the URLs carry the given host.
TEST(LocalRelayTest, NamesTheGivenAddressesInItsCertificateAndItsURLs) {
  RelayOptions options = relayOptions();
  options.listenAddress = "127.0.0.2";
  auto started = LocalRelay::start(
      std::move(options),
      {.certificateDnsNames = {"relay.test"}, .certificateAddresses = {"127.0.0.2"}, .urlHost = "127.0.0.2"});
  ASSERT_TRUE(started.has_value()) << started.error();
  LocalRelay& relay = **started;
  const std::uint16_t port = relay.port();
  EXPECT_EQ(relay.publisherUrl(), "https://127.0.0.2:" + std::to_string(port));
  EXPECT_EQ(relay.receiverUrl(), "https://127.0.0.2:" + std::to_string(port - 1));

  platform::SerialQueue queue{"local-relay-names-test"};
  const auto accepted = runOn(queue, [&]() -> asio::awaitable<std::optional<std::uint8_t>> {
    auto client =
        co_await RelayTestClient::connect(queue, port, kPublisherAlpn, relayTransportSettings(),
                                          platform::quic::QuicTrust::systemStore(), "relay.test", "127.0.0.2");
    co_return co_await client->authenticate(3, "pub-secret", "room1");
  }());
  EXPECT_EQ(accepted, std::optional<std::uint8_t>(1));

  // An IPv6 host goes in brackets.
  auto v6 = LocalRelay::start(relayOptions(), {.urlHost = "::1"});
  ASSERT_TRUE(v6.has_value()) << v6.error();
  EXPECT_EQ((*v6)->publisherUrl(), "https://[::1]:" + std::to_string((*v6)->port()));
}

}  // namespace
}  // namespace qel::relay
