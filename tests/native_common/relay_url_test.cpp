/*
 * Runs relay URLs through the publisher's and the receiver's parser side by side. Both must agree
 * on the host and on the error for a malformed URL, while their ports can differ: an explicit port
 * is the publisher's and the receiver takes the next one, but without a port both use 4444. The
 * last test covers taking the brackets off an IPv6 host.
 */
#include "common/relay_url.hpp"

#include <gtest/gtest.h>

namespace qel::native {
namespace {

struct TargetCase {
  const char* url;
  std::string host;
  std::uint16_t publisherPort;
  std::uint16_t receiverPort;
};

TEST(RelayUrl, PortRulesOfPublishersAndReceiver) {
  // Port 0 in the last row counts as explicit, so it gives 0 and 1 and does not fall back to 4444.
  const TargetCase cases[] = {
      {"https://relay.example", "relay.example", 4444, 4444},
      {"https://relay.example:443", "relay.example", 4444, 4444},  // the scheme's default is no port
      {"https://relay.example:5000", "relay.example", 5000, 5001},
      {"quic://relay.example:5000", "relay.example", 5000, 5001},
      {"quic://relay.example", "relay.example", 4444, 4444},
      // A scheme without a default port keeps every explicit port, 443 too:
      // the form the publisher transport hands the native libraries.
      {"quic://relay.example:443", "relay.example", 443, 444},
      {"quic://[::1]:443", "[::1]", 443, 444},
      {"https://relay.example:7000/x?y", "relay.example", 7000, 7001},
      {"https://127.0.0.1:4000", "127.0.0.1", 4000, 4001},
      {"https://[::1]:4000", "[::1]", 4000, 4001},  // IPv6 keeps its brackets, as serialised
      {"https://RELAY.example", "relay.example", 4444, 4444},
      {"https://relay.example:0", "relay.example", 0, 1},
  };
  for (const auto& c : cases) {
    const auto publisher = parse_relay_url(c.url);
    ASSERT_TRUE(publisher.has_value()) << c.url;
    EXPECT_EQ(*publisher, (RelayTarget{c.host, c.publisherPort})) << c.url;
    const auto receiver = parse_receiver_relay_url(c.url);
    ASSERT_TRUE(receiver.has_value()) << c.url;
    EXPECT_EQ(*receiver, (RelayTarget{c.host, c.receiverPort})) << c.url;
  }
}

TEST(RelayUrl, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"relay", "invalid relay URL"},
      {"127.0.0.1:5000", "invalid relay URL"},
      {"", "invalid relay URL"},
      {"https://", "invalid relay URL"},
      {"localhost:5000", "relay URL missing host"},  // scheme "localhost", no host
      {"quic:relay", "relay URL missing host"},
      {"quic://", "relay URL missing host"},
      {"file:///x", "relay URL missing host"},
  };
  for (const auto& [url, text] : cases) {
    EXPECT_EQ(parse_relay_url(url).error().text, text) << url;
    EXPECT_EQ(parse_receiver_relay_url(url).error().text, text) << url;
  }
}

TEST(RelayUrl, ReceiverRefusesAPortItCannotIncrement) {
  // 65535 + 1 does not fit in 16 bits and would wrap to 0. The publisher adds nothing, so it still
  // accepts this port.
  EXPECT_EQ(parse_receiver_relay_url("https://relay.example:65535").error().text,
            "relay subscriber port cannot be incremented");
  EXPECT_EQ(parse_relay_url("https://relay.example:65535")->port, 65535);
  EXPECT_EQ(parse_receiver_relay_url("https://relay.example:65534")->port, 65535);
}

TEST(RelayUrl, UnbracketedHost) {
  EXPECT_EQ(unbracketedHost("[::1]"), "::1");
  EXPECT_EQ(unbracketedHost("relay.example"), "relay.example");
  EXPECT_EQ(unbracketedHost("127.0.0.1"), "127.0.0.1");
  // A lone bracket has no partner to remove and comes back unchanged.
  EXPECT_EQ(unbracketedHost("["), "[");
}

}  // namespace
}  // namespace qel::native
