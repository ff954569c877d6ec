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

}  // namespace
}  // namespace qel::relay
