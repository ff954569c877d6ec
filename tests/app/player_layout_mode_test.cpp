/*
 * Checks the layout mode helpers against literal values: the cycle with its titles and symbols,
 * parsing from raw text, and JSON in both directions.
 */
#include "app/base/player_layout_mode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qel::app {
namespace {

TEST(PlayerLayoutModeTest, ModesCycleInDeclarationOrderWithTheirTitlesAndSymbols) {
  struct Case {
    PlayerLayoutMode mode;
    std::string_view title;
    std::string_view symbol;
    PlayerLayoutMode next;
  };
  // Rows must follow the order of `kAllPlayerLayoutModes`, because the loop compares the two by
  // index.
  const Case cases[] = {
      {PlayerLayoutMode::verticalPanel, "Vertical Panel", "sidebar.right", PlayerLayoutMode::horizontalStrip},
      {PlayerLayoutMode::horizontalStrip, "Horizontal Strip", "rectangle.split.1x2", PlayerLayoutMode::grid},
      {PlayerLayoutMode::grid, "Grid View", "square.grid.2x2", PlayerLayoutMode::spotlight},
      {PlayerLayoutMode::spotlight, "Spotlight", "pip.exit", PlayerLayoutMode::verticalPanel},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const auto& c = cases[index];
    EXPECT_EQ(kAllPlayerLayoutModes[index], c.mode);
    EXPECT_EQ(title(c.mode), c.title);
    EXPECT_EQ(symbolName(c.mode), c.symbol);
    EXPECT_EQ(next(c.mode), c.next);
    // Four steps lead back to the start only while the cycle has exactly four modes, so adding a
    // mode means changing this line and the table.
    EXPECT_EQ(next(next(next(next(c.mode)))), c.mode);
  }
}

TEST(PlayerLayoutModeTest, OnlyTheExactRawValueNamesAMode) {
  EXPECT_EQ(playerLayoutMode("grid"), PlayerLayoutMode::grid);
  // Matching is case-sensitive and does not trim: "grid " with its trailing space is refused.
  for (const char* text : {"Grid", "", "grid "}) EXPECT_EQ(playerLayoutMode(text), std::nullopt) << text;
}

TEST(PlayerLayoutModeTest, JsonIsTheRawValueAndAnythingElseIsADecodingError) {
  for (const auto mode : kAllPlayerLayoutModes) {
    const auto json = writePlayerLayoutMode(mode);
    EXPECT_EQ(json, platform::Json(std::string(rawValue(mode))));
    EXPECT_EQ(readPlayerLayoutMode(json), mode);
  }
  // A string that names no mode is corrupted data, while a number is already the wrong JSON type;
  // callers can tell the two apart.
  EXPECT_EQ(readPlayerLayoutMode(platform::Json("Grid"), "layoutMode").error().kind,
            platform::JsonError::Kind::dataCorrupted);
  EXPECT_EQ(readPlayerLayoutMode(platform::Json(2)).error().kind, platform::JsonError::Kind::typeMismatch);
}

}  // namespace
}  // namespace qel::app
