/*
 * Searches a unit's raw bytes for the settings text and splits it at spaces into a name-to-value
 * map, where a repeated name keeps its last value.
 */
#include "codecs/libav_library_options.hpp"

#include <algorithm>
#include <string_view>

namespace qel::codecs::libav {

std::map<std::string, std::string, std::less<>> readLibraryOptions(std::span<const std::uint8_t> unit) {
  std::map<std::string, std::string, std::less<>> options;
  const std::string_view bytes(reinterpret_cast<const char*>(unit.data()), unit.size());
  const auto at = bytes.find("options: ");
  if (at == std::string_view::npos) return options;
  std::string_view text = bytes.substr(at + 9);
  // The text ends at the first NUL or 0x80, the byte of the SEI's trailing bits; a missing one
  // gives npos, so min picks the other.
  text = text.substr(0, std::min(text.find('\0'), text.find('\x80')));
  while (!text.empty()) {
    const auto space = text.find(' ');
    const std::string_view token = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    if (token.empty()) continue;
    // Tested before "no-", so "no-x=2" keeps its full name; only the first '=' splits.
    if (const auto equals = token.find('='); equals != std::string_view::npos) {
      options.insert_or_assign(std::string(token.substr(0, equals)), std::string(token.substr(equals + 1)));
    } else if (token.starts_with("no-")) {
      options.insert_or_assign(std::string(token.substr(3)), std::string(1, '0'));
    } else {
      options.insert_or_assign(std::string(token), std::string(1, '1'));
    }
  }
  return options;
}

}  // namespace qel::codecs::libav
