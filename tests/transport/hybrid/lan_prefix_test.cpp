// The address rules of the probes: LAN prefixes, their overlap and the
// public-address test.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "transport/hybrid/lan_prefix.hpp"

namespace qel::transport {
namespace {

// Runs the address functions behind the transport's probes over tables and literal lists and
// compares each result exactly. Local IPv4 addresses map to the /24 they sit in, prefixes given as
// text are brought to that same form, and two lists are searched for a prefix they share.
// Interface addresses pass through the same mapping and come out as a sorted list without repeats.
TEST(LanPrefixTest, AddressesByRange) {
  struct Row {
    const char* address;
    std::optional<std::string> prefix;
    bool isPublic;
  };
  const std::vector<Row> rows{
      {"172.15.1.9", std::nullopt, true},
      {"172.32.0.1", std::nullopt, true},
      {"172.16.0.1", "172.16.0.0/24", false},
      {"172.31.255.9", "172.31.255.0/24", false},
      {"100.64.3.4", "100.64.3.0/24", false},
      {"100.128.0.1", std::nullopt, true},
      {"169.254.7.8", "169.254.7.0/24", false},
      {"10.1.2.3", "10.1.2.0/24", false},
      {"192.168.4.17", "192.168.4.0/24", false},
      {"127.0.0.1", std::nullopt, false},
      {"0.1.2.3", std::nullopt, false},
      {"224.0.0.1", std::nullopt, false},
      {"223.255.255.255", std::nullopt, true},
      {"8.8.8.8", std::nullopt, true},
      {"256.1.1.1", std::nullopt, false},
      {"1.2.3", std::nullopt, false},
      {"", std::nullopt, false},
      {"::ffff:192.168.1.2", std::nullopt, false},
      {"::ffff:8.8.4.4", std::nullopt, true},
      {"[2001:db8::1]", std::nullopt, true},
      {"2001:DB8::1", std::nullopt, true},
      {"::1", std::nullopt, false},
      {"FE80::1", std::nullopt, false},
      {"fd00::5", std::nullopt, false},
      {"fc00::5", std::nullopt, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(lanPrefix(row.address), row.prefix) << row.address;
    EXPECT_EQ(isPublicProbeAddress(row.address), row.isPublic) << row.address;
  }
}

TEST(LanPrefixTest, NormalisedPrefixes) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> rows{
      {"10.1.2.3", "10.1.2.0/24"}, {"10.1.2.0/24", "10.1.2.0/24"}, {"10.1.2.0/", "10.1.2.0/24"},
      {"8.8.8.8", "8.8.8.0/24"},   {"10.1.2.0/16", std::nullopt},  {"10.1.2.0/24/24", std::nullopt},
      {"/24", std::nullopt},       {"10.1.2", std::nullopt},       {"10.1.2.300/24", std::nullopt},
  };
  for (const auto& [text, normal] : rows) EXPECT_EQ(normalizedLANPrefix(text), normal) << text;
}

TEST(LanPrefixTest, OverlapIsTheFirstSharedLocalPrefix) {
  EXPECT_EQ(lanPrefixOverlap({}, {"10.1.2.0/24"}), std::nullopt);
  EXPECT_EQ(lanPrefixOverlap({"10.1.2.0/24"}, {}), std::nullopt);
  EXPECT_EQ(lanPrefixOverlap({"192.168.4.0/24", "10.1.2.0/24", "172.16.0.0/24"},
                             {"172.16.0.9", "junk", "10.1.2.0/16", "10.1.2.7"}),
            "10.1.2.0/24");
  EXPECT_EQ(lanPrefixOverlap({"192.168.4.0/24"}, {"192.168.5.0/24"}), std::nullopt);
}

TEST(LanPrefixTest, InterfacePrefixesAreTheSortedDistinctPrivateIPv4Ones) {
  const auto entry = [](int family, const char* address) {
    platform::InterfaceAddress result;
    result.family = family;
    result.address = address;
    return result;
  };
  EXPECT_EQ(lanPrefixes({entry(AF_INET, "192.168.4.17"), entry(AF_INET, "8.8.8.8"), entry(AF_INET6, "fd00::1"),
                         entry(AF_INET, "10.0.0.2"), entry(AF_INET, "192.168.4.99"), entry(AF_INET, "127.0.0.1")}),
            (std::vector<std::string>{"10.0.0.0/24", "192.168.4.0/24"}));
  EXPECT_TRUE(lanPrefixes({}).empty());
}

}  // namespace
}  // namespace qel::transport
