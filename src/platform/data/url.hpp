// A strict parser for absolute URLs in the generic syntax of RFC 3986
// (scheme ":" ["//" authority] path ["?" query] ["#" fragment]).
//
// Strict means a text with any character the generic syntax does not allow
// (spaces, non-ASCII bytes, a stray "%", a second "@", a port that is not a
// number from 0 to 65535) is no URL at all, rather than a guess. A relative
// reference (no scheme) is no URL either. Percent-encoded triplets are checked
// but kept as written: nothing is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

struct Url {
  std::string scheme;  // lower-cased
  // Present only when the URL has an authority ("//..."): userinfo and port
  // then as written, host lower-cased (percent triplets kept as written) and
  // IPv6 or future literals without their brackets. A present host may be
  // empty, as in "file:///tmp".
  std::optional<std::string> userinfo;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;    // absent when missing or written empty ("h:")
  std::string path;                     // may be empty
  std::optional<std::string> query;     // after "?", without it
  std::optional<std::string> fragment;  // after "#", without it

  static std::optional<Url> parse(std::string_view text);

  // A host that names something: present and not empty.
  bool hasHost() const { return host.has_value() && !host->empty(); }

  friend bool operator==(const Url&, const Url&) = default;
};

}  // namespace qel::platform
