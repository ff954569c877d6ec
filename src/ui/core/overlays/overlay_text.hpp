// Small text helpers the overlays share.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qel::ui {

// " · ": the separator of every joined overlay text.
inline constexpr std::string_view kOverlaySeparator = " \u00B7 ";

// The present, non-empty items with the separator between them; empty for none.
std::string joinOverlayItems(std::initializer_list<std::optional<std::string>> items);

// ASCII letters upper-cased; every other byte (other scripts in UTF-8
// included) is kept as it is.
std::string asciiUppercased(std::string_view text);

// Kilobits per second as megabits with one decimal ("12.3").
std::string megabitsText(unsigned long long kilobitsPerSecond);

}  // namespace qel::ui
