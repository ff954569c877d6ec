/*
 * Turns a layout mode into its title, symbol name and JSON string, and reads the JSON string back.
 * The two tables are indexed by the enumerator's number, so their order must follow the enum; at()
 * throws std::out_of_range for a value outside it.
 */
#include "app/base/player_layout_mode.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace qel::app {

namespace {

constexpr std::array<std::string_view, 4> kTitles{"Vertical Panel", "Horizontal Strip", "Grid View", "Spotlight"};
constexpr std::array<std::string_view, 4> kSymbolNames{"sidebar.right", "rectangle.split.1x2", "square.grid.2x2",
                                                       "pip.exit"};

}  // namespace

std::string_view title(PlayerLayoutMode mode) { return kTitles.at(static_cast<std::size_t>(mode)); }

std::string_view symbolName(PlayerLayoutMode mode) { return kSymbolNames.at(static_cast<std::size_t>(mode)); }

platform::Json writePlayerLayoutMode(PlayerLayoutMode mode) { return std::string(rawValue(mode)); }

platform::JsonResult<PlayerLayoutMode> readPlayerLayoutMode(const platform::Json& value, std::string_view path) {
  auto text = platform::readJsonString(value, path);
  if (!text) return std::unexpected(text.error());
  // The match is exact: "grid" gives the third mode, while "Grid" falls through to the error
  // below, which quotes the text.
  if (const auto mode = playerLayoutMode(*text)) return *mode;
  return std::unexpected(platform::JsonError::dataCorrupted(
      path, "Cannot initialize PlayerLayoutMode from invalid String value " + *text));
}

}  // namespace qel::app
