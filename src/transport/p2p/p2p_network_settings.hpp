// Where the peer-to-peer path discovery may send: the STUN servers of
// candidate gathering, of the browser probes and of the direct server's
// start, the SSDP search target, and whether UPnP is tried at all.
//
// Programs start from the built-in public servers (defaults()), which the
// environment may override (fromEnvironment()):
//   QEL_P2P_STUN_SERVERS  "host:port,host:port" replaces every STUN list
//                         ("[::1]:3478" for an IPv6 literal); empty: none.
//   QEL_P2P_UPNP=off      no SSDP search and no port mapping.
// Tests, tools/ and scripts/ always pass local values.
//
// Thread note: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/p2p/stun_client.hpp"

namespace qel::transport {

struct P2PNetworkSettings {
  // Candidate gathering (three servers, ports 19302, 3478, 443).
  std::vector<STUNServer> stunServers;
  // The browser probes (five servers, ports 19302, 3478, 443, 3478, 3478).
  std::vector<STUNServer> browserProbeServers;
  // Handed to the direct server's start (port 19302); none: no server.
  std::optional<STUNServer> serverStartStunServer;
  std::string ssdpHost = "239.255.255.250";
  std::uint16_t ssdpPort = 1900;
  bool upnpEnabled = true;

  static P2PNetworkSettings defaults();
  // defaults() with the two variables above applied; `read` looks a variable
  // up (std::getenv in programs).
  static P2PNetworkSettings fromEnvironment();
  template <class Read>
  static P2PNetworkSettings fromVariables(Read read) {
    return withOverrides(defaults(), read("QEL_P2P_STUN_SERVERS"), read("QEL_P2P_UPNP"));
  }

  // "host:port,..." as a list; nothing when an entry is malformed.
  static std::optional<std::vector<STUNServer>> parseServerList(std::string_view text);

  friend bool operator==(const P2PNetworkSettings&, const P2PNetworkSettings&) = default;

 private:
  static P2PNetworkSettings withOverrides(P2PNetworkSettings settings, std::optional<std::string> stunServers,
                                          std::optional<std::string> upnp);
};

}  // namespace qel::transport
