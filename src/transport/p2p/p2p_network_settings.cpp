/*
 * Builds the path discovery settings in two layers, fixed public servers first and the
 * environment's overrides on top. withOverrides() gets the variables as optional texts and reads
 * no environment itself. Server text is cut at commas, then each entry is trimmed and split into
 * host and port; one bad entry voids the whole list.
 */
#include "transport/p2p/p2p_network_settings.hpp"

#include <charconv>
#include <cstdlib>

#include "transport/transport_loggers.hpp"

#include <spdlog/spdlog.h>

namespace qel::transport {

namespace {

std::string_view trimmedEntry(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// An IPv6 literal needs brackets because its own colons hide the port: "[::1]:3478" closes at
// index 4 and gives host "::1" and port "3478", while "::1:3478" has several colons and is
// refused.
std::optional<STUNServer> parseServer(std::string_view entry) {
  std::string_view host;
  std::string_view port;
  if (entry.starts_with('[')) {
    const auto close = entry.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    port = entry.substr(close + 2);
  } else {
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos || entry.find(':') != colon) return std::nullopt;
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port text must be a number through to its end: "3478x" leaves a rest and fails. The range
  // is checked before the cast below, which would turn 65536 into 0.
  if (host.empty() || error != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return STUNServer{std::string(host), static_cast<std::uint16_t>(value)};
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

P2PNetworkSettings P2PNetworkSettings::defaults() {
  P2PNetworkSettings settings;
  settings.stunServers = STUNClient::defaultServers();
  settings.browserProbeServers = {
      {"stun.l.google.com", 19302},    {"stun.cloudflare.com", 3478},   {"stun.nextcloud.com", 443},
      {"stun.sipgate.net", 3478},      {"stun.stunprotocol.org", 3478},
  };
  settings.serverStartStunServer = STUNServer{"stun1.l.google.com", 19302};
  return settings;
}

P2PNetworkSettings P2PNetworkSettings::fromEnvironment() {
  return withOverrides(defaults(), variable("QEL_P2P_STUN_SERVERS"), variable("QEL_P2P_UPNP"));
}

std::optional<std::vector<STUNServer>> P2PNetworkSettings::parseServerList(std::string_view text) {
  std::vector<STUNServer> servers;
  // The loop tests the remaining text, so a trailing comma passes: "a:1," gives one server, but
  // "a:1,,b:2" meets an empty entry and gives nothing. Blank text gives an empty list, which is
  // not a failure.
  while (!trimmedEntry(text).empty()) {
    const auto comma = text.find(',');
    const auto entry = trimmedEntry(text.substr(0, comma));
    auto server = parseServer(entry);
    if (!server) return std::nullopt;
    servers.push_back(std::move(*server));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return servers;
}

P2PNetworkSettings P2PNetworkSettings::withOverrides(P2PNetworkSettings settings,
                                                     std::optional<std::string> stunServers,
                                                     std::optional<std::string> upnp) {
  if (stunServers) {
    if (auto servers = parseServerList(*stunServers)) {
      settings.stunServers = *servers;
      settings.browserProbeServers = *servers;
      // The first listed server also becomes the start server; front() needs a non-empty list,
      // hence the test.
      settings.serverStartStunServer =
          servers->empty() ? std::nullopt : std::optional<STUNServer>(servers->front());
    } else {
      // A typo must not send the program to servers nobody chose: none at all.
      transportLogger(TransportLoggerOwner::stunClient)
          ->warn("QEL_P2P_STUN_SERVERS is not a list of host:port; no STUN server is used");
      settings.stunServers.clear();
      settings.browserProbeServers.clear();
      settings.serverStartStunServer.reset();
    }
  }
  // Matched exactly: "OFF" or "0" leaves UPnP as it was.
  if (upnp && *upnp == "off") settings.upnpEnabled = false;
  return settings;
}

}  // namespace qel::transport
