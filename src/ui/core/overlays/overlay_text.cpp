/*
 * Formats and joins the short texts that the overlay models show.
 */
#include "ui/core/overlays/overlay_text.hpp"

#include <fmt/format.h>

namespace qel::ui {

std::string joinOverlayItems(std::initializer_list<std::optional<std::string>> items) {
  std::string joined;
  for (const auto& item : items) {
    if (!item || item->empty()) continue;
    // Tests the text so far, not the item's position, so skipped items leave no leading or doubled
    // separator.
    if (!joined.empty()) joined += kOverlaySeparator;
    joined += *item;
  }
  return joined;
}

std::string asciiUppercased(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

std::string megabitsText(unsigned long long kilobitsPerSecond) {
  // 12345 gives "12.3".
  return fmt::format("{:.1f}", static_cast<double>(kilobitsPerSecond) / 1000.0);
}

}  // namespace qel::ui
