#include "platform/data/whatwg_url.hpp"

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

struct UrlCase {
  const char* text;
  const char* scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};

class WhatwgUrlParses : public ::testing::TestWithParam<UrlCase> {};

TEST_P(WhatwgUrlParses, SchemeHostAndPort) {
  const auto& c = GetParam();
  const auto url = WhatwgUrl::parse(c.text);
  ASSERT_TRUE(url.has_value()) << c.text;
  EXPECT_EQ(url->scheme, c.scheme) << c.text;
  EXPECT_EQ(url->host, c.host) << c.text;
  EXPECT_EQ(url->port, c.port) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhatwgUrlParses,
    ::testing::Values(
        UrlCase{"https://relay.example:5000/path", "https", "relay.example", 5000},
        UrlCase{"https://relay.example:443", "https", "relay.example", std::nullopt},  // default port is no port
        UrlCase{"http://h:80/", "http", "h", std::nullopt}, UrlCase{"wss://h:443", "wss", "h", std::nullopt},
        UrlCase{"ws://h:443", "ws", "h", 443}, UrlCase{"ftp://h:21", "ftp", "h", std::nullopt},
        UrlCase{"HTTPS://Relay.EXAMPLE", "https", "relay.example", std::nullopt},
        UrlCase{"https://h:0443", "https", "h", std::nullopt},                // leading zeros: still the default
        UrlCase{"https://h:/", "https", "h", std::nullopt},                   // empty port
        UrlCase{"quic://Relay.Example:5000", "quic", "Relay.Example", 5000},  // opaque host keeps its case
        UrlCase{"quic://relay.example:443", "quic", "relay.example", 443},    // no default port for others
        UrlCase{"name:5000", "name", std::nullopt, std::nullopt},             // a path, no host
        UrlCase{"quic:relay", "quic", std::nullopt, std::nullopt},
        UrlCase{"https:relay.example:7000", "https", "relay.example", 7000},  // special: slashes optional
        UrlCase{"https:\\\\relay.example\\x", "https", "relay.example", std::nullopt},
        UrlCase{"https://user:pass@relay.example:7000", "https", "relay.example", 7000},
        UrlCase{"https://a@b@relay.example", "https", "relay.example", std::nullopt},
        UrlCase{"  https://relay.example\t:70\n00  ", "https", "relay.example", 7000},
        UrlCase{"https://rel%41y.example", "https", "relay.example", std::nullopt},
        UrlCase{"https://127.0.0.1:4444", "https", "127.0.0.1", 4444},
        UrlCase{"https://0x7f.1", "https", "127.0.0.1", std::nullopt},  // numeric IPv4 forms
        UrlCase{"https://2130706433", "https", "127.0.0.1", std::nullopt},
        UrlCase{"https://0177.0.0.01", "https", "127.0.0.1", std::nullopt},
        UrlCase{"https://127.0.0.1.", "https", "127.0.0.1", std::nullopt},
        UrlCase{"https://[::1]:4444", "https", "[::1]", 4444},
        UrlCase{"https://[2001:DB8:0:0:1:0:0:1]", "https", "[2001:db8::1:0:0:1]", std::nullopt},
        UrlCase{"https://[0:0:0:0:0:ffff:7f00:1]", "https", "[::ffff:7f00:1]", std::nullopt},
        UrlCase{"https://[::ffff:127.0.0.1]", "https", "[::ffff:7f00:1]", std::nullopt},
        UrlCase{"https://[1:0:1:0:1:0:1:0]", "https", "[1:0:1:0:1:0:1:0]", std::nullopt},
        UrlCase{"quic://[::1]:5000", "quic", "[::1]", 5000}, UrlCase{"quic://", "quic", "", std::nullopt},
        UrlCase{"file:///etc/x", "file", "", std::nullopt}, UrlCase{"file://localhost/x", "file", "", std::nullopt}));

TEST(WhatwgUrl, RefusesWhatTheStandardRefuses) {
  for (const char* text : {
           "",
           "relay",           // no scheme, no base
           "127.0.0.1:5000",  // a scheme starts with a letter
           "1quic://host",
           "://host",
           "ht tp://host",
           "https://",  // special schemes need a host
           "https://:4444",
           "https://user@",
           "https://host:65536",
           "https://host:12x",
           "https://host:-1",
           "https://ho st",
           "https://ho%20st",
           "https://ho<st",
           "https://256.0.0.1",  // IPv4 out of range
           "https://1.2.3.4.5",
           "https://0x100000000",
           "https://1..2",
           "https://09.1",  // not octal
           "https://[::1",
           "https://[1::2::3]",
           "https://[::1%eth0]",
           "https://[g::1]",
           "https://r\xC3\xA9lay.example",  // no IDNA here
           "quic://:5000",
           "quic://user@",  // credentials, then no host
           "quic://user@/path",
           "quic://ho st",
           "quic://[zz]",
       }) {
    EXPECT_FALSE(WhatwgUrl::parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace qel::platform
