/*
 * Derives a display name from a relay's URL. The parser supplies the host, firstLabel picks its
 * first non-empty part, and place strips the digits at both ends and looks up the rest, falling
 * back to upper case.
 */
#include "core/relay_location.hpp"

#include <map>

#include "platform/data/url.hpp"

namespace qel::core {

namespace {

// Keys must be lower case to match the parsed host. std::less<> lets find take a string_view
// directly.
const std::map<std::string, std::string, std::less<>>& knownPlaces() {
  // Built once, on first use; the initialisation of a local static is thread-safe.
  static const std::map<std::string, std::string, std::less<>> places{
      {"syd", "Sydney"},
      {"lon", "London"},
  };
  return places;
}

std::optional<std::string_view> firstLabel(std::string_view host) {
  // Empty labels are skipped: "..syd1.example" yields "syd1".
  while (!host.empty()) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (!label.empty()) return label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> RelayLocation::place(std::optional<std::string_view> relayUrl) {
  if (!relayUrl) return std::nullopt;
  const auto url = platform::Url::parse(*relayUrl);
  if (!url || !url->host) return std::nullopt;

  const auto label = firstLabel(*url->host);
  if (!label) return std::nullopt;

  // The host is already lower-cased by the parser.
  std::string_view name = *label;
  while (!name.empty() && isDigit(name.front())) name.remove_prefix(1);
  while (!name.empty() && isDigit(name.back())) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;

  if (auto known = knownPlaces().find(name); known != knownPlaces().end()) return known->second;
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace qel::core
