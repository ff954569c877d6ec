/*
 * Reduces IPv4 addresses to /24 prefix texts, compares two machines' prefixes and sorts out which
 * addresses count as public. Everything rests on one tolerant parser for dotted numbers, followed
 * by a range test where only LAN addresses are wanted. Prefixes are brought to one spelling before
 * they are compared, so plain text equality is enough. The functions keep no state.
 */
#include "transport/hybrid/lan_prefix.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <set>

namespace qel::transport {

namespace {

using Octets = std::array<int, 4>;

// Splits at `separator`, dropping empty parts.
std::vector<std::string_view> parts(std::string_view text, char separator) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  // When no separator is left, end is the text's size and the next start lies past it, which ends
  // the loop. "10..1" gives "10" and "1".
  while (start <= text.size()) {
    const auto end = std::min(text.find(separator, start), text.size());
    if (end > start) result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// Four decimal numbers 0...255 among the dot-separated parts; parts that
// are not numbers drop out, as the address rules ask.
std::optional<Octets> octets(std::string_view text) {
  // Parts that are no number are skipped before the count, so "10.x.1.2.3" reads as 10.1.2.3. A
  // number above 255 is kept and rejects the whole text.
  std::vector<int> numbers;
  for (const auto part : parts(text, '.')) {
    if (part.size() > 9) continue;  // keeps from_chars inside an int
    int value = 0;
    const auto* end = part.data() + part.size();
    const auto [ptr, error] = std::from_chars(part.data(), end, value);
    // Requires the number to fill its part, so "1a" drops out; a negative value drops out too.
    if (error != std::errc() || ptr != end || value < 0) continue;
    numbers.push_back(value);
  }
  if (numbers.size() != 4) return std::nullopt;
  Octets result{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (numbers[i] > 255) return std::nullopt;
    result[i] = numbers[i];
  }
  return result;
}

// The second-octet bounds are inclusive: 172.16 and 172.31 belong, 172.32 does not.
bool isLANRange(const Octets& o) {
  return o[0] == 10 || (o[0] == 100 && o[1] >= 64 && o[1] <= 127) || (o[0] == 169 && o[1] == 254) ||
         (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

std::string prefixText(const Octets& o) {
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + ".0/24";
}

std::string lowerCase(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

}  // namespace

std::optional<std::string> lanPrefix(std::string_view ipv4) {
  const auto o = octets(ipv4);
  if (!o || !isLANRange(*o)) return std::nullopt;
  return prefixText(*o);
}

std::optional<std::string> normalizedLANPrefix(std::string_view text) {
  // Split once at "/", dropping empty parts: a second part is the length.
  std::vector<std::string_view> pieces;
  const auto slash = text.find('/');
  for (const auto piece :
       {text.substr(0, slash), slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1)}) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  // A missing length is taken as 24 and any other length is refused. Unlike lanPrefix(), this does
  // not ask for a LAN range, so a prefix from elsewhere is normalized too.
  if (pieces.empty() || (pieces.size() == 2 && pieces[1] != "24")) return std::nullopt;
  const auto o = octets(pieces.front());
  if (!o) return std::nullopt;
  return prefixText(*o);
}

std::optional<std::string> lanPrefixOverlap(const std::vector<std::string>& local,
                                            const std::vector<std::string>& peer) {
  if (local.empty() || peer.empty()) return std::nullopt;
  std::set<std::string> peers;
  for (const auto& prefix : peer) {
    if (auto normal = normalizedLANPrefix(prefix)) peers.insert(std::move(*normal));
  }
  for (const auto& prefix : local) {
    auto normal = normalizedLANPrefix(prefix);
    // Returns the first match in the local list's order, in normalized form. Entries that do not
    // parse are passed over on both sides.
    if (normal && peers.contains(*normal)) return normal;
  }
  return std::nullopt;
}

bool isPublicProbeAddress(std::string_view address) {
  if (address.empty()) return false;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return isPublicProbeAddress(address.substr(1, address.size() - 2));
  }
  // Lower case first, so that "FE80:" meets the same tests as "fe80:".
  const auto text = lowerCase(address);
  if (text.find(':') != std::string::npos) {
    if (text == "::1" || text.starts_with("fe80:") || text.starts_with("fc") || text.starts_with("fd")) return false;
    if (text.starts_with("::ffff:")) return isPublicProbeAddress(std::string_view(text).substr(7));
    return true;
  }
  const auto o = octets(text);
  // Host names end here, since they do not yield four numbers.
  if (!o) return false;
  if ((*o)[0] == 0 || (*o)[0] == 127 || isLANRange(*o)) return false;
  // Leaves out multicast and the reserved range above it.
  return (*o)[0] < 224;
}

std::vector<std::string> lanPrefixes(const std::vector<platform::InterfaceAddress>& interfaces) {
  // The set drops duplicates and sorts as text, so two interfaces in one /24 give a single entry
  // and the interface order does not matter.
  std::set<std::string> prefixes;
  for (const auto& entry : interfaces) {
    if (entry.family != AF_INET) continue;
    if (auto prefix = lanPrefix(entry.address)) prefixes.insert(std::move(*prefix));
  }
  return {prefixes.begin(), prefixes.end()};
}

}  // namespace qel::transport
