// The part of the WHATWG URL standard that addresses of servers need:
// scheme, host and port of an absolute URL (there is no base URL here).
//
//   auto url = WhatwgUrl::parse("https://Relay.Example:443/x");
//   url->scheme == "https"; *url->host == "relay.example"; !url->port
//
// Follows the standard's basic URL parser for what it covers:
// - the scheme must start with an ASCII letter, so "127.0.0.1:5000" and
//   "relay" are no URLs, while "name:5000" is one with scheme "name" and no
//   host;
// - special schemes (http, https, ws, wss, ftp, file) need a host (file:
//   possibly empty); slashes after "scheme:" are skipped for them, and "\"
//   counts as "/";
// - other schemes have a host only after "//", kept as written (an opaque
//   host), and keep any port;
// - userinfo is accepted and dropped;
// - hosts of special schemes are percent-decoded and lower-cased; IPv4 in
//   every numeric form the standard accepts (decimal, 0x hex, 0 octal, fewer
//   than four parts) is read and written dotted; IPv6 literals are written
//   in brackets in the standard's compressed form;
// - a special scheme's default port (http/ws 80, https/wss 443, ftp 21)
//   counts as no port.
// Not covered: hosts with non-ASCII characters are refused rather than
// converted with IDNA; "xn--" labels are not checked; paths, queries and
// fragments are skipped over, not parsed.
//
// Thread note: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

struct WhatwgUrl {
  std::string scheme;               // lower case, without ':'
  std::optional<std::string> host;  // serialised; absent when the URL has no host
  std::optional<std::uint16_t> port;

  // Nothing when the text is no valid absolute URL.
  static std::optional<WhatwgUrl> parse(std::string_view text);

  friend bool operator==(const WhatwgUrl&, const WhatwgUrl&) = default;
};

}  // namespace qel::platform
