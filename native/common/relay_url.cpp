/*
 * Turns relay URL text into the host and port to connect to. Both public parsers go through
 * parseHostAndPort, which leaves a missing port empty so that each can apply its own default.
 */
#include "common/relay_url.hpp"

#include <optional>

#include "platform/data/whatwg_url.hpp"

namespace qel::native {
namespace {

struct ParsedRelayUrl {
  std::string host;
  std::optional<std::uint16_t> port;
};

std::expected<ParsedRelayUrl, NativeError> parseHostAndPort(std::string_view text) {
  const auto url = platform::WhatwgUrl::parse(text);
  if (!url) return std::unexpected(NativeError::make("invalid relay URL", "not an absolute URL"));
  // An empty host (as in "quic://") names no relay either.
  if (!url->host || url->host->empty()) return std::unexpected(NativeError::make("relay URL missing host"));
  return ParsedRelayUrl{*url->host, url->port};
}

}  // namespace

std::expected<RelayTarget, NativeError> parse_relay_url(std::string_view text) {
  auto parsed = parseHostAndPort(text);
  if (!parsed) return std::unexpected(parsed.error());
  return RelayTarget{std::move(parsed->host), parsed->port.value_or(4444)};
}

std::expected<RelayTarget, NativeError> parse_receiver_relay_url(std::string_view text) {
  auto parsed = parseHostAndPort(text);
  if (!parsed) return std::unexpected(parsed.error());
  // The increment applies to explicit ports as well: no port gives 4444, and 5000 gives 5001.
  const std::uint16_t base = parsed->port.value_or(4443);
  // Adding one to 65535 would wrap to port 0 in the 16-bit cast below.
  if (base == 65535) return std::unexpected(NativeError::make("relay subscriber port cannot be incremented"));
  return RelayTarget{std::move(parsed->host), static_cast<std::uint16_t>(base + 1)};
}

std::string unbracketedHost(std::string_view host) {
  // The size test keeps front() and back() off an empty view; "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace qel::native
