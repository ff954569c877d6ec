// Where path discovery may send: the built-in lists, and the two variables
// that override them.
#include "transport/p2p/p2p_network_settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qel::transport {
namespace {

P2PNetworkSettings withVariables(std::map<std::string, std::string> variables) {
  // A name absent from the map gives nullopt, while one mapped to an empty string gives that
  // string; the settings treat the two differently.
  return P2PNetworkSettings::fromVariables([&](const char* name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  });
}

// Ports alone are compared, so a default host may change without touching these tests, but the
// order and number of servers may not.
std::vector<std::uint16_t> portsOf(const std::vector<STUNServer>& servers) {
  std::vector<std::uint16_t> ports;
  for (const auto& server : servers) ports.push_back(server.port);
  return ports;
}

TEST(P2PNetworkSettings, DefaultsHaveTheDesignedPorts) {
  const auto settings = P2PNetworkSettings::defaults();
  EXPECT_EQ(portsOf(settings.stunServers), (std::vector<std::uint16_t>{19302, 3478, 443}));
  EXPECT_EQ(portsOf(settings.browserProbeServers), (std::vector<std::uint16_t>{19302, 3478, 443, 3478, 3478}));
  ASSERT_TRUE(settings.serverStartStunServer.has_value());
  EXPECT_EQ(settings.serverStartStunServer->port, 19302);
  EXPECT_EQ(settings.ssdpHost, "239.255.255.250");
  EXPECT_EQ(settings.ssdpPort, 1900);
  EXPECT_TRUE(settings.upnpEnabled);
  EXPECT_EQ(withVariables({}), settings);
}

TEST(P2PNetworkSettings, VariablesReplaceEveryStunListAndTurnUPnPOff) {
  // The space after the comma is skipped, and the brackets around the IPv6 address are taken off:
  // "[::1]:3479" becomes host "::1", port 3479.
  const auto local = withVariables({{"QEL_P2P_STUN_SERVERS", "203.0.113.10:3478, [::1]:3479"}, {"QEL_P2P_UPNP", "off"}});
  const std::vector<STUNServer> expected{{"203.0.113.10", 3478}, {"::1", 3479}};
  EXPECT_EQ(local.stunServers, expected);
  EXPECT_EQ(local.browserProbeServers, expected);
  EXPECT_EQ(local.serverStartStunServer, expected.front());
  EXPECT_FALSE(local.upnpEnabled);

  // One bad entry voids the whole list, with no fallback to the defaults: "a:1,,b" begins with a
  // good entry but still yields no servers. 99999 is above the largest port, 65535. UPnP has its
  // own variable and stays on.
  for (const auto* none : {"", "stun.example:99999", "no-port", "a:1,,b"}) {
    SCOPED_TRACE(none);
    const auto settings = withVariables({{"QEL_P2P_STUN_SERVERS", none}});
    EXPECT_TRUE(settings.stunServers.empty());
    EXPECT_TRUE(settings.browserProbeServers.empty());
    EXPECT_FALSE(settings.serverStartStunServer.has_value());
    EXPECT_TRUE(settings.upnpEnabled);
  }
}

}  // namespace
}  // namespace qel::transport
